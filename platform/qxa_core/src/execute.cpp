/*
 * Runs an external program with standard input from /dev/null and standard output and error merged
 * into one pipe, and reports how it ended. Execute resolves the program on PATH, forks, and in the
 * child sets up descriptors, signal state and a process group of its own before execv; a second
 * close-on-exec pipe carries errno back when execv fails. The parent polls the output pipe and
 * waitpid together in _collect_until_exit, which kills the group on timeout, then turns the wait
 * status into exitCode and an error text ending with the output's last line.
 */
#include "qxa_core/qxa_core.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fdio/fdio.h"
#include "internal.h"

namespace QxaCore {

namespace {

// 1 MiB; output past this is still read, so the child never blocks on a full pipe, but discarded.
const size_t kMaxOutput = 1 << 20;
// How long output is still read after the program ended.
const int kOutputGraceMillis = 500;

// The program itself when it names a path, else the first match on PATH.
std::string _resolve_program(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    // With PATH unset, /usr/bin and /bin are searched. A name found nowhere is returned unchanged,
    // so execv fails and its error comes back through the report pipe.
    for (const std::string& dir : detail::SplitList(path ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

// The last non-empty line of the output, shortened, for error texts.
std::string _output_tail(const std::string& out)
{
    size_t end = out.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return std::string();
    // Example: for "a\nerror: x\n\n" end is at the 'x' and start just after the first newline, so
    // the line is "error: x".
    size_t start = out.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, end + 1 - start);
    if (line.size() > 200)
        line = line.substr(0, 200) + "...";
    return line;
}

int64_t _monotonic_millis()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Appends what `fd` (non-blocking) holds now, up to kMaxOutput in all; false
// at end-of-file or on an error.
bool _read_available(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = fdio::ReadSome(fd, buf, sizeof buf);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        if (out.size() < kMaxOutput)
            out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
    }
}

struct ChildEnd {
    int status = 0;
    bool reaped = false;
    bool timedOut = false;
};

// Collects the child's output until it has ended, then for at most
// kOutputGraceMillis more (a process it left behind may hold the output open
// for ever). Past `timeoutMillis` (negative: no limit) the child's process
// group is killed.
ChildEnd _collect_until_exit(pid_t pid, int fd, int timeoutMillis, std::string& captured)
{
    const int kTickMillis = 20;
    ChildEnd end;
    int64_t deadline = timeoutMillis >= 0 ? _monotonic_millis() + timeoutMillis : -1;
    int64_t graceEnd = -1;
    bool open = true;
    for (;;) {
        if (!end.reaped) {
            pid_t waited = ::waitpid(pid, &end.status, WNOHANG);
            // Reaped, or waitpid failed for a reason other than an interruption: either way the
            // grace period starts, but with no status to report a failure returns at once.
            if (waited == pid || (waited < 0 && errno != EINTR)) {
                end.reaped = waited == pid;
                graceEnd = _monotonic_millis() + kOutputGraceMillis;
                if (!end.reaped)
                    return end;
            }
        }
        int64_t now = _monotonic_millis();
        if (end.reaped && (!open || now >= graceEnd))
            return end;
        // The group is killed to reach descendants, and the pid itself too, as the child may not
        // yet have run setpgid; a blocking wait then collects the status.
        if (!end.reaped && deadline >= 0 && now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            end.timedOut = true;
            while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
            }
            end.reaped = true;
            return end;
        }
        // While the child runs, poll wakes every 20 ms to retry waitpid; after that it waits out
        // what is left of the grace period, never past the deadline.
        int64_t wait = end.reaped ? graceEnd - now : kTickMillis;
        if (deadline >= 0 && !end.reaped)
            wait = std::min<int64_t>(wait, deadline - now);
        struct pollfd p = {fd, POLLIN, 0};
        // With the pipe closed poll watches no descriptor and only sleeps.
        int ready = ::poll(&p, open ? 1 : 0, static_cast<int>(std::max<int64_t>(wait, 0)));
        if (ready > 0 && open)
            open = _read_available(fd, captured);
    }
}

}  // namespace

bool Execute(const wxString& program, const wxArrayString& arguments, wxString& output, int& exitCode,
             wxString& errorText, int timeoutMillis)
{
    output.clear();
    errorText.clear();
    exitCode = -1;
    std::string name(program.fn_str());
    if (name.empty()) {
        errorText = "no program given";
        return false;
    }
    std::string path = _resolve_program(name);
    // argv[0] is the name as given, not the resolved path.
    std::vector<std::string> args{name};
    for (const wxString& a : arguments)
        args.push_back(detail::ToUtf8(a));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2], report[2];
    // Close-on-exec keeps these pipe ends out of the executed program; the dup2 copies made in the
    // child do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        errorText = wxString::Format("cannot run '%s': pipe: %s", program, detail::ErrnoText(errno));
        return false;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        errorText = wxString::Format("cannot run '%s': pipe: %s", program, detail::ErrnoText(errno));
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A group of its own, so that a timeout ends what it started too.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::execv(path.c_str(), argv.data());
        int err = errno;
        // Reached only when execv failed; 127 is the exit code a shell gives a command it cannot
        // run.
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    // Saved at once, as the close calls below may change errno.
    int forkErr = errno;
    ::close(out[1]);
    ::close(report[1]);
    if (devnull >= 0)
        ::close(devnull);
    if (pid < 0) {
        ::close(out[0]);
        ::close(report[0]);
        errorText = wxString::Format("cannot run '%s': fork: %s", program, detail::ErrnoText(forkErr));
        return false;
    }

    int execErr = 0;
    // Blocks until the child's copy of the write end closes: after a successful exec that is
    // end-of-file with nothing read, after a failed one a full errno value.
    const ssize_t got = fdio::ReadSome(report[0], &execErr, sizeof execErr);
    ::close(report[0]);
    std::string captured;
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    ChildEnd end = _collect_until_exit(pid, out[0], timeoutMillis, captured);
    ::close(out[0]);
    int status = end.status;
    output = detail::FromUtf8(captured);

    if (got == static_cast<ssize_t>(sizeof execErr)) {
        errorText = wxString::Format("cannot run '%s': %s", program, detail::ErrnoText(execErr));
        exitCode = 127;
        return false;
    }
    if (!end.reaped) {
        errorText = wxString::Format("cannot get the exit status of '%s': %s", program, detail::ErrnoText(errno));
        return false;
    }
    if (end.timedOut) {
        // Reported as a shell would: 128 plus the signal, so 137 for SIGKILL.
        exitCode = 128 + SIGKILL;
        errorText = wxString::Format("'%s' did not end within %d ms and was killed", program, timeoutMillis);
        return false;
    }
    std::string tail = _output_tail(captured);
    wxString suffix = tail.empty() ? wxString() : ": " + detail::FromUtf8(tail);
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        exitCode = 128 + sig;
        errorText = wxString::Format("'%s' was killed by signal %d (%s)%s", program, sig, strsignal(sig), suffix);
        return false;
    }
    // -1 when the status shows neither a normal exit nor a signal.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode != 0) {
        errorText = wxString::Format("'%s' exited with code %d%s", program, exitCode, suffix);
        return false;
    }
    return true;
}

}  // namespace QxaCore
