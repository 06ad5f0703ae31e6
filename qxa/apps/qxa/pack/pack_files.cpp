/*
 * Reads a source folder into memory as named entries, and writes output files by rename.
 * CollectSources opens the folder, and _walk descends it through directory descriptors, using
 * openat and fstatat relative to each one so that no link is followed. Each file's name is checked
 * by the pack_rules functions before _read_whole loads it. Refusals become lines in the caller's
 * problem list and do not stop the walk. ReplaceFile writes an exclusively created hidden
 * temporary file in the target's folder and then renames it over the target.
 */
#include "pack_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fdio/fdio.h>

namespace qxapack {

namespace {

// Owns one descriptor and closes it when it goes out of scope; release hands the descriptor to the
// caller, so it is closed only once.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// O_NOFOLLOW makes the open fail when the final name is a link. O_NONBLOCK keeps an open of a
// named pipe from waiting for a writer, so fstat can then refuse the pipe.
const int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::string _type_problem(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link; the readers take no links: pack a folder of real files";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

bool _read_whole(int dirFd, const std::string& name, PackEntry& entry, std::string& problem)
{
    Fd fd(::openat(dirFd, name.c_str(), kOpenFlags));
    struct stat st;
    // A failed open and a failed fstat both report errno's text.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    // Judged on the opened descriptor, so a name replaced after the walk's fstatat is judged by
    // what was actually opened.
    if (!S_ISREG(st.st_mode)) {
        problem = _type_problem(st.st_mode);
        return false;
    }
    // Refused before reading, so no buffer larger than the limit is ever allocated.
    if (static_cast<uint64_t>(st.st_size) > kMaxEntryBytes) {
        problem = "larger than " + std::to_string(kMaxEntryBytes >> 20) + " MiB, more than the readers take";
        return false;
    }
    // One byte more than the size tells a file that grows while it is read.
    entry.data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    if (!fdio::ReadUpTo(fd.get(), &entry.data[0], entry.data.size(), done)) {
        problem = std::strerror(errno);
        return false;
    }
    // Any count other than the stat size is refused: 101 bytes from a 100-byte file means it grew,
    // and fewer means it shrank.
    if (done != static_cast<size_t>(st.st_size)) {
        problem = "it changed while it was read";
        return false;
    }
    entry.data.resize(done);
    // Only the owner's execute bit decides whether the archive records mode 0755.
    entry.executable = (st.st_mode & S_IXUSR) != 0;
    return true;
}

void _walk(int dirFd, const std::string& prefix, const std::string& shown, bool archive,
           std::vector<PackEntry>& entries, std::vector<std::string>& problems)
{
    // fdopendir is given a duplicate because closedir closes the descriptor it owns; dirFd stays
    // open for the fstatat and openat calls below.
    int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        problems.push_back(shown + ": " + std::strerror(errno));
        return;
    }
    // All names are gathered and the stream is closed before recursing, so open streams do not
    // pile up with depth. Their order does not matter, since entries are sorted at the end.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);

    for (const std::string& name : names) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const std::string where = shown + "/" + name;
        // Hidden names are skipped before anything else, folders included, and they never produce
        // a problem line.
        if (name[0] == '.')
            continue;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problems.push_back(where + ": " + std::strerror(errno));
            continue;
        }
        // A folder's name is checked before it is entered, so a badly named folder gives one
        // problem line instead of one for each file inside it.
        if (S_ISDIR(st.st_mode)) {
            std::string problem = EntryNameProblem(relative);
            if (!problem.empty()) {
                problems.push_back(where + ": " + problem);
                continue;
            }
            Fd sub(::openat(dirFd, name.c_str(), kOpenFlags | O_DIRECTORY));
            if (sub.get() < 0) {
                problems.push_back(where + ": " + std::strerror(errno));
                continue;
            }
            _walk(sub.get(), relative, where, archive, entries, problems);
            continue;
        }
        // In an archive, names that are not .lua are passed over silently, but a link is still
        // reported even when its name would be skipped.
        if (archive && SkippedInArchive(relative) && !S_ISLNK(st.st_mode))
            continue;
        if (!S_ISREG(st.st_mode)) {
            problems.push_back(where + ": " + _type_problem(st.st_mode));
            continue;
        }
        std::string problem = EntryNameProblem(relative);
        // Only archives need paths that require can reach.
        if (problem.empty() && archive)
            problem = ModulePathProblem(relative);
        if (!problem.empty()) {
            problems.push_back(where + ": " + problem);
            continue;
        }
        PackEntry entry;
        entry.name = relative;
        if (!_read_whole(dirFd, name, entry, problem)) {
            problems.push_back(where + ": " + problem);
            continue;
        }
        entries.push_back(std::move(entry));
    }
}

// The folder that will hold the temporary file: "." for a bare name, "/" for a file directly under
// the root.
std::string _folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void CollectSources(const std::string& folder, bool archive, std::vector<PackEntry>& entries,
                    std::vector<std::string>& problems)
{
    Fd root(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK));
    if (root.get() < 0) {
        problems.push_back(folder + ": " + std::strerror(errno));
        return;
    }
    // Trailing slashes are trimmed only for messages, so "src/" shows "src/a.lua"; a lone "/" is
    // kept as it is.
    std::string shown = folder;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    _walk(root.get(), "", shown, archive, entries, problems);
    SortEntries(entries);
}

bool ReplaceFile(const std::string& path, const std::string& bytes, std::string& error)
{
    const std::string folder = _folder_of(path);
    std::random_device random;
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary;
    int raw = -1;
    // Up to 16 random names are tried. O_EXCL fails with EEXIST on a name already taken, and any
    // other error ends the loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        // E.g. out/app.qxe gives out/.app.qxe.1a2b3c4d.tmp: hidden, and in the same folder so that
        // rename moves it within one file system.
        temporary = folder + "/." + file + "." + suffix + ".tmp";
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (raw >= 0 || errno != EEXIST)
            break;
    }
    Fd fd(raw);
    if (fd.get() < 0) {
        error = "cannot create a file in " + folder + ": " + std::strerror(errno);
        return false;
    }
    // The mode of a shipped file, whatever the caller's umask.
    if (::fchmod(fd.get(), 0644) != 0 || !fdio::WriteAll(fd.get(), bytes.data(), bytes.size()) ||
        ::fsync(fd.get()) != 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // close is checked as well, and the rename comes only after fsync, so path holds either its
    // old content or all of the new bytes.
    if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qxapack
