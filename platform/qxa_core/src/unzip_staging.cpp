/*
 * Carries an unpack out below one destination folder, reaching every folder through descriptors
 * opened part by part from m_dest. OpenDestination comes first, since every other call works
 * relative to m_dest; DestinationProblem checks each target, keeping folders it opened and adding
 * missing ones to the plan. Begin, after clearing any leftover through Recover, creates the
 * staging folder that CreateStaged and Commit use. Commit writes the plan durably, makes the
 * planned folders, and for each file moves any old file aside as b<index> and the staged f<index>
 * into place. Undo reverses this from which of those names remain, both after a failed Commit and
 * from a leftover plan in Recover.
 */
#include "unzip_staging.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fdio/fdio.h"
#include "internal.h"

namespace QxaCore {
namespace detail {

namespace {

const char* const PLAN_FILE = "plan";
const char* const PLAN_TEMP = "plan.tmp";
// 64 MiB: the largest plan Recover reads; a larger file leaves the leftover counted as debris.
const off_t MAX_PLAN_BYTES = 64 << 20;
const int MAX_TREE_DEPTH = 8;
// Folders kept open at once; archives list their files folder by folder, so
// a few suffice.
const size_t MAX_HELD_FOLDERS = 32;

// Owns one descriptor and closes it on destruction; Reset keeps errno across close, so a caller
// that returns false right after still reports the first failure.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0) {
            const int err = errno;
            ::close(m_fd);
            errno = err;
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

// O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder at `name` fail instead of being
// entered.
int _open_folder_at(int parent, const std::string& name)
{
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string _parent(const std::string& relative)
{
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::string _base(const std::string& relative)
{
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Opens the folders of `relative` one after the other from `root`, on the
// device `device`. Returns the last folder opened (a copy of `root` for "");
// `opened` is the length of the prefix opened and `err` why the next part
// could not be (0 when all were).
int _walk_folders(int root, dev_t device, const std::string& relative, size_t& opened, int& err)
{
    // Starts from a duplicate so the caller owns the result in every case, even for "" where it
    // would otherwise be `root` itself.
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    opened = 0;
    err = fd < 0 ? errno : 0;
    size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        const int next = _open_folder_at(fd, name);
        struct stat st;
        // A folder on another device is refused as EXDEV, so every folder walked shares the
        // destination's device.
        if (next < 0 || ::fstat(next, &st) != 0 || st.st_dev != device) {
            err = next < 0 ? errno : EXDEV;
            // A link to a folder fails as "not a folder"; name it for what it is.
            if (err == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            if (next >= 0)
                ::close(next);
            // On failure the last folder that did open is returned, and the caller must close it.
            // For "a/b/c" with "c" missing, the result is "a/b" with opened 3 and err ENOENT.
            return fd;
        }
        ::close(fd);
        fd = next;
        opened = end;
        start = end + 1;
    }
    return fd;
}

std::string _folder_problem(const std::string& relative, size_t opened, int err)
{
    // Names the path up to the part that failed: in "a/b/c", opened 1 gives "a/b" and opened 0
    // gives "a".
    size_t end = relative.find('/', opened == 0 ? 0 : opened + 1);
    const std::string at = relative.substr(0, end);
    switch (err) {
    case ELOOP: return "'" + at + "' is a symbolic link";
    case ENOTDIR: return "'" + at + "' is not a folder";
    case EXDEV: return "'" + at + "' is on another file system";
    default: return "'" + at + "': " + ErrnoText(err);
    }
}

bool _read_small_file(int parent, const char* name, off_t limit, std::string& text)
{
    // O_NONBLOCK keeps the open from waiting when the name is a pipe, which the regular-file check
    // then refuses.
    CFd fd(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
        return false;
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    return fdio::ReadUpTo(fd.get(), &text[0], text.size(), done) && done == text.size();
}

// Removes `name` in `parent` with everything below it; links are removed, never followed.
void _remove_tree(int parent, const std::string& name, int depth)
{
    // Anything that cannot be opened as a folder here, a link included, is unlinked as a name.
    const int fd = _open_folder_at(parent, name);
    if (fd < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..")
            names.push_back(entry);
    }
    // unlinkat without AT_REMOVEDIR fails with EISDIR on a folder, which is the cue to recurse;
    // recursion stops at MAX_TREE_DEPTH levels.
    for (const std::string& entry : names)
        if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno == EISDIR && depth < MAX_TREE_DEPTH)
            _remove_tree(fd, entry, depth + 1);
    ::closedir(dir);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::string _staged_name(size_t index)
{
    return "f" + std::to_string(index);
}

std::string _kept_name(size_t index)
{
    return "b" + std::to_string(index);
}

}  // namespace

CUnzipStaging::~CUnzipStaging()
{
    ReleaseFolders();
    if (m_staging >= 0)
        ::close(m_staging);
    if (m_dest >= 0)
        ::close(m_dest);
}

bool CUnzipStaging::OpenDestination(const std::string& destDir)
{
    // The destination itself is opened by its path, links followed; its device becomes the one
    // every folder below must share.
    m_dest = ::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (m_dest < 0 || ::fstat(m_dest, &st) != 0)
        return false;
    m_device = st.st_dev;
    return true;
}

std::string CUnzipStaging::DestinationProblem(const std::string& relative, bool folder, UnzipPlan& plan)
{
    // For a file only its folder is walked; for a folder, the whole path.
    const std::string folders = folder ? relative : _parent(relative);
    // A folder already planned is missing: nothing can stand in its way.
    if (m_planned.count(folders) || (folder && m_held.count(folders)))
        return "";
    if (!folder) {
        auto held = m_held.find(folders);
        if (held != m_held.end())
            return FileProblem(held->second, _base(relative));
    }
    size_t opened = 0;
    int err = 0;
    CFd fd(_walk_folders(m_dest, m_device, folders, opened, err));
    // Missing folders from the first absent part on are added to the plan, each once through
    // m_planned; for "a/b/c" with only "a" present, "a/b" then "a/b/c" are added.
    if (err == ENOENT) {
        for (size_t end = folders.find('/', opened == 0 ? 0 : opened + 1);; end = folders.find('/', end + 1)) {
            const std::string missing = folders.substr(0, end);
            if (m_planned.insert(missing).second)
                plan.folders.push_back(missing);
            if (end == std::string::npos)
                break;
        }
        return "";
    }
    if (err != 0)
        return _folder_problem(folders, opened, err);
    const int at = fd.Release();
    Hold(folders, at);
    return folder ? "" : FileProblem(at, _base(relative));
}

std::string CUnzipStaging::FileProblem(int folder, const std::string& name)
{
    struct stat st;
    // A missing name is no problem; a plain file or a link will be moved aside by PutInPlace, and
    // rename moves the link itself, not its target.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "" : ErrnoText(errno);
    if (S_ISDIR(st.st_mode))
        return "a folder is in the way";
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return "a special file is in the way";
    return "";
}

void CUnzipStaging::Hold(const std::string& relative, int fd)
{
    // At the limit every held folder is closed at once, so a descriptor from HeldFolder is only
    // good until the next Hold.
    if (m_held.size() >= MAX_HELD_FOLDERS)
        ReleaseFolders();
    m_held[relative] = fd;
}

int CUnzipStaging::HeldFolder(const std::string& relative)
{
    auto held = m_held.find(relative);
    if (held != m_held.end())
        return held->second;
    CFd fd(OpenFolder(relative));
    if (fd.get() < 0)
        return -1;
    const int at = fd.Release();
    Hold(relative, at);
    return at;
}

void CUnzipStaging::ReleaseFolders()
{
    for (const auto& held : m_held)
        ::close(held.second);
    m_held.clear();
}

CUnzipStaging::Leftover CUnzipStaging::Recover()
{
    struct stat st;
    if (::fstatat(m_dest, UNZIP_STAGING_FOLDER, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Leftover::None;
    // Debris when the staging folder holds no readable plan; a plan that does not parse undoes
    // nothing.
    Leftover found = Leftover::Debris;
    m_staging = _open_folder_at(m_dest, UNZIP_STAGING_FOLDER);
    std::string text;
    if (m_staging >= 0 && _read_small_file(m_staging, PLAN_FILE, MAX_PLAN_BYTES, text)) {
        UnzipPlan plan;
        if (ParseUnzipPlan(text, plan)) {
            Undo(plan);
            found = Leftover::RolledBack;
        } else {
            found = Leftover::BadPlan;
        }
    }
    // Reached in every case but None: the staging name goes whatever was found, also when it is
    // not a folder at all.
    Discard();
    return found;
}

bool CUnzipStaging::Begin()
{
    // mkdirat fails on any name still in the way, so Begin only goes on with a fresh, empty
    // staging folder.
    Recover();
    if (::mkdirat(m_dest, UNZIP_STAGING_FOLDER, 0700) != 0)
        return false;
    m_staging = _open_folder_at(m_dest, UNZIP_STAGING_FOLDER);
    return m_staging >= 0;
}

int CUnzipStaging::CreateStaged(size_t index)
{
    return ::openat(m_staging, _staged_name(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void CUnzipStaging::Discard()
{
    ReleaseFolders();
    if (m_staging >= 0) {
        ::close(m_staging);
        m_staging = -1;
    }
    // The destination is flushed afterwards so the removal is durable.
    _remove_tree(m_dest, UNZIP_STAGING_FOLDER, 0);
    ::fsync(m_dest);
}

int CUnzipStaging::OpenFolder(const std::string& relative)
{
    size_t opened = 0;
    int err = 0;
    const int fd = _walk_folders(m_dest, m_device, relative, opened, err);
    if (err == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    errno = err;
    return -1;
}

bool CUnzipStaging::MakeFolder(const std::string& relative)
{
    const int parent = HeldFolder(_parent(relative));
    if (parent < 0)
        return false;
    const std::string name = _base(relative);
    // EEXIST is accepted; HeldFolder then has to open the name as a folder on the same device
    // without following a link, so a file or link there still fails.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return HeldFolder(relative) >= 0;
}

bool CUnzipStaging::PutInPlace(const UnzipPlan::File& file)
{
    const int parent = HeldFolder(_parent(file.relative));
    if (parent < 0)
        return false;
    const std::string name = _base(file.relative);
    // The old file, if any, moves aside first, ENOENT meaning there was none; this order is what
    // UndoStepFor reads back from the names left in the staging folder.
    if (::renameat(parent, name.c_str(), m_staging, _kept_name(file.index).c_str()) != 0 && errno != ENOENT)
        return false;
    return ::renameat(m_staging, _staged_name(file.index).c_str(), parent, name.c_str()) == 0;
}

// One flush per changed folder, once its renames are all done.
void CUnzipStaging::FlushFolders(const std::set<std::string>& folders)
{
    for (const std::string& folder : folders) {
        const int fd = HeldFolder(folder);
        if (fd >= 0)
            ::fsync(fd);
    }
    ::fsync(m_staging);
}

bool CUnzipStaging::StagedExists(const std::string& name)
{
    struct stat st;
    return ::fstatat(m_staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void CUnzipStaging::Undo(const UnzipPlan& plan)
{
    // Folders the unpack made go again; none may be kept.
    ReleaseFolders();
    std::set<std::string> changed;
    for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
        // Files are undone in reverse plan order, each from its own state; one whose folder can no
        // longer be opened is skipped.
        const UndoStep step = UndoStepFor(StagedExists(_kept_name(it->index)), StagedExists(_staged_name(it->index)));
        if (step == UndoStep::Nothing)
            continue;
        CFd parent(OpenFolder(_parent(it->relative)));
        if (parent.get() < 0)
            continue;
        const std::string name = _base(it->relative);
        if (step == UndoStep::RestoreOld)
            ::renameat(m_staging, _kept_name(it->index).c_str(), parent.get(), name.c_str());
        else
            ::unlinkat(parent.get(), name.c_str(), 0);
        changed.insert(_parent(it->relative));
    }
    // Folders go children first, the reverse of the plan's parents-first order; a folder that
    // holds anything else fails to go and stays.
    for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) {
        CFd parent(OpenFolder(_parent(*it)));
        if (parent.get() >= 0 && ::unlinkat(parent.get(), _base(*it).c_str(), AT_REMOVEDIR) == 0)
            changed.insert(_parent(*it));
    }
    // The old files are back for good before the plan that restores them goes.
    FlushFolders(changed);
    ::unlinkat(m_staging, PLAN_FILE, 0);
    ::fsync(m_staging);
}

bool CUnzipStaging::WritePlan(const UnzipPlan& plan)
{
    const std::string text = FormatUnzipPlan(plan);
    // The plan is written and flushed under a temporary name and renamed over "plan" afterwards,
    // so Recover sees either no plan or the whole one.
    CFd fd(::openat(m_staging, PLAN_TEMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !fdio::WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0)
        return false;
    fd.Reset();
    return ::renameat(m_staging, PLAN_TEMP, m_staging, PLAN_FILE) == 0 && ::fsync(m_staging) == 0;
}

bool CUnzipStaging::Commit(const UnzipPlan& plan, std::string& failed)
{
    // The staging folder is flushed first so the staged names the plan refers to are durable
    // before the plan is.
    if (::fsync(m_staging) != 0 || !WritePlan(plan)) {
        failed = UNZIP_STAGING_FOLDER;
        return false;
    }
    bool ok = true;
    for (const std::string& folder : plan.folders) {
        if (!MakeFolder(folder)) {
            failed = folder;
            ok = false;
            break;
        }
    }
    for (size_t i = 0; ok && i < plan.files.size(); ++i) {
        if (!PutInPlace(plan.files[i])) {
            failed = plan.files[i].relative;
            ok = false;
        }
    }
    if (!ok) {
        // Undo makes many calls that may change errno, so the error of the failed step is kept
        // across it.
        const int err = errno;
        Undo(plan);
        errno = err;
        return false;
    }
    std::set<std::string> changed;
    for (const std::string& folder : plan.folders)
        changed.insert(_parent(folder));
    for (const UnzipPlan::File& file : plan.files)
        changed.insert(_parent(file.relative));
    FlushFolders(changed);
    // Without the plan the staging folder is only debris: the unpack is done.
    ::unlinkat(m_staging, PLAN_FILE, 0);
    ::fsync(m_staging);
    // The replaced files stay as b<index> in the staging folder until Discard.
    return true;
}

bool CUnzipStaging::RemoveFile(const std::string& relative)
{
    // The path's folders are walked without following links, and unlinkat with no flags removes
    // the last name itself, a link included, and fails on a folder.
    CFd parent(OpenFolder(_parent(relative)));
    return parent.get() >= 0 && ::unlinkat(parent.get(), _base(relative).c_str(), 0) == 0;
}

}  // namespace detail
}  // namespace QxaCore
