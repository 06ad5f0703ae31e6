// The system side of `--status` and `--stop`. Nothing here creates a file:
// the lock file and the pid file are opened for reading, never through a
// link, and only a process that holds the lock file open is signalled.
#include "agent_control.h"
#include "system_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fdio/fdio.h>

namespace {

const int kPollMillis = 50;

int64_t _now_millis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Opens an existing regular file for reading; -1 with errno set otherwise
// (EINVAL for another kind of file).
int _open_regular(const std::string& path, struct stat& st)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Whether someone holds the lock on `fd`; a lock taken here is let go at once.
bool _held(int fd)
{
    int rc;
    do {
        rc = flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return errno == EWOULDBLOCK;
    flock(fd, LOCK_UN);
    return false;
}

// Whether process `pid` has the file `lock` open.
bool _has_open(pid_t pid, const struct stat& lock)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds)
        return false;
    bool found = false;
    while (struct dirent* e = readdir(fds)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev &&
            st.st_ino == lock.st_ino) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

void _read_pid_file(const std::string& path, AgentProbe& probe)
{
    struct stat st;
    int fd = _open_regular(path, st);
    if (fd < 0) {
        probe.pidFileExists = errno != ENOENT;
        return;
    }
    probe.pidFileExists = true;
    char text[32] = {};
    size_t got = 0;
    if (st.st_size < static_cast<off_t>(sizeof text) && fdio::ReadUpTo(fd, text, sizeof text - 1, got)) {
        char* end = nullptr;
        long pid = strtol(text, &end, 10);
        if (end != text && (*end == '\n' || *end == '\0') && pid > 1 && pid < (1L << 22))
            probe.pid = static_cast<pid_t>(pid);
    }
    close(fd);
    struct tm local;
    char when[32];
    if (localtime_r(&st.st_mtime, &local) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) > 0)
        probe.since = when;
}

// Probes the lock file; `lockFd` keeps it open (or -1) for the waits after.
AgentProbe _probe(const std::string& pidFile, int& lockFd)
{
    AgentProbe probe;
    struct stat lock;
    lockFd = _open_regular(pidFile + ".lock", lock);
    if (lockFd < 0) {
        if (errno == ENOENT) {
            probe.lock = LockState::Missing;
        } else {
            probe.lock = LockState::Unreadable;
            probe.permissionDenied = errno == EACCES || errno == EPERM;
            probe.lockError =
                pidFile + ".lock: " + (errno == EINVAL || errno == ELOOP ? "not a regular file" : strerror(errno));
        }
        _read_pid_file(pidFile, probe);
        return probe;
    }
    probe.lock = _held(lockFd) ? LockState::Held : LockState::Free;
    _read_pid_file(pidFile, probe);
    if (probe.lock == LockState::Held && probe.pid > 0)
        probe.pidHoldsLock = _has_open(probe.pid, lock);
    return probe;
}

int _report(const ControlReport& report)
{
    FILE* to = report.toStderr ? stderr : stdout;
    fprintf(to, "%s\n", report.text.c_str());
    fflush(to);
    return report.status;
}

// Waits until nobody holds the lock on `fd`, at most `seconds`.
bool _wait_for_release(int fd, int seconds)
{
    int64_t end = _now_millis() + static_cast<int64_t>(seconds) * 1000;
    for (;;) {
        if (!_held(fd))
            return true;
        if (_now_millis() >= end)
            return false;
        usleep(kPollMillis * 1000);
    }
}

}  // namespace

int RunAgentControl(bool stop, const std::string& name, int stopTimeoutSeconds)
{
    std::string pidFile = std::string(PidFileDirectory().fn_str()) + "/" + name + ".pid";
    int lockFd = -1;
    AgentProbe probe = _probe(pidFile, lockFd);
    if (!stop) {
        if (lockFd >= 0)
            close(lockFd);
        return _report(JudgeStatus(probe, name, pidFile));
    }
    StopPlan plan = PlanStop(probe, name, pidFile);
    if (plan.action == ControlStop::Nothing || plan.action == ControlStop::Refuse) {
        if (lockFd >= 0)
            close(lockFd);
        return _report(plan.report);
    }
    if (plan.action == ControlStop::Signal && kill(plan.pid, SIGTERM) != 0 && errno != ESRCH) {
        int err = errno;
        close(lockFd);
        return _report({err == EPERM ? kStopNotAllowed : kStopFailed,
                        "Cannot stop " + name + " (pid " + std::to_string(plan.pid) + "): " + strerror(err), true});
    }
    int waitSeconds = stopTimeoutSeconds + kStopGraceSeconds;
    bool stopped = _wait_for_release(lockFd, waitSeconds);
    close(lockFd);
    return _report(JudgeStopEnd(stopped, plan.pid, waitSeconds, name));
}
