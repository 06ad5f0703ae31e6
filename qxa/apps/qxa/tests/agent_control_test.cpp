/*
 * Checks the control rules of the agent against probes built by hand. For each combination of lock
 * state, pid file and pid, JudgeStatus must give the status number and text in the table, and
 * PlanStop must give the matching stop action. JudgeStopEnd must word the end of a stop, with or
 * without a pid. The probes carry a fixed start time and lock error, so the expected texts can be
 * compared whole.
 */
#include <gtest/gtest.h>

#include "agent_control.h"

namespace {

// permissionDenied is set only for an Unreadable lock, so only that row should give the "Cannot
// tell" text built from lockError.
AgentProbe _probe(LockState lock, bool pidFileExists, pid_t pid, bool holds)
{
    AgentProbe probe;
    probe.lock = lock;
    probe.pidFileExists = pidFileExists;
    probe.pid = pid;
    probe.pidHoldsLock = holds;
    probe.since = "2026-12-18 01:02:03";
    probe.lockError = "/r/a.pid.lock: Permission denied";
    probe.permissionDenied = lock == LockState::Unreadable;
    return probe;
}

TEST(AgentControlRules, StatusAndStopOfEveryState)
{
    struct Case {
        AgentProbe probe;
        int status;
        std::string statusText;
        ControlStop stop;
        // PlanStop answers with a report of its own only when it does nothing or refuses; for
        // Signal and Wait this value is not checked.
        int stopStatus;  // for Nothing and Refuse
    } cases[] = {
        {_probe(LockState::Missing, false, 0, false), 3, "a is not running", ControlStop::Nothing, 0},
        {_probe(LockState::Free, true, 42, false), 3, "a is not running (stale pid file /r/a.pid)",
         ControlStop::Nothing, 0},
        {_probe(LockState::Missing, true, 42, false), 3, "a is not running (stale pid file /r/a.pid)",
         ControlStop::Nothing, 0},
        {_probe(LockState::Held, true, 42, true), 0, "a is running (pid 42, since 2026-12-18 01:02:03)",
         ControlStop::Signal, 0},
        {_probe(LockState::Held, false, 0, false), 0, "a is stopping (/r/a.pid is already removed)", ControlStop::Wait,
         0},
        {_probe(LockState::Held, true, 42, false), 0,
         "a is running, but /r/a.pid does not name its supervisor (pid 42)", ControlStop::Refuse, 1},
        {_probe(LockState::Held, true, 0, false), 0, "a is running, but /r/a.pid does not name its supervisor (no pid)",
         ControlStop::Refuse, 1},
        {_probe(LockState::Unreadable, true, 42, false), 4,
         "Cannot tell whether a is running: /r/a.pid.lock: Permission denied", ControlStop::Refuse, 4},
    };
    // The same probe feeds both JudgeStatus and PlanStop, and the status text is streamed with
    // each failure so the failing row is named.
    for (const Case& c : cases) {
        ControlReport status = JudgeStatus(c.probe, "a", "/r/a.pid");
        EXPECT_EQ(status.status, c.status) << c.statusText;
        EXPECT_EQ(status.text, c.statusText);
        // The status report goes to standard error exactly when its status is kStatusUnknown.
        EXPECT_EQ(status.toStderr, c.status == kStatusUnknown) << c.statusText;
        StopPlan plan = PlanStop(c.probe, "a", "/r/a.pid");
        EXPECT_EQ(plan.action, c.stop) << c.statusText;
        // A held lock alone is not enough for a signal: the pid must also hold the lock
        // (pidHoldsLock), or the plan carries pid 0.
        EXPECT_EQ(plan.pid, c.stop == ControlStop::Signal ? c.probe.pid : 0)
            << "only a process holding the lock is signalled";
        if (c.stop == ControlStop::Nothing || c.stop == ControlStop::Refuse) {
            EXPECT_EQ(plan.report.status, c.stopStatus) << c.statusText;
        }
    }
}

// The arguments are whether the agent stopped, its pid (0 leaves the pid out of the text), the
// seconds waited and the name. A stop that did not end in time gives kStopFailed and goes to
// standard error.
TEST(AgentControlRules, TheEndOfAStop)
{
    EXPECT_EQ(JudgeStopEnd(true, 42, 35, "a").text, "a (pid 42) stopped");
    EXPECT_EQ(JudgeStopEnd(true, 0, 35, "a").text, "a stopped");
    ControlReport late = JudgeStopEnd(false, 42, 35, "a");
    EXPECT_EQ(late.status, kStopFailed);
    EXPECT_EQ(late.text, "a (pid 42) has not stopped after 35 seconds");
    EXPECT_TRUE(late.toStderr);
}

}  // namespace
