// The pipes on which the daemon tells its launcher how the start went.
#include "daemon.h"

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <wx/log.h>

#include <fdio/fdio.h>

namespace {

// The launcher shows at most this much of what the daemon wrote.
const size_t kMaxText = 64 * 1024;
// After a failed start, how long the launcher still collects the reason.
const int kFailureTextGraceMillis = 2000;

// Sets the descriptor to -1 after closing it, so a later call closes nothing; the destructor can
// then close ends that Await or the worker already closed.
void _close(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Uses the steady clock, so changes to the wall clock do not move the deadlines in Await.
int64_t _now_millis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads what is there; false at end of file or on an error.
bool _read_some(int fd, std::string& into, size_t cap)
{
    char buf[4096];
    ssize_t n;
    // Retries a read that a signal interrupted instead of taking it for an error.
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // A return of 0 is end of file, so the result is false; EAGAIN on a non-blocking end means the
    // pipe is empty but still open, so the result is true; any other error is false.
    if (n <= 0)
        return n < 0 && errno == EAGAIN;
    // Bytes past `cap` are read and dropped, so the daemon can keep writing while `into` stays at
    // most 64 KiB.
    if (into.size() < cap)
        into.append(buf, std::min(static_cast<size_t>(n), cap - into.size()));
    return true;
}

}  // namespace

CLaunchChannel::~CLaunchChannel()
{
    CloseLauncherEnds();
    CloseDaemonEnds();
}

bool CLaunchChannel::Open(wxString& error)
{
    int report[2], text[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = wxSysErrorMsgStr(errno);
        return false;
    }
    if (pipe2(text, O_CLOEXEC) != 0) {
        error = wxSysErrorMsgStr(errno);
        // The first pipe is closed when the second fails, so a failed Open leaves no descriptor
        // open and the members unchanged.
        close(report[0]);
        close(report[1]);
        return false;
    }
    m_reportRead = report[0];
    m_reportWrite = report[1];
    m_textRead = text[0];
    m_textWrite = text[1];
    // Only the launcher's read ends are made non-blocking, so _read_some returns on an empty pipe;
    // the daemon's writes still block.
    fcntl(m_reportRead, F_SETFL, O_NONBLOCK);
    fcntl(m_textRead, F_SETFL, O_NONBLOCK);
    return true;
}

LaunchReport CLaunchChannel::Await(int timeoutSeconds, std::string& text)
{
    LaunchReport report = {false, false, false};
    // The launcher must drop its copies of the write ends first; otherwise the pipes would never
    // reach end of file and only the deadline would end the wait.
    CloseDaemonEnds();
    int64_t deadline = _now_millis() + static_cast<int64_t>(timeoutSeconds) * 1000;
    bool reportOpen = true;
    bool textOpen = true;
    while (reportOpen && !report.workerStarted) {
        int64_t left = deadline - _now_millis();
        if (left <= 0) {
            report.timedOut = true;
            break;
        }
        pollfd fds[2] = {{m_reportRead, POLLIN, 0}, {textOpen ? m_textRead : -1, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            break;
        // An interrupted poll or a poll that timed out goes back to the deadline check, which sets
        // timedOut once no time is left.
        if (n <= 0)
            continue;
        if (fds[1].revents)
            textOpen = _read_some(m_textRead, text, kMaxText);
        if (fds[0].revents) {
            std::string bytes;
            reportOpen = _read_some(m_reportRead, bytes, kMaxText);
            // Each byte is one report code; a flag stays set once its code has been seen, in any
            // order.
            for (char c : bytes) {
                report.pidFileTaken |= c == kPidFileTaken;
                report.workerStarted |= c == kWorkerStarted;
            }
        }
    }
    // What was written before the answer is read too; after a failure the
    // reason may still be on its way.
    int64_t textDeadline =
        report.workerStarted || report.timedOut ? _now_millis() : _now_millis() + kFailureTextGraceMillis;
    while (textOpen) {
        pollfd fd = {m_textRead, POLLIN, 0};
        int64_t left = textDeadline - _now_millis();
        int n = poll(&fd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        textOpen = _read_some(m_textRead, text, kMaxText);
    }
    CloseLauncherEnds();
    return report;
}

// Sends one byte; once the write end is closed, it does nothing.
void CLaunchChannel::Report(char what)
{
    if (m_reportWrite >= 0)
        fdio::WriteAll(m_reportWrite, &what, 1);
}

void CLaunchChannel::Tell(const wxString& line)
{
    if (m_textWrite < 0)
        return;
    std::string bytes = (line + "\n").utf8_string();
    fdio::WriteAll(m_textWrite, bytes.data(), bytes.size());
}

bool CLaunchChannel::LauncherListens() const
{
    if (m_reportWrite < 0)
        return false;
    pollfd fd = {m_reportWrite, 0, 0};
    // With no events asked, poll reports only error conditions on the write end; a result of 0
    // means none is pending, which is taken to mean the launcher's read end is still open.
    return poll(&fd, 1, 0) == 0;
}

void CLaunchChannel::CloseDaemonEnds()
{
    _close(m_reportWrite);
    _close(m_textWrite);
}

void CLaunchChannel::CloseLauncherEnds()
{
    _close(m_reportRead);
    _close(m_textRead);
}

void CLaunchChannel::HandToWorker()
{
    if (m_textWrite < 0)
        return;
    // Points the process's standard error at the text pipe, so what the worker writes there
    // reaches the launcher until StartedInWorker moves it.
    dup2(m_textWrite, STDERR_FILENO);
    _close(m_textWrite);
}

void CLaunchChannel::StartedInWorker(int stderrTarget)
{
    if (m_reportWrite < 0)
        return;
    Report(kWorkerStarted);
    // Closing the report end is what ends the launcher's wait once the last write end is gone.
    _close(m_reportWrite);
    if (stderrTarget >= 0) {
        dup2(stderrTarget, STDERR_FILENO);
        return;
    }
    // With no target, standard error goes to /dev/null; if that cannot be opened, it stays on the
    // text pipe.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, STDERR_FILENO);
        close(devnull);
    }
}
