/*
 * Implements the descriptor helpers declared in fd.h. A path below a folder is opened one
 * component at a time with openat and O_NOFOLLOW, so a link anywhere on the way makes the open
 * fail, and openRegularBeneath reports such failures through OpenError. New files come from
 * createTemporary, which creates them exclusively under a random name that isTemporaryName
 * recognises, so clean-up can find leftovers. writeTemporary adds the write and the fsync, and
 * removes the file if either fails. Fd owns each descriptor and closes it on reset or destruction,
 * while release hands it to another owner such as a DIR stream.
 */
#include "fd.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nimrelay {

const char* const kTemporarySuffix = ".part";

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string _random_tag()
{
    // Each thread has its own generator, seeded once from random_device, so no lock is needed; the
    // 64-bit value is printed as 16 hex digits, e.g. 0x2a gives 000000000000002a.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(generator()));
    return tag;
}

}  // namespace

void Fd::reset()
{
    // A negative value means no descriptor, so reset does nothing harmful on an empty or
    // moved-from Fd.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool isTemporaryName(const std::string& name)
{
    const std::string suffix = kTemporarySuffix;
    constexpr size_t kTag = 16;
    // "." stem "." tag suffix, with a stem of at least one character.
    if (name.size() < 1 + 1 + 1 + kTag + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // tag is the index of the first hex digit. For ".a.0123456789abcdef.part", of size 24, it is
    // 24-5-16 = 3, and name[2] must be the dot that ends the stem.
    size_t tag = name.size() - suffix.size() - kTag;
    if (name[tag - 1] != '.')
        return false;
    // Only lower-case hex digits count, as _random_tag prints them, so a name with an upper-case
    // tag is not treated as temporary.
    for (size_t i = tag; i < tag + kTag; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

namespace {

// Opens the folders of a non-empty `relative` one after the other from
// `folder`, which is only borrowed: no copy of it is made.
Fd _walk_folders(int folder, const std::string& relative)
{
    // Each component is opened from the previous one. openat runs before the assignment, so the
    // old Fd is closed only after at has been used.
    Fd current;
    int at = folder;
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? relative.size() : slash + 1;
        // Empty parts (from "a//b" or a trailing slash), "." and ".." are refused, so the walk
        // never leaves folder, and an invalid Fd is returned.
        if (part.empty() || part == "." || part == "..")
            return Fd();
        current = Fd(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current.valid())
            return current;
        at = current.get();
    }
    return current;
}

}  // namespace

Fd openFolderBeneath(int folder, const std::string& relative)
{
    // An empty relative path means folder itself; a duplicate is returned so that the caller owns
    // a descriptor and folder stays only borrowed.
    if (relative.empty())
        return Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    return _walk_folders(folder, relative);
}

Fd openRegularBeneath(int folder, const std::string& relative, uint64_t maxSize, OpenError& error)
{
    // Every failure that does not set its own code reports kFailed, e.g. a bad last name or a
    // failing fstat.
    error = OpenError::kFailed;
    size_t slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // A file directly in `folder` is opened there: no copy of the folder's descriptor.
    Fd owned = slash == std::string::npos ? Fd() : openFolderBeneath(folder, relative.substr(0, slash));
    const int parent = slash == std::string::npos ? folder : owned.get();
    if (parent < 0) {
        // ENOENT means a missing folder on the way, and ELOOP or ENOTDIR means a link or a
        // non-folder where a folder was expected.
        error = errno == ENOENT                      ? OpenError::kMissing
                : errno == ELOOP || errno == ENOTDIR ? OpenError::kUnsafe
                                                     : OpenError::kFailed;
        return Fd();
    }
    if (name.empty() || name == "." || name == "..")
        return Fd();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is checked
    // afterwards with fstat on this descriptor, so the file that is checked is the one that was
    // opened.
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        error = errno == ENOENT ? OpenError::kMissing : errno == ELOOP ? OpenError::kUnsafe : OpenError::kFailed;
        return Fd();
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return Fd();
    if (!S_ISREG(info.st_mode)) {
        error = OpenError::kUnsafe;
        return Fd();
    }
    // The size is the one seen at open; e.g. a maxSize of 0 admits only empty files.
    if (static_cast<uint64_t>(info.st_size) > maxSize) {
        error = OpenError::kTooLarge;
        return Fd();
    }
    error = OpenError::kNone;
    return fd;
}

Fd openFolder(const std::string& path)
{
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool makeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    // Another process making the same folders at the same time is no failure.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        // The search starts at index 1 so that a leading slash does not make "/" on its own. For
        // "/a/b" the loop makes "/a", then "/a/b" once npos takes the whole path.
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    // mkdir also reports EEXIST for a file of that name, so the final stat confirms that a folder
    // is there.
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool canMakeFolders(const std::string& path)
{
    std::string current = path;
    // The loop walks up until some prefix exists; e.g. for "/srv/x/y" with only "/srv" present, it
    // checks write and search permission on "/srv".
    while (!current.empty()) {
        struct stat info;
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return false;
            // An existing path only needs to be a folder; otherwise its nearest existing ancestor
            // must let the effective user create entries.
            return current == path || ::faccessat(AT_FDCWD, current.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        }
        if (errno != ENOENT)
            return false;
        // Trailing slashes are stripped so that rfind finds the real parent. A name with no slash
        // goes on to ".", and "/name" goes on to "/".
        while (current.size() > 1 && current.back() == '/')
            current.pop_back();
        size_t slash = current.rfind('/');
        current = slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash);
    }
    // Only an empty path reaches this line, since it never enters the loop.
    return false;
}

Fd openOrMakeSubfolder(int folder, const char* name)
{
    // EEXIST is accepted; the open with O_NOFOLLOW and O_DIRECTORY then refuses a link or a file
    // left under that name.
    if (::mkdirat(folder, name, 0755) != 0 && errno != EEXIST)
        return Fd();
    return Fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> readAll(int fd, uint64_t maxSize)
{
    // The file is rewound first, so the read starts at offset 0 whatever the descriptor's current
    // offset is.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return std::nullopt;
    std::string text;
    char buffer[kChunk];
    ssize_t n;
    while ((n = fdio::ReadSome(fd, buffer, sizeof buffer)) > 0) {
        // The read fails as soon as the text would pass maxSize, so at most one chunk beyond the
        // cap is read; e.g. a maxSize of 0 accepts only an empty file.
        if (text.size() + static_cast<size_t>(n) > maxSize)
            return std::nullopt;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0)
        return std::nullopt;
    return text;
}

Fd createTemporary(int folder, const std::string& stem, std::string& name, mode_t mode)
{
    // With O_EXCL a name that is already taken fails with EEXIST, and only that earns another try
    // with a fresh tag. Any other error returns the invalid Fd at once, and after 100 collisions
    // the function gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = "." + stem + "." + _random_tag() + kTemporarySuffix;
        Fd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return Fd();
}

bool writeTemporary(int folder, const std::string& stem, const std::string& text, std::string& name, mode_t mode)
{
    Fd fd = createTemporary(folder, stem, name, mode);
    if (!fd.valid())
        return false;
    // On a failed write or fsync the partly written file is unlinked so that no temporary is left;
    // name still holds the name that was tried.
    if (fdio::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0)
        return true;
    ::unlinkat(folder, name.c_str(), 0);
    return false;
}

bool syncFolder(int folder)
{
    return ::fsync(folder) == 0;
}

Fd anonymousFile()
{
    return Fd(::memfd_create("nimrelay", MFD_CLOEXEC));
}

std::vector<std::string> entryNames(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and folder stays open for the caller; release stops the Fd from closing it a second
    // time.
    Fd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    DIR* directory = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (!directory)
        return names;
    listing.release();
    ::rewinddir(directory);
    while (const dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(directory);
    return names;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace nimrelay
