#include "supervisor_logic.h"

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
        if (t > now - kRestartWindowSeconds)
            ++count;
    }
    return count;
}

bool RestartLimitReached(int recentStarts)
{
    return recentStarts > kStartRingSize - 1;
}

int RestartDelayMillis(int recentStarts)
{
    if (recentStarts < 1)
        return 0;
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
    if (RestartLimitReached(count))
        return {true, count, 0};
    RecordStart(ring, now);
    return {false, count, RestartDelayMillis(count)};
}

namespace {

// The raw status layout of wait(): the low byte holds the terminating signal
// (with 0x80 as the core-dump bit), the second byte the exit code.
int _lowByte(int status)
{
    return status & 0xff;
}

int _secondByte(int status)
{
    return (status >> 8) & 0xff;
}

bool _isCrashSignal(int sig)
{
    return sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV;
}

}  // namespace

WorkerVerdict JudgeWorkerEnd(int status)
{
    if (_lowByte(status) == 0) {
        int code = _secondByte(status);
        if (code == kStopDriverExitCode)
            return {WorkerAction::StopDriverThenRestart, 0};
        return {WorkerAction::EndSupervisor, code};
    }
    if ((status & ~0x80) == SIGTERM)
        return {WorkerAction::EndSupervisor, 0};
    return {WorkerAction::Restart, 0};
}

WorkerEndReport DescribeWorkerEnd(int status)
{
    if (_lowByte(status) == 0) {
        return {ReportLevel::Verbose,
                wxString::Format("Child process exited with status %d (exit %d)", status,
                                 _secondByte(status))};
    }
    if (_secondByte(status) == 0) {
        int sig = status & 0x7f;
        const char* name = sigdescr_np(sig);
        wxString text = wxString::Format("with status %d (signal %d: %s)", status, sig,
                                         name ? name : "Unknown Signal");
        if (_isCrashSignal(sig))
            return {ReportLevel::Error, "Child process crashed " + text};
        return {ReportLevel::Verbose, "Child process exited " + text};
    }
    return {ReportLevel::Verbose, wxString::Format("Child process exited with status %d", status)};
}
