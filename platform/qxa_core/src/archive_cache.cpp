#include "archive_cache.h"
#include "qxa_core/qxa_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fdio/fdio.h"
#include "folder_watch.h"
#include "internal.h"
#include "zip_directory.h"

namespace QxaCore {
namespace detail {

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    bool operator==(const Identity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity _identity_of(const struct stat& st)
{
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// What one reading of an archive gave; replaced as a whole, never changed.
struct ArchiveIndex {
    // Without identity the file could not even be examined.
    bool hasIdentity = false;
    Identity identity;
    // A file that could not be read is not tried again until it changes.
    bool failed = false;
    std::string failure;
    ZipIndex entries;
};

using IndexPtr = std::shared_ptr<const ArchiveIndex>;

// An archive kept open between reads. Closed when the last reader lets go, so
// a read on another thread never meets a descriptor closed under it.
struct KeptFile {
    KeptFile(int descriptor, const struct stat& st) : fd(descriptor), identity(_identity_of(st)) {}
    ~KeptFile() { ::close(fd); }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    const int fd;
    const Identity identity;
};

using FilePtr = std::shared_ptr<const KeptFile>;

IndexPtr _failure(const std::string& text, const struct stat* st = nullptr)
{
    auto index = std::make_shared<ArchiveIndex>();
    index->failed = true;
    index->failure = text;
    if (st) {
        index->hasIdentity = true;
        index->identity = _identity_of(*st);
    }
    return index;
}

}  // namespace

struct ArchiveSlot {
    std::string path;
    std::string name;  // the file name within its folder, as notifications give it
    std::string folder;
    IndexPtr index;
    uint64_t checkedPass = 0;
    // The folder watch saw nothing of this file since it was last checked.
    bool trusted = false;
    int watch = -1;
    // Open while it is among the most recently used archives.
    FilePtr file;
    uint64_t lastUse = 0;
};

namespace {

struct CacheState {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<ArchiveSlot>> slots;
    std::unordered_map<int, std::vector<ArchiveSlot*>> watched;
    FolderWatch watch;
    bool useWatch = true;
    uint64_t passes = 0;
    std::atomic<uint64_t> directoryReads{0};
    // The slots holding a file, at most KeptFileLimit of them.
    std::vector<ArchiveSlot*> keptSlots;
    uint64_t uses = 0;
};

void _distrust_all(CacheState& s)
{
    for (auto& entry : s.slots)
        entry.second->trusted = false;
}

// Closes every kept archive (those a reader still holds close after it).
// False when none was kept.
bool _release_kept_files(CacheState& s)
{
    for (ArchiveSlot* slot : s.keptSlots)
        slot->file.reset();
    bool released = !s.keptSlots.empty();
    s.keptSlots.clear();
    return released;
}

void _drop_file(CacheState& s, ArchiveSlot& slot)
{
    slot.file.reset();
    s.keptSlots.erase(std::remove(s.keptSlots.begin(), s.keptSlots.end(), &slot), s.keptSlots.end());
}

// Keeps `file` open as `slot`'s, closing the least recently used archive when
// the set is full.
void _keep_file(CacheState& s, ArchiveSlot& slot, FilePtr file)
{
    slot.lastUse = ++s.uses;
    if (slot.file) {
        slot.file = std::move(file);
        return;
    }
    struct rlimit limit {};
    size_t most = KeptFileLimit(::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0);
    while (!s.keptSlots.empty() && s.keptSlots.size() >= most) {
        auto oldest =
            std::min_element(s.keptSlots.begin(), s.keptSlots.end(),
                             [](const ArchiveSlot* a, const ArchiveSlot* b) { return a->lastUse < b->lastUse; });
        (*oldest)->file.reset();
        *oldest = s.keptSlots.back();
        s.keptSlots.pop_back();
    }
    if (s.keptSlots.size() >= most)
        return;
    s.keptSlots.push_back(&slot);
    slot.file = std::move(file);
}

// Kept for the life of the process: searches may still run on other threads
// while static objects are destroyed at exit.
CacheState& _state()
{
    static CacheState* state = [] {
        auto* s = new CacheState;
        // A forked child must not read the parent's notification queue, and
        // must find the lock free.
        pthread_atfork([] { _state().lock.lock(); }, [] { _state().lock.unlock(); },
                       [] {
                           CacheState& c = _state();
                           c.watch.Forget();
                           c.watched.clear();
                           for (auto& entry : c.slots)
                               entry.second->watch = -1;
                           _distrust_all(c);
                           _release_kept_files(c);
                           c.lock.unlock();
                       });
        return s;
    }();
    return *state;
}

// Reads the directory of the open archive.
IndexPtr _build_index(int fd, const struct stat& st)
{
    ++_state().directoryReads;
    const char* const unreadable = "not a readable zip archive";
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize > kMaxArchiveSize)
        return _failure(std::string(unreadable) + " (too large)", &st);
    auto index = std::make_shared<ArchiveIndex>();
    index->hasIdentity = true;
    index->identity = _identity_of(st);
    auto readAt = [fd](unsigned char* buffer, size_t length, uint64_t offset) {
        return fdio::ReadAllAt(fd, buffer, length, offset);
    };
    if (!ReadZipIndex(fileSize, readAt, index->entries))
        return _failure(unreadable, &st);
    return index;
}

std::string _not_regular_text(const struct stat& st)
{
    return S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
}

// Opens the archive for reading: never through a symbolic link, never
// blocking on a FIFO, and only a regular file. `release` closes the kept
// archives when the process is out of descriptors, then it tries once more.
template <typename Release>
int _open_archive(const std::string& path, struct stat& st, std::string& error, Release release)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && release())
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = ErrnoText(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = ErrnoText(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = _not_regular_text(st);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The archive's index, checked at most once per pass; one that the folder
// watch vouches for is taken as it is. Called under the lock.
IndexPtr _current_index(CacheState& s, ArchiveSlot& slot, uint64_t pass)
{
    if (slot.index && (slot.trusted || slot.checkedPass == pass))
        return slot.index;
    // Watch first, so a change after the check below is not missed.
    if (s.useWatch && slot.watch < 0) {
        slot.watch = s.watch.Add(slot.folder);
        if (slot.watch >= 0)
            s.watched[slot.watch].push_back(&slot);
    }
    slot.checkedPass = pass;
    slot.trusted = s.useWatch && slot.watch >= 0;
    struct stat st;
    if (::lstat(slot.path.c_str(), &st) != 0) {
        slot.index = _failure(ErrnoText(errno));
    } else if (S_ISLNK(st.st_mode)) {
        slot.index = _failure(ErrnoText(ELOOP));
    } else if (!S_ISREG(st.st_mode)) {
        slot.index = _failure(_not_regular_text(st));
    } else if (!slot.index || !slot.index->hasIdentity || !(slot.index->identity == _identity_of(st))) {
        std::string error;
        int fd = _open_archive(slot.path, st, error, [&s] { return _release_kept_files(s); });
        if (fd < 0) {
            slot.index = _failure(error);
        } else {
            auto file = std::make_shared<const KeptFile>(fd, st);
            slot.index = _build_index(fd, st);
            if (!slot.index->failed)
                _keep_file(s, slot, std::move(file));
        }
    }
    // A file that is no longer the one indexed is not held open (a removed
    // archive's space is given back).
    if (slot.file && (slot.index->failed || !(slot.file->identity == slot.index->identity)))
        _drop_file(s, slot);
    return slot.index;
}

const ZipEntryInfo* _lookup(const ArchiveIndex& index, const std::vector<std::string>& names, size_t& which)
{
    for (which = 0; which < names.size(); ++which) {
        if (const ZipEntryInfo* info = index.entries.Find(names[which]))
            return info;
    }
    return nullptr;
}

// Entries up to this size are read into a buffer the thread keeps.
const size_t kKeptReadSize = 32 * 1024;

// Where to read `size` bytes: the thread's kept buffer, or `own` made for a
// larger read.
unsigned char* _read_buffer(size_t size, std::unique_ptr<unsigned char[]>& own)
{
    thread_local std::unique_ptr<unsigned char[]> kept;
    if (size > kKeptReadSize) {
        own.reset(new unsigned char[size]);
        return own.get();
    }
    if (!kept)
        kept.reset(new unsigned char[kKeptReadSize]);
    return kept.get();
}

// One read of the local header and data in the usual case; a second only
// when the local extra field is longer than expected.
bool _read_entry(int fd, const ZipEntryInfo& info, std::string& data, std::string& error)
{
    size_t want = EntryReadSize(info);
    std::unique_ptr<unsigned char[]> own;
    unsigned char* raw = _read_buffer(want, own);
    ssize_t got;
    do
        got = ::pread(fd, raw, want, static_cast<off_t>(info.headerOffset));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = ErrnoText(errno);
        return false;
    }
    size_t needed = 0;
    if (UnpackZipEntry(raw, static_cast<size_t>(got), info, data, error, needed))
        return true;
    if (needed <= want || static_cast<size_t>(got) < want)
        return false;
    std::unique_ptr<unsigned char[]> longer(new unsigned char[needed]);
    if (!fdio::ReadAllAt(fd, longer.get(), needed, info.headerOffset)) {
        error = "damaged entry (truncated)";
        return false;
    }
    return UnpackZipEntry(longer.get(), needed, info, data, error, needed);
}

}  // namespace

ArchiveSlot* ArchiveSlotFor(const std::string& archivePath)
{
    CacheState& s = _state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::unique_ptr<ArchiveSlot>& slot = s.slots[archivePath];
    if (!slot) {
        slot.reset(new ArchiveSlot);
        slot->path = archivePath;
        size_t cut = archivePath.rfind('/');
        slot->folder = cut == std::string::npos ? "." : cut == 0 ? "/" : archivePath.substr(0, cut);
        slot->name = cut == std::string::npos ? archivePath : archivePath.substr(cut + 1);
    }
    return slot.get();
}

ArchivePass::ArchivePass()
{
    CacheState& s = _state();
    std::lock_guard<std::mutex> guard(s.lock);
    m_pass = ++s.passes;
    for (const FolderChange& change : s.watch.Take()) {
        if (change.watch < 0) {
            _distrust_all(s);
            continue;
        }
        auto it = s.watched.find(change.watch);
        if (it == s.watched.end())
            continue;
        for (ArchiveSlot* slot : it->second) {
            if (change.name.empty() || change.name == slot->name)
                slot->trusted = false;
            if (change.watchGone)
                slot->watch = -1;
        }
        if (change.watchGone)
            s.watched.erase(it);
    }
}

EntryStatus ArchivePass::Find(ArchiveSlot& archive, const std::vector<std::string>& entryNames, size_t& which,
                              std::string& data, std::string& error)
{
    CacheState& s = _state();
    IndexPtr index;
    FilePtr file;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        index = _current_index(s, archive, m_pass);
        // The kept file is the one indexed, and the index was checked in this
        // pass or the watch vouches for it.
        if (archive.file && !index->failed && archive.file->identity == index->identity) {
            file = archive.file;
            archive.lastUse = ++s.uses;
        }
    }
    if (index->failed) {
        error = index->failure;
        return EntryStatus::ArchiveUnreadable;
    }
    const ZipEntryInfo* info = _lookup(*index, entryNames, which);
    if (!info)
        return EntryStatus::NotInArchive;
    // A failed read is tried again on a fresh descriptor: the file may have
    // been changed where no notice of it reaches (through another link).
    if (file && _read_entry(file->fd, *info, data, error))
        return EntryStatus::Found;

