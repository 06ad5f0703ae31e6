// Decisions of the background supervisor, as plain functions of their inputs:
// the ring of recent worker starts, the restart delay, and what a worker's raw
// wait status means. The supervisor loop (supervisor.cpp) only does the system
// calls around them.
#ifndef QXA_APPS_QXA_SUPERVISOR_LOGIC_H
#define QXA_APPS_QXA_SUPERVISOR_LOGIC_H

#include <cstdint>
#include <string>
#include <vector>

#include <wx/log.h>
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
    bool refused;      // restart limit reached: the supervisor gives up
    int recentStarts;  // starts inside the window before this one
    int delayMillis;   // wait this long before forking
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

// What to do after a worker ended with the raw wait status `status`, after
// `stopRequests` stop signals during its run. Once a stop was asked for, a
// worker killed by any signal ends the supervisor with 0 instead of being
// restarted; after a second one, every end of the worker ends the supervisor.
WorkerVerdict JudgeWorkerEnd(int status, int stopRequests = 0);

enum class ReportLevel { Error, Verbose };

struct WorkerEndReport {
    ReportLevel level;
    wxString text;
};

// The log line for a worker's raw wait status: an error, with the exit code
// or the signal's name, for a worker that failed (exit code other than 0 or
// 3) or was killed by a signal; informational otherwise.
WorkerEndReport DescribeWorkerEnd(int status);

// How the supervisor answers a signal sent to it.
enum class SupervisorSignal {
    Stop,          // SIGTERM, SIGINT, SIGQUIT: forward a stop to the worker
    LogAndIgnore,  // SIGHUP, SIGUSR1, SIGUSR2: noted in the log, nothing else
    Ignore,        // anything else it waits for (SIGCHLD, SIGPIPE)
};

SupervisorSignal ClassifySupervisorSignal(int sig);

// Seconds the supervisor gives a worker to honour a forwarded stop.
constexpr int kDefaultStopTimeoutSeconds = 30;
// Seconds the launcher waits for the agent to report its start.
constexpr int kDefaultStartTimeoutSeconds = 30;

// A configured timeout in seconds: values from 1 to a day are taken, anything
// else (absent, zero, negative, absurd) gives `fallback`.
int TimeoutSecondsOrDefault(long configured, int fallback);

// The supervisor's progress on stopping its worker.
struct StopState {
    int requests = 0;            // stop signals taken (SIGTERM, SIGINT, SIGQUIT)
    int64_t deadlineMillis = 0;  // monotonic time by which the worker must end
    bool workerKilled = false;   // SIGKILL already sent
};

enum class StopAction { Wait, KillWorker };
enum class KillReason { None, StopTimeout, SecondStop };

struct StopStep {
    StopAction action;
    int64_t waitMillis;  // for Wait: how long at most; -1 = until something happens
    KillReason reason;   // for KillWorker
};

// Notes a stop request taken at `nowMillis`; the first one starts the stop
// timeout.
void NoteStopRequest(StopState& state, int64_t nowMillis, int timeoutSeconds);
// What the supervisor does next while its worker runs.
StopStep DecideStopStep(const StopState& state, int64_t nowMillis);

// What the launcher learnt from the daemon before it returns.
struct LaunchReport {
    bool pidFileTaken;   // the supervisor holds the pid file
    bool workerStarted;  // the first worker loaded the module and ran init
    bool timedOut;       // the wait ended by time, not by an answer or silence
};

struct LaunchVerdict {
    int status;     // the launcher's exit status
    wxString note;  // for standard error; empty when there is nothing to add
};

// The launcher's exit status and closing note; `logFile` is where the
// details are.
LaunchVerdict JudgeLaunch(const LaunchReport& report, int timeoutSeconds, const wxString& logFile);

// Of the descriptors `open`, those a daemon closes: every one above standard
// error that is not in `keep`.
std::vector<int> DescriptorsToClose(const std::vector<int>& open, const std::vector<int>& keep);

// A worker's output lines longer than this are logged in pieces.
constexpr size_t kMaxOutputLine = 16 * 1024;

// The complete lines of a worker's output once `data` is appended to
// `partial`: each line ended by a newline (without it), and pieces of
// `maxLine` bytes of a line that runs on; the rest stays in `partial`.
std::vector<std::string> TakeOutputLines(std::string& partial, const char* data, size_t size,
                                         size_t maxLine = kMaxOutputLine);

// The level of an output line. A leading "<N>" with N from 0 to 7 (the
// journal's priority prefix) gives N's level and is removed: 0 to 3 error,
// 4 warning, 5 message, 6 info, 7 debug. Otherwise `fallback`.
wxLogLevel OutputLineLevel(std::string& line, wxLogLevel fallback);

#endif
