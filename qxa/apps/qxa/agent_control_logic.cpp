/*
 * Turns an AgentProbe into reports and stop plans without touching the system. JudgeStatus and
 * PlanStop both branch first on the lock state, then on whether the pid file exists and whether
 * its pid has the lock file open, and they share the not-running and cannot-tell texts.
 * JudgeStopEnd gives the outcome once a signal-and-wait or a plain wait is over.
 */
#include "agent_control.h"

namespace {

std::string _not_running(const AgentProbe& probe, const std::string& name, const std::string& pidFile)
{
    std::string text = name + " is not running";
    if (probe.pidFileExists)
        text += " (stale pid file " + pidFile + ")";
    return text;
}

std::string _cannot_tell(const AgentProbe& probe, const std::string& name)
{
    return "Cannot tell whether " + name + " is running: " + probe.lockError;
}

}  // namespace

ControlReport JudgeStatus(const AgentProbe& probe, const std::string& name, const std::string& pidFile)
{
    switch (probe.lock) {
    case LockState::Missing:
    // A missing or free lock means no agent runs; the pid file only adds a stale note.
    case LockState::Free: return {kStatusNotRunning, _not_running(probe, name, pidFile), false};
    case LockState::Unreadable: return {kStatusUnknown, _cannot_tell(probe, name), true};
    case LockState::Held: break;
    }
    // The lock is held but the pid file is gone, so the agent is counted as running while it
    // stops.
    if (!probe.pidFileExists)
        return {kStatusRunning, name + " is stopping (" + pidFile + " is already removed)", false};
    if (probe.pid <= 0 || !probe.pidHoldsLock)
        return {kStatusRunning,
                name + " is running, but " + pidFile + " does not name its supervisor (" +
                    (probe.pid > 0 ? "pid " + std::to_string(probe.pid) : std::string("no pid")) + ")",
                false};
    std::string text = name + " is running (pid " + std::to_string(probe.pid);
    if (!probe.since.empty())
        text += ", since " + probe.since;
    return {kStatusRunning, text + ")", false};
}

StopPlan PlanStop(const AgentProbe& probe, const std::string& name, const std::string& pidFile)
{
    switch (probe.lock) {
    case LockState::Missing:
    // Stopping an agent that does not run succeeds with kStopDone.
    case LockState::Free: return {ControlStop::Nothing, 0, {kStopDone, _not_running(probe, name, pidFile), false}};
    case LockState::Unreadable:
        return {ControlStop::Refuse,
                0,
                {probe.permissionDenied ? kStopNotAllowed : kStopFailed, _cannot_tell(probe, name), true}};
    case LockState::Held: break;
    }
    if (!probe.pidFileExists)
        return {ControlStop::Wait, 0, {}};
    if (probe.pid <= 0 || !probe.pidHoldsLock)
        return {ControlStop::Refuse,
                0,
                {kStopFailed, name + " is running, but " + pidFile + " does not name its supervisor; not stopping it",
                 true}};
    // The report stays empty; JudgeStopEnd gives the outcome after the wait.
    return {ControlStop::Signal, probe.pid, {}};
}

ControlReport JudgeStopEnd(bool stopped, pid_t pid, int waitedSeconds, const std::string& name)
{
    // For example, name "qxa" and pid 1234 give "qxa (pid 1234) stopped".
    std::string who = pid > 0 ? name + " (pid " + std::to_string(pid) + ")" : name;
    if (stopped)
        return {kStopDone, who + " stopped", false};
    return {kStopFailed, who + " has not stopped after " + std::to_string(waitedSeconds) + " seconds", true};
}
