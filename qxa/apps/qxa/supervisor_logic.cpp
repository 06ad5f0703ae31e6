/*
 * Holds the supervisor's decisions with no system calls: when to start a worker and how long to
 * wait first, what a worker's wait status means, how to answer signals and stop requests, and how
 * to judge a launch. It also splits worker output into log lines. Restart history is a ring of
 * start times that DecideNextStart counts and updates. A stop is tracked in StopState, which
 * NoteStopRequest fills and DecideStopStep reads on each pass of the wait loop.
 */
#include "supervisor_logic.h"

#include <algorithm>
#include <csignal>
#include <cstring>

void ClearStartRing(StartRing& ring)
{
    ring = StartRing();
}

int CountRecentStarts(const StartRing& ring, int64_t now)
{
    int count = 0;
    for (int64_t t : ring.times) {
        // The comparison is strict, so a start exactly kRestartWindowSeconds old no longer counts.
        if (t > now - kRestartWindowSeconds)
            ++count;
    }
    return count;
}

bool RestartLimitReached(int recentStarts)
{
    // The ring holds kStartRingSize times, so the limit is reached only when every slot is recent.
    return recentStarts > kStartRingSize - 1;
}

int RestartDelayMillis(int recentStarts)
{
    if (recentStarts < 1)
        return 0;
    // The delay doubles with each recent start: 1 gives 1000 ms, and 3 gives 4000 ms.
    return (1 << (recentStarts - 1)) * 1000;
}

void RecordStart(StartRing& ring, int64_t now)
{
    ring.times[ring.index] = now;
    ring.index = (ring.index + 1) % kStartRingSize;
}

StartDecision DecideNextStart(StartRing& ring, int64_t now)
{
    int count = CountRecentStarts(ring, now);
    // A refused start is not recorded, and the count leaves out the start being decided, so a
    // fresh ring gives no delay and a quick second start waits 1000 ms.
    if (RestartLimitReached(count))
        return {true, count, 0};
    RecordStart(ring, now);
    return {false, count, RestartDelayMillis(count)};
}

namespace {

// The raw status layout of wait(): the low byte holds the terminating signal
// (with 0x80 as the core-dump bit), the second byte the exit code.
int _low_byte(int status)
{
    return status & 0xff;
}

int _second_byte(int status)
{
    return (status >> 8) & 0xff;
}

bool _is_crash_signal(int sig)
{
    return sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV;
}

}  // namespace

WorkerVerdict JudgeWorkerEnd(int status, int stopRequests)
{
    if (_low_byte(status) == 0) {
        int code = _second_byte(status);
        // A clean exit with the driver-stop code stops the driver and restarts, unless a stop was
        // asked twice or more; any other exit code ends the supervisor with that code.
        if (code == kStopDriverExitCode && stopRequests < 2)
            return {WorkerAction::StopDriverThenRestart, 0};
        return {WorkerAction::EndSupervisor, code};
    }
    // Masking 0x80 drops the core-dump bit, so a death by SIGTERM ends the supervisor with or
    // without a dump. Any signal death after a stop request ends it too; an unrequested SIGSEGV,
    // for example, restarts.
    if ((status & ~0x80) == SIGTERM || stopRequests > 0)
        return {WorkerAction::EndSupervisor, 0};
    return {WorkerAction::Restart, 0};
}

WorkerEndReport DescribeWorkerEnd(int status)
{
    if (_low_byte(status) == 0) {
        int code = _second_byte(status);
        // Exit 3 is the worker's request for a driver stop and a restart.
        ReportLevel level = code == 0 || code == kStopDriverExitCode ? ReportLevel::Verbose : ReportLevel::Error;
        return {level, wxString::Format("Child process exited with status %d (exit %d)", status, code)};
    }
    // A set low byte with a zero second byte is a death by signal, whose number is the low seven
    // bits.
    if (_second_byte(status) == 0) {
        int sig = status & 0x7f;
        const char* name = sigdescr_np(sig);
        wxString text = wxString::Format("with status %d (signal %d: %s)", status, sig, name ? name : "Unknown Signal");
        if (_is_crash_signal(sig))
            return {ReportLevel::Error, "Child process crashed " + text};
        return {ReportLevel::Error, "Child process exited " + text};
    }
    return {ReportLevel::Error, wxString::Format("Child process exited with status %d", status)};
}