    struct stat st;
    int fd = _open_archive(archive.path, st, error, [&s] {
        std::lock_guard<std::mutex> guard(s.lock);
        return _release_kept_files(s);
    });
    if (fd < 0) {
        std::lock_guard<std::mutex> guard(s.lock);
        archive.trusted = false;
        return EntryStatus::ArchiveUnreadable;
    }
    file = std::make_shared<const KeptFile>(fd, st);
    if (!(file->identity == index->identity)) {
        // Replaced since it was indexed: index what is there now.
        index = _build_index(fd, st);
        {
            std::lock_guard<std::mutex> guard(s.lock);
            archive.index = index;
            archive.checkedPass = m_pass;
        }
        info = index->failed ? nullptr : _lookup(*index, entryNames, which);
        if (!info) {
            error = index->failure;
            return index->failed ? EntryStatus::ArchiveUnreadable : EntryStatus::NotInArchive;
        }
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (archive.index == index)
            _keep_file(s, archive, file);
    }
    return _read_entry(fd, *info, data, error) ? EntryStatus::Found : EntryStatus::EntryUnreadable;
}

size_t KeptFileLimit(uint64_t descriptorLimit)
{
    return static_cast<size_t>(std::min<uint64_t>(16, descriptorLimit / 32));
}

uint64_t ArchiveDirectoryReads()
{
    return _state().directoryReads.load();
}

void UseFolderWatch(bool use)
{
    CacheState& s = _state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.useWatch = use;
    _distrust_all(s);
}

}  // namespace detail

bool ReadArchiveEntries(const std::string& archive, const std::string& suffix, const ArchiveEntryVisitor& visit,
                        std::string& error)
{
    using namespace detail;
    struct stat st;
    int fd = _open_archive(archive, st, error, [] { return false; });
    if (fd < 0)
        return false;
    const KeptFile file(fd, st);
    const IndexPtr index = _build_index(fd, st);
    if (index->failed) {
        error = index->failure;
        return false;
    }
    std::string data;
    std::string problem;
    for (size_t i = 0; i < index->entries.size(); ++i) {
        const std::string name = index->entries.NameAt(i);
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        data.clear();
        problem.clear();
        if (!_read_entry(fd, index->entries.InfoAt(i), data, problem)) {
            data.clear();
            if (problem.empty())
                problem = "damaged entry";
        }
        visit(name, data, problem);
    }
    return true;
}

}  // namespace QxaCore
