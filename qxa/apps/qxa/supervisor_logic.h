// Decisions of the background supervisor, as plain functions of their inputs:
// the ring of recent worker starts, the restart delay, and what a worker's raw
// wait status means. The supervisor loop (supervisor.cpp) only does the system
// calls around them.
#ifndef QXA_APPS_QXA_SUPERVISOR_LOGIC_H
#define QXA_APPS_QXA_SUPERVISOR_LOGIC_H

#include <cstdint>

#include <wx/string.h>

// Starts inside this many seconds count towards the restart limit.
constexpr int64_t kRestartWindowSeconds = 512;
// The ring holds the last kStartRingSize starts; a full ring inside the window
// is the restart limit.
constexpr int kStartRingSize = 8;
// A worker ending with this exit code asks for the kernel driver to be stopped.
constexpr int kStopDriverExitCode = 3;

// Times (seconds since the epoch) of the last worker starts; 0 = no start.
struct StartRing {
    int64_t times[kStartRingSize] = {};
    int index = 0;
};

void ClearStartRing(StartRing& ring);
// Number of starts later than now - kRestartWindowSeconds.
int CountRecentStarts(const StartRing& ring, int64_t now);
// True when every ring entry lies inside the window.
bool RestartLimitReached(int recentStarts);
// Milliseconds to wait before the next start: 0 for no recent start, else
// 2^(recentStarts-1) seconds.
int RestartDelayMillis(int recentStarts);
// Writes `now` at the ring's index and advances the index.
void RecordStart(StartRing& ring, int64_t now);

struct StartDecision {
    bool refused;       // restart limit reached: the supervisor gives up
    int recentStarts;   // starts inside the window before this one
    int delayMillis;    // wait this long before forking
};

// One cycle's decision at time `now`; unless refused, the start is recorded
// with `now` (the time before any delay).
StartDecision DecideNextStart(StartRing& ring, int64_t now);

enum class WorkerAction {
    StopDriverThenRestart,  // exit code 3
    EndSupervisor,          // any other exit code, or killed by SIGTERM
    Restart,                // killed by any other signal
};

struct WorkerVerdict {
    WorkerAction action;
    int supervisorStatus;  // for EndSupervisor: the supervisor's result
};

// What to do after a worker ended with the raw wait status `status`.
WorkerVerdict JudgeWorkerEnd(int status);

enum class ReportLevel { Error, Verbose };

struct WorkerEndReport {
    ReportLevel level;
    wxString text;
};

// The log line for a worker's raw wait status.
WorkerEndReport DescribeWorkerEnd(int status);

#endif