SupervisorSignal ClassifySupervisorSignal(int sig)
{
    switch (sig) {
    case SIGTERM:
    case SIGINT:
    case SIGQUIT: return SupervisorSignal::Stop;
    case SIGHUP:
    case SIGUSR1:
    case SIGUSR2: return SupervisorSignal::LogAndIgnore;
    default: return SupervisorSignal::Ignore;
    }
}

int TimeoutSecondsOrDefault(long configured, int fallback)
{
    // Accepts 1 to 86400 seconds; 0 or 90000 give the fallback.
    if (configured < 1 || configured > 24 * 60 * 60)
        return fallback;
    return static_cast<int>(configured);
}

void NoteStopRequest(StopState& state, int64_t nowMillis, int timeoutSeconds)
{
    // Only the first request sets the deadline; later ones only raise the count, which makes
    // DecideStopStep kill at once.
    if (state.requests++ == 0)
        state.deadlineMillis = nowMillis + static_cast<int64_t>(timeoutSeconds) * 1000;
}

StopStep DecideStopStep(const StopState& state, int64_t nowMillis)
{
    if (state.requests == 0 || state.workerKilled)
        return {StopAction::Wait, -1, KillReason::None};
    if (state.requests > 1)
        return {StopAction::KillWorker, 0, KillReason::SecondStop};
    if (nowMillis >= state.deadlineMillis)
        return {StopAction::KillWorker, 0, KillReason::StopTimeout};
    // A request at 10000 ms with a 30 s timeout sets the deadline to 40000 ms, so at 25000 ms this
    // waits 15000 ms more.
    return {StopAction::Wait, state.deadlineMillis - nowMillis, KillReason::None};
}

LaunchVerdict JudgeLaunch(const LaunchReport& report, int timeoutSeconds, const wxString& logFile)
{
    if (report.workerStarted)
        return {0, wxString()};
    // A taken pid file with a timeout means the worker is still starting, so the launcher ends
    // with 0 and only a note.
    if (report.pidFileTaken && report.timedOut) {
        return {0, wxString::Format("The agent is still starting after %d seconds and goes on in "
                                    "the background; see %s",
                                    timeoutSeconds, logFile)};
    }
    if (report.pidFileTaken)
        return {1, wxString::Format("The agent did not start: its worker ended during start-up; "
                                    "see %s",
                                    logFile)};
    if (report.timedOut)
        return {1, wxString::Format("The agent did not start: no word from its supervisor within "
                                    "%d seconds; see %s",
                                    timeoutSeconds, logFile)};
    return {1, wxString::Format("The agent did not start: its supervisor ended before it took the "
                                "pid file; see %s",
                                logFile)};
}

std::vector<int> DescriptorsToClose(const std::vector<int>& open, const std::vector<int>& keep)
{
    std::vector<int> close;
    for (int fd : open) {
        // Descriptors 0 to 2 are never closed, whatever keep holds.
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end())
            close.push_back(fd);
    }
    return close;
}

std::vector<std::string> TakeOutputLines(std::string& partial, const char* data, size_t size, size_t maxLine)
{
    partial.append(data, size);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = partial.find('\n', start);
        // A line longer than maxLine is cut into maxLine pieces. With maxLine 4, "abcdefg\nxy"
        // gives "abcd" and "efg", and "xy" stays in partial for the next call.
        if (end != std::string::npos && end - start <= maxLine) {
            lines.push_back(partial.substr(start, end - start));
            start = end + 1;
        } else if (partial.size() - start >= maxLine) {
            lines.push_back(partial.substr(start, maxLine));
            start += maxLine;
        } else {
            break;
        }
    }
    partial.erase(0, start);
    return lines;
}

wxLogLevel OutputLineLevel(std::string& line, wxLogLevel fallback)
{
    if (line.size() < 3 || line[0] != '<' || line[1] < '0' || line[1] > '7' || line[2] != '>')
        return fallback;
    static const wxLogLevel levels[] = {wxLOG_Error,   wxLOG_Error,   wxLOG_Error, wxLOG_Error,
                                        wxLOG_Warning, wxLOG_Message, wxLOG_Info,  wxLOG_Debug};
    // A "<N>" prefix with N from 0 to 7 picks the level and is removed, so "<4>disk low" becomes a
    // warning reading "disk low". Any other line keeps the fallback level and stays unchanged.
    wxLogLevel level = levels[line[1] - '0'];
    line.erase(0, 3);
    return level;
}
