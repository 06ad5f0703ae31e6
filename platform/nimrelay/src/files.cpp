/*
 * Path-based file helpers: whole-file reads, writes that replace a file through a sibling ".part"
 * file and a rename, folder creation, and copies that report their progress. A local Fd closes its
 * descriptor at the end of its scope, and its close() lets the write paths check the close result
 * before they rename. Reads and writes retry on EINTR through readSome and writeAll.
 */
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

namespace {

constexpr size_t kChunk = 64 * 1024;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // On EINTR the same write is retried; a zero return is treated as a failure so that the
        // loop cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readSome(int fd, char* buffer, size_t size)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { if (m_fd >= 0) ::close(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // A failing close can report a write error that shows up late, so callers check it before
    // renaming; after close the destructor does nothing.
    bool close() { int fd = m_fd; m_fd = -1; return ::close(fd) == 0; }

private:
    int m_fd;
};

std::optional<std::string> readFrom(const std::string& path, bool missingIsEmpty)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only ENOENT gives an empty text, and only when missingIsEmpty is set; any other open
        // failure or a read error gives nothing.
        if (missingIsEmpty && errno == ENOENT)
            return std::string();
        return std::nullopt;
    }
    std::string text;
    char buffer[kChunk];
    ssize_t n;
    // This read has no size cap: the whole file is read into memory.
    while ((n = readSome(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (n < 0)
        return std::nullopt;
    return text;
}

}

std::optional<std::string> readFile(const std::string& path) { return readFrom(path, false); }
std::optional<std::string> readOptionalFile(const std::string& path) { return readFrom(path, true); }

bool replaceFile(const std::string& path, const std::string& text)
{
    // Because the rename is atomic within one file system, readers see either the old text or the
    // new one; the temporary name is fixed for each path.
    std::string temporary = path + ".part";
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0)
            return false;
        if (!writeAll(fd.get(), text.data(), text.size()) || !fd.close()) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    // On failure the temporary is removed so that no .part file stays behind.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool makeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    // Each prefix that ends before a slash is made in turn, and EEXIST is accepted; the final stat
    // rejects a non-folder left under the name.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<uint64_t> fileSize(const std::string& path)
{
    struct stat info;
    // Only regular files have a size here; a folder or a missing path gives nothing.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

CopyResult copyFile(const std::string& from, const std::string& to,
                    const std::function<void(uint64_t)>& onChunk)
{
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return CopyResult::kSourceFailed;
    std::string temporary = to + ".part";
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return CopyResult::kTargetFailed;
    // fail removes the partly written temporary; the returns before this point have nothing to
    // remove.
    auto fail = [&](CopyResult result) {
        ::unlink(temporary.c_str());
        return result;
    };
    char buffer[kChunk];
    ssize_t n;
    while ((n = readSome(in.get(), buffer, sizeof buffer)) > 0) {
        if (!writeAll(out.get(), buffer, static_cast<size_t>(n)))
            return fail(CopyResult::kTargetFailed);
        // onChunk is called after each chunk is written, with that chunk's byte count, so on
        // success the counts add up to the file's size.
        onChunk(static_cast<uint64_t>(n));
    }
    if (n < 0)
        return fail(CopyResult::kSourceFailed);
    // The close is checked before the rename, so a late write error leaves the old target in
    // place.
    if (!out.close() || ::rename(temporary.c_str(), to.c_str()) != 0)
        return fail(CopyResult::kTargetFailed);
    return CopyResult::kDone;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}
