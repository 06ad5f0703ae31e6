/*
 * Maintains the record of plugin files in the executable's folder. MergePluginManifest is the pure
 * part; RecordPluginFiles opens the folder, takes an flock on that folder descriptor, reads the
 * present record, merges, and writes the result to an exclusive temporary that is flushed and
 * renamed over the record. RemoveStaleRecordFiles takes the same lock before deleting leftover
 * temporaries, so it does not delete a temporary that a writer holding the lock is still using.
 * Each lock is released when its folder descriptor is closed.
 */
#include "plugin_manifest.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fdio/fdio.h>

namespace {

// With 20 ms polls up to 5000 ms, _lock makes 251 attempts, at waited 0, 20, and so on up to 5000.
const int kLockWaitMillis = 5000;
const int kLockPollMillis = 20;

// A path goes into the record only when it is relative, has no control characters and has no
// empty, "." or ".." part. getline yields no final empty part for "a/b/", so the trailing "/" is
// caught by the last check.
bool _clean(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part.empty() || part == "." || part == "..")
            return false;
    return path.back() != '/';
}

std::string _errno_text(int err)
{
    return strerror(err);
}

// Takes an exclusive flock on `fd`, retrying for a bounded time.
bool _lock(int fd)
{
    for (int waited = 0;; waited += kLockPollMillis) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // EINTR is polled like a busy lock; any other error gives up at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMillis)
            return false;
        usleep(kLockPollMillis * 1000);
    }
}

// The record's present text; false when it is there but not a plain file of
// a sane size.
bool _read_existing(int dir, std::string& text, std::string& error)
{
    // A missing record is no error: `text` stays empty and the merge starts from nothing. A link
    // in the record's place makes the open fail and the call return false.
    int fd = openat(dir, kPluginManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = _errno_text(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kPluginManifestMaxBytes) {
        close(fd);
        error = "not a plain file of a sane size";
        return false;
    }
    // Sized from fstat, then cut to what was read, so a record that shrank in between gives
    // shorter text.
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    bool ok = fdio::ReadUpTo(fd, text.data(), text.size(), got);
    close(fd);
    text.resize(got);
    if (!ok)
        error = _errno_text(errno);
    return ok;
}

// The prefix of the record's temporary names.
std::string _temp_prefix()
{
    return std::string(kPluginManifestName) + ".tmp.";
}

bool _write_replacing(int dir, const std::string& text, std::string& error)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // A name is the prefix, the pid, a dot and the nanoseconds plus the attempt; a clash
        // (EEXIST) only moves on to the next attempt, eight at most.
        std::string temp = _temp_prefix() + std::to_string(getpid()) + "." + std::to_string(now.tv_nsec + attempt);
        int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error = _errno_text(errno);
            return false;
        }
        int err = 0;
        if (!fdio::WriteAll(fd, text.data(), text.size()) || fsync(fd) != 0)
            err = errno ? errno : EIO;
        if (close(fd) != 0 && err == 0)
            err = errno;
        // Both names are in the same folder, so the rename replaces the record in one step.
        if (err == 0 && renameat(dir, temp.c_str(), dir, kPluginManifestName) == 0)
            return true;
        error = _errno_text(err ? err : errno);
        unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    error = "every temporary name tried exists";
    return false;
}

}  // namespace

// Every kept line ends in "\n", and std::set gives the order and removes duplicates. Example:
// existing "b\n../x\na\n" with added {"a", "c/d"} gives "a\nb\nc/d\n"; "../x" is dropped for its
// ".." part.
std::string MergePluginManifest(const std::string& existing, const std::vector<std::string>& added)
{
    std::set<std::string> paths;
    std::stringstream lines(existing);
    std::string line;
    while (std::getline(lines, line))
        if (_clean(line))
            paths.insert(line);
    for (const std::string& path : added)
        if (_clean(path))
            paths.insert(path);
    std::string text;
    for (const std::string& path : paths)
        text += path + "\n";
    return text;
}

bool RecordPluginFiles(const wxString& bin, const std::vector<std::string>& relative, wxString& error)
{
    int dir = open(bin.fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = _errno_text(errno);
        return false;
    }
    std::string text;
    std::string why;
    bool ok = _lock(dir);
    if (!ok)
        why = "the folder stays locked by another process";
    // The chain stops at the first failing step, whose reason is left in `why`.
    ok = ok && _read_existing(dir, text, why) && _write_replacing(dir, MergePluginManifest(text, relative), why);
    close(dir);
    if (!ok)
        error = wxString::FromUTF8(why);
    return ok;
}

bool RemoveStaleRecordFiles(const wxString& bin)
{
    int dir = open(bin.fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool ok = _lock(dir);
    // The listing runs on a duplicate because closedir closes its descriptor, while `dir` is still
    // needed for unlinkat.
    int listing = ok ? dup(dir) : -1;
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries) {
        const std::string prefix = _temp_prefix();
        std::vector<std::string> stale;
        while (const dirent* entry = readdir(entries)) {
            // Only names that start with the record's name plus ".tmp." match, never the record
            // itself.
            if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
                stale.push_back(entry->d_name);
        }
        closedir(entries);
        // Names are collected first and removed after the listing is closed, so the folder does
        // not change under readdir; failed unlinks are ignored.
        for (const std::string& name : stale)
            unlinkat(dir, name.c_str(), 0);
    } else if (listing >= 0) {
        close(listing);
    }
    close(dir);
    return ok && entries;
}
