// File work on descriptors, for folders that others may write: every open
// refuses links and special files, every read has a cap, every new file is
// created exclusively under a temporary name, flushed and renamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nimrelay {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset();

private:
    int m_fd = -1;
};

// Why a checked open failed.
enum class OpenError { kNone, kMissing, kUnsafe, kTooLarge, kFailed };

// Temporary files of the relay are named ".<stem>.<16 hex digits>.part";
// the clean-up removes those and nothing else.
extern const char* const kTemporarySuffix;
bool isTemporaryName(const std::string& name);

// Opens a regular file below a folder, following no link on the way (every
// part of the relative path is opened with O_NOFOLLOW), without blocking on a
// FIFO, refusing files larger than maxSize.
Fd openRegularBeneath(int folder, const std::string& relative, uint64_t maxSize, OpenError& error);
// Opens a folder below another one, following no link.
Fd openFolderBeneath(int folder, const std::string& relative);
// The same for a folder named by the caller (links in its path are the caller's choice).
Fd openFolder(const std::string& path);
// Creates the folder and its parents as needed.
bool makeFolders(const std::string& path);
// Whether makeFolders could succeed, found without writing anything: the path
// is a folder, or its nearest existing parent is a folder the effective user
// may write into.
bool canMakeFolders(const std::string& path);
// A subfolder that is really a folder (created when missing), never a link.
Fd openOrMakeSubfolder(int folder, const char* name);

// Everything in fd from offset 0 on.
std::optional<std::string> readAll(int fd, uint64_t maxSize);

// A new empty file named .<stem>.<random>.part in folder, created exclusively.
Fd createTemporary(int folder, const std::string& stem, std::string& name, mode_t mode = 0644);
// Writes text into a new temporary file of folder, flushed to disk; its name in name.
bool writeTemporary(int folder, const std::string& stem, const std::string& text, std::string& name,
                    mode_t mode = 0644);
bool syncFolder(int folder);
// An anonymous file in memory for bytes that are only looked at.
Fd anonymousFile();

std::string baseName(const std::string& path);
// Names of the entries of a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> entryNames(int folder);

}  // namespace nimrelay
