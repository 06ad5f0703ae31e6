#include "archive_cache.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "internal.h"

namespace QxaCore {
namespace detail {

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};

    bool operator==(const Identity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity IdentityOf(const struct stat& st)
{
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

struct Archive {
    std::mutex lock;
    bool scanned = false;
    Identity identity;
    // A file that could not be read is not tried again until it changes.
    bool failed = false;
    std::string failure;
    pid_t owner = 0;  // process that opened `zip`; a forked child opens its own
    std::unique_ptr<wxZipInputStream> zip;
    std::unordered_map<std::string, std::unique_ptr<wxZipEntry>> entries;
};

std::mutex _archives_lock;
std::map<std::string, std::shared_ptr<Archive>> _archives;
std::atomic<uint64_t> _directory_reads{0};

std::string ErrnoText(int err)
{
    return ToUtf8(wxSysErrorMsgStr(err));
}

// Opens the archive; fills `identity` from the opened file.
bool OpenZip(const std::string& path, Archive& archive, Identity& identity, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return false;
    }
    FILE* fp = ::fdopen(fd, "rb");
    if (!fp) {
        error = ErrnoText(errno);
        ::close(fd);
        return false;
    }
    identity = IdentityOf(st);
    archive.zip.reset(new wxZipInputStream(new wxFFileInputStream(fp), wxConvUTF8));
    archive.owner = ::getpid();
    return true;
}

bool ScanDirectory(const std::string& path, Archive& archive, std::string& error)
{
    archive.scanned = false;
    archive.failed = false;
    archive.entries.clear();
    Identity identity;
    if (!OpenZip(path, archive, identity, error))
        return false;
    archive.identity = identity;
    ++_directory_reads;
    while (wxZipEntry* entry = archive.zip->GetNextEntry()) {
        std::unique_ptr<wxZipEntry> owned(entry);
        if (owned->IsDir())
            continue;
        std::string name = ToUtf8(owned->GetInternalName());
        if (!name.empty())
            archive.entries.emplace(std::move(name), std::move(owned));
    }
    if (archive.zip->GetLastError() != wxSTREAM_EOF) {
        archive.entries.clear();
        archive.zip.reset();
        archive.failed = true;
        archive.failure = error = "not a readable zip archive";
        return false;
    }
    archive.scanned = true;
    return true;
}

}  // namespace

uint64_t ArchiveDirectoryReads()
{
    return _directory_reads.load();
}

EntryStatus ReadArchiveEntry(const std::string& archivePath, const std::string& entryName,
                             std::string& data, std::string& error)
{
    struct stat st;
    if (::stat(archivePath.c_str(), &st) != 0) {
        error = ErrnoText(errno);
        return EntryStatus::ArchiveUnreadable;
    }
    std::shared_ptr<Archive> archive;
    {
        std::lock_guard<std::mutex> guard(_archives_lock);
        std::shared_ptr<Archive>& slot = _archives[archivePath];
        if (!slot)
            slot = std::make_shared<Archive>();
        archive = slot;
    }
    std::lock_guard<std::mutex> guard(archive->lock);
    bool changed = !(archive->identity == IdentityOf(st));
    if (archive->failed && !changed) {
        error = archive->failure;
        return EntryStatus::ArchiveUnreadable;
    }
    if (!archive->scanned || changed) {
        if (!ScanDirectory(archivePath, *archive, error))
            return EntryStatus::ArchiveUnreadable;
    } else if (archive->owner != ::getpid()) {
        Identity reopened;
        if (!OpenZip(archivePath, *archive, reopened, error)) {
            archive->scanned = false;
            return EntryStatus::ArchiveUnreadable;
        }
        if (!(reopened == archive->identity) && !ScanDirectory(archivePath, *archive, error))
            return EntryStatus::ArchiveUnreadable;
    }
    auto it = archive->entries.find(entryName);
    if (it == archive->entries.end())
        return EntryStatus::NotInArchive;

    wxZipEntry& entry = *it->second;
    wxFileOffset size = entry.GetSize();
    if (size < 0 || size > (wxFileOffset(1) << 30)) {
        error = "entry size out of range";
        return EntryStatus::EntryUnreadable;
    }
    if (!archive->zip->OpenEntry(entry)) {
        error = "cannot open entry";
        return EntryStatus::EntryUnreadable;
    }
    data.resize(static_cast<size_t>(size) + 1);
    archive->zip->Read(&data[0], data.size());
    size_t got = archive->zip->LastRead();
    bool ok = archive->zip->GetLastError() == wxSTREAM_EOF && got == static_cast<size_t>(size);
    archive->zip->CloseEntry();
    if (!ok) {
        error = "damaged entry (bad length or checksum)";
        return EntryStatus::EntryUnreadable;
    }
    data.resize(got);
    return EntryStatus::Found;
}

}  // namespace detail
}  // namespace QxaCore
