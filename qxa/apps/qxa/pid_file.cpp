// The instance lock and the pid file of the background supervisor.
#include "daemon.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include <fdio/fdio.h>

namespace {

// A planted or vanishing lock file makes a start retry; a few rounds settle
// any honest race.
const int kLockAttempts = 8;
// Rounds of fresh random temporary names tried before the pid file write gives up.
const int kTemporaryNameAttempts = 8;

wxString _error_text(int err)
{
    return wxSysErrorMsgStr(err);
}

// Returns sixteen lowercase hex digits from eight bytes. getrandom may return fewer bytes than
// asked, so the loop keeps filling from `got`, retries on EINTR and stops on any other failure or
// a zero return.
std::string _random_suffix()
{
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No random source: the exclusive create still keeps the name ours.
        timespec now;
        // Fallback: the monotonic nanoseconds mixed with the pid in the high 32 bits, then one
        // linear congruential step per byte, each byte taking the low 8 bits of the state.
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // High nibble first, so the byte 0x3f becomes "3f".
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

}  // namespace

// Opens, locks and then checks that the name still leads to the locked file, retrying up to
// kLockAttempts times. Taken leaves the open descriptor in `fd`, and the lock lasts as long as it
// stays open. Busy means another process holds it and leaves `error` untouched; on Busy and Failed
// `fd` stays -1. O_NOFOLLOW refuses a link as the last part, and the fstat check refuses anything
// but a regular file.
InstanceLock TakeInstanceLock(const wxString& lockFile, int& fd, wxString& error)
{
    fd = -1;
    std::string path(lockFile.fn_str());
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        int lock = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (lock < 0) {
            error = wxString::Format("cannot open %s: %s", lockFile, _error_text(errno));
            return InstanceLock::Failed;
        }
        struct stat held;
        if (fstat(lock, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(lock);
            error = wxString::Format("%s is not a regular file", lockFile);
            return InstanceLock::Failed;
        }
        int rc;
        do {
            rc = flock(lock, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            close(lock);
            if (err == EWOULDBLOCK)
                return InstanceLock::Busy;
            error = wxString::Format("cannot lock %s: %s", lockFile, _error_text(err));
            return InstanceLock::Failed;
        }
        // The name must still lead to the file we locked: one removed or
        // replaced in between is locked by nobody who matters.
        struct stat named;
        // A removed name (lstat fails) or one that now leads elsewhere closes this descriptor and
        // starts a new round.
        if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            fd = lock;
            return InstanceLock::Taken;
        }
        close(lock);
    }
    error = wxString::Format("%s keeps changing", lockFile);
    return InstanceLock::Failed;
}

// Writes "<pid>\n" to an exclusively created temporary beside the target, flushes it and renames
// it over the target, so a reader finds either the old content or the whole new one. EEXIST tries
// another name; any other failure ends the call with `error` set, removing the temporary once it
// exists.
bool WritePidFileExclusively(const wxString& pidFile, pid_t pid, wxString& error)
{
    std::string target(pidFile.fn_str());
    std::string text = std::to_string(pid) + "\n";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string temp = target + ".tmp." + _random_suffix();
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error = wxString::Format("cannot create a file beside %s: %s", pidFile, _error_text(errno));
            return false;
        }
        int err = 0;
        // Cleared so that a WriteAll failure which sets no errno reports EIO instead of an older
        // value.
        errno = 0;
        if (!fdio::WriteAll(fd, text.data(), text.size()) || fsync(fd) != 0)
            err = errno ? errno : EIO;
        // A close failure counts only when nothing failed earlier, so the first error is the one
        // reported.
        if (close(fd) != 0 && err == 0)
            err = errno;
        if (err == 0 && rename(temp.c_str(), target.c_str()) == 0)
            return true;
        // When only the rename failed, `err` is zero and the rename's errno is reported.
        error = wxString::Format("cannot write %s: %s", pidFile, _error_text(err ? err : errno));
        unlink(temp.c_str());
        return false;
    }
    error = wxString::Format("cannot create a file beside %s: every name tried exists", pidFile);
    return false;
}
