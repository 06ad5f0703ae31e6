// `--status` and `--stop`: whether the background agent of an application
// name runs, and stopping it, from the pid file and its lock (daemon.h). The
// decisions are plain functions of what was found; agent_control.cpp probes
// the system and acts.
#ifndef QXA_APPS_QXA_AGENT_CONTROL_H
#define QXA_APPS_QXA_AGENT_CONTROL_H

#include <cstdint>
#include <string>

#include <sys/types.h>

// Exit statuses of `--status`, as an init script's "status" action gives them.
constexpr int kStatusRunning = 0;
constexpr int kStatusNotRunning = 3;
constexpr int kStatusUnknown = 4;
// Exit statuses of `--stop`, as an init script's "stop" action gives them: a
// stop of an agent that does not run succeeds.
constexpr int kStopDone = 0;
constexpr int kStopFailed = 1;
constexpr int kStopNotAllowed = 4;

// Seconds `--stop` waits beyond the stop timeout, within which the
// supervisor kills a worker that did not stop and ends itself.
constexpr int kStopGraceSeconds = 5;

enum class LockState {
    Missing,     // no lock file: no agent ran since the pid-file folder was made
    Free,        // nobody holds it
    Held,        // a supervisor (or its worker) holds it
    Unreadable,  // cannot be opened or is not a regular file
};

// What the system shows about one application name.
struct AgentProbe {
    LockState lock = LockState::Missing;
    std::string lockError;  // for Unreadable: why
    bool permissionDenied = false;
    pid_t pid = 0;  // from the pid file; 0 when missing or not a number
    bool pidFileExists = false;
    bool pidHoldsLock = false;  // process `pid` has the lock file open
    std::string since;          // when the pid file was written, as local time
};

struct ControlReport {
    int status;
    std::string text;  // one line, without its newline
    bool toStderr;
};

// `--status` of `name` with its pid file `pidFile`.
ControlReport JudgeStatus(const AgentProbe& probe, const std::string& name, const std::string& pidFile);

enum class ControlStop {
    Nothing,  // not running: done
    Signal,   // send SIGTERM to `pid`, then wait for the lock to be free
    Wait,     // stopping already (pid file gone): wait for the lock to be free
    Refuse,   // cannot tell which process to stop, or may not look
};

struct StopPlan {
    ControlStop action;
    pid_t pid;
    ControlReport report;  // for Nothing and Refuse: the outcome
};

StopPlan PlanStop(const AgentProbe& probe, const std::string& name, const std::string& pidFile);

// The outcome of a stop that signalled (`pid` not 0) or waited, once the lock
// was free (`stopped`) or `waitedSeconds` ran out.
ControlReport JudgeStopEnd(bool stopped, pid_t pid, int waitedSeconds, const std::string& name);

// Runs `--status` (stop false) or `--stop` for `name`: writes the report and
// returns the exit status. `stopTimeoutSeconds` is the configured stop timeout.
int RunAgentControl(bool stop, const std::string& name, int stopTimeoutSeconds);

#endif
