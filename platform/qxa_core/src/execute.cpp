#include "qxa_core/qxa_core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

namespace QxaCore {

namespace {

const size_t kMaxOutput = 1 << 20;

// The program itself when it names a path, else the first match on PATH.
std::string ResolveProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    for (const std::string& dir : detail::SplitList(path ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

// The last non-empty line of the output, shortened, for error texts.
std::string OutputTail(const std::string& out)
{
    size_t end = out.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return std::string();
    size_t start = out.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, end + 1 - start);
    if (line.size() > 200)
        line = line.substr(0, 200) + "...";
    return line;
}

bool ReadAll(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() < kMaxOutput)
            out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
    }
}

}  // namespace

bool Execute(const wxString& program, const wxArrayString& arguments, wxString& output, int& exitCode,
             wxString& errorText)
{
    output.clear();
    errorText.clear();
    exitCode = -1;
    std::string name(program.fn_str());
    if (name.empty()) {
        errorText = "no program given";
        return false;
    }
    std::string path = ResolveProgram(name);
    std::vector<std::string> args{name};
    for (const wxString& a : arguments)
        args.push_back(detail::ToUtf8(a));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2], report[2];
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
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::execv(path.c_str(), argv.data());
        int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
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
    ssize_t got;
    do {
        got = ::read(report[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    std::string captured;
    ReadAll(out[0], captured);
    ::close(out[0]);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    output = detail::FromUtf8(captured);

    if (got == static_cast<ssize_t>(sizeof execErr)) {
        errorText = wxString::Format("cannot run '%s': %s", program, detail::ErrnoText(execErr));
        exitCode = 127;
        return false;
    }
    if (waited < 0) {
        errorText = wxString::Format("cannot get the exit status of '%s': %s", program, detail::ErrnoText(errno));
        return false;
    }
    std::string tail = OutputTail(captured);
    wxString suffix = tail.empty() ? wxString() : ": " + detail::FromUtf8(tail);
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        exitCode = 128 + sig;
        errorText = wxString::Format("'%s' was killed by signal %d (%s)%s", program, sig, strsignal(sig), suffix);
        return false;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode != 0) {
        errorText = wxString::Format("'%s' exited with code %d%s", program, exitCode, suffix);
        return false;
    }
    return true;
}

}  // namespace QxaCore
