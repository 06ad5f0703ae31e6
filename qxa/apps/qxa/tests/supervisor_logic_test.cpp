/*
 * Tests the supervisor's pure decision functions with made-up clock values and wait statuses, so
 * no worker process is ever started. The areas covered are restart pacing, the verdict on how a
 * worker ended, signal classes, timeout bounds, the steps from a stop request to a kill, the
 * launcher's exit status and which descriptors get closed. A StartRing carries state from one
 * DecideNextStart call to the next, and a StopState carries state from NoteStopRequest to
 * DecideStopStep. Wait statuses are built with W_EXITCODE, W_STOPCODE and WCOREFLAG.
 */
#include <csignal>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "supervisor_logic.h"

namespace {

// A fixed start time in seconds, so the results never depend on the real clock.
constexpr int64_t kEpoch = 1700000000;

// Runs supervisor cycles against a clock: each worker lives `lifetimes[i]`
// seconds after its delay; returns the delays in seconds until the supervisor
// refuses a start (then -1 is appended).
std::vector<int> _delays_for_lifetimes(const std::vector<int64_t>& lifetimes)
{
    StartRing ring;
    int64_t now = kEpoch;
    std::vector<int> delays;
    for (int64_t life : lifetimes) {
        StartDecision d = DecideNextStart(ring, now);
        if (d.refused) {
            delays.push_back(-1);
            break;
        }
        // The clock here moves in whole seconds, so a delay with a millisecond remainder would be
        // lost in the division below.
        EXPECT_EQ(d.delayMillis % 1000, 0);
        delays.push_back(d.delayMillis / 1000);
        // The next start is judged at the moment this worker dies.
        now += d.delayMillis / 1000 + life;
    }
    return delays;
}

TEST(StartRing, QuickDeathsDoubleTheDelayUntilTheNinthStartIsRefused)
{
    // Eight starts with delays 0 to 64 and lifetimes of 1 s take only 127 + 8 = 135 s. That keeps
    // all eight inside the counting window, so the ninth start is refused.
    std::vector<int64_t> oneSecondWorkers(10, 1);
    EXPECT_EQ(_delays_for_lifetimes(oneSecondWorkers), (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64, -1}));
}

TEST(StartRing, TheRefusalReportsEightStartsAndRecordsNothing)
{
    StartRing ring;
    // The test expects kStartRingSize to be eight starts, all recent at kEpoch+10.
    for (int i = 0; i < kStartRingSize; ++i)
        ASSERT_FALSE(DecideNextStart(ring, kEpoch + i).refused);
    // A copy is kept so the test can show that a refused start leaves the ring unchanged.
    StartRing before = ring;
    StartDecision d = DecideNextStart(ring, kEpoch + 10);
    EXPECT_TRUE(d.refused);
    EXPECT_EQ(d.recentStarts, 8);
    EXPECT_EQ(ring.index, before.index);
    EXPECT_EQ(ring.times[0], before.times[0]);
}

TEST(StartRing, AWorkerThatOutlivedTheWindowNoLongerCounts)
{
    // Seven quick deaths, then a worker that runs 513 s: the next start is
    // neither delayed nor refused, and the count starts over.
    std::vector<int64_t> lifetimes(7, 1);
    // By the ninth call, even the eighth start is at least 513 s old, which is outside the 512 s
    // window shown in the next test. The count therefore drops to zero: the ninth delay is 0 and
    // the tenth is 1.
    lifetimes.push_back(513);
    lifetimes.push_back(1);
    lifetimes.push_back(1);
    std::vector<int> delays = _delays_for_lifetimes(lifetimes);
    ASSERT_EQ(delays.size(), 10u);
    EXPECT_EQ(delays[8], 0);
    EXPECT_EQ(delays[9], 1);
}

// A start counts while now minus start is below 512. At exactly 512 it no longer counts, and slots
// never written are not counted at all.
TEST(StartRing, CountUsesAStrictWindowEdgeAndIgnoresEmptyEntries)
{
    struct Case {
        std::vector<int64_t> starts;
        int64_t now;
        int expected;
    };
    const Case cases[] = {
        {{}, kEpoch, 0},
        {{kEpoch}, kEpoch, 1},
        {{kEpoch}, kEpoch + 511, 1},
        {{kEpoch}, kEpoch + 512, 0},
        {{kEpoch - 600, kEpoch - 100, kEpoch - 1}, kEpoch, 2},
        // A clock that went back still counts every start as recent.
        {{kEpoch + 100}, kEpoch, 1},
    };
    for (const Case& c : cases) {
        StartRing ring;
        for (int64_t t : c.starts)
            RecordStart(ring, t);
        EXPECT_EQ(CountRecentStarts(ring, c.now), c.expected) << "now=" << c.now;
    }
}

TEST(StartRing, RecordingWrapsAroundAndOverwritesTheOldest)
{
    StartRing ring;
    // Ten records go into eight slots. Slots 0 and 1 are overwritten with kEpoch+8 and kEpoch+9,
    // and the index stops at slot 2, which still holds the oldest start, kEpoch+2.
    for (int i = 0; i < kStartRingSize + 2; ++i)
        RecordStart(ring, kEpoch + i);
    EXPECT_EQ(ring.index, 2);
    EXPECT_EQ(ring.times[0], kEpoch + 8);
    EXPECT_EQ(ring.times[1], kEpoch + 9);
    EXPECT_EQ(ring.times[2], kEpoch + 2);
    // Clearing empties every slot and rewinds the index, so nothing counts afterwards.
    ClearStartRing(ring);
    EXPECT_EQ(CountRecentStarts(ring, kEpoch), 0);
    EXPECT_EQ(ring.index, 0);
}

// One raw wait status with its expected verdict, exit status and report. The exit status is only
// checked when the verdict ends the supervisor.
struct StatusCase {
    const char* what;
    int status;
    WorkerAction action;
    int supervisorStatus;
    ReportLevel level;
    const char* text;
};

TEST(WorkerEnd, EachKindOfWaitStatusGetsItsVerdictAndReport)
{
    // Or-ing WCOREFLAG into a signal number marks a core dump. For example, SIGTERM | core is 15 |
    // 128, which gives the 143 in the expected text.
    const int core = WCOREFLAG;
    // An exit code sits in the high byte, so exit 3 is 768. By these cases, exit 0 ends the
    // supervisor quietly and exit 3 stops the driver and then restarts. Any other exit code ends
    // the supervisor with that code. SIGTERM ends it with 0, and every other signal restarts the
    // worker. Only SIGSEGV, SIGABRT, SIGILL and SIGTRAP are worded "crashed".
    const StatusCase cases[] = {
        {"exit 0", W_EXITCODE(0, 0), WorkerAction::EndSupervisor, 0, ReportLevel::Verbose,
         "Child process exited with status 0 (exit 0)"},
        {"exit 3", W_EXITCODE(3, 0), WorkerAction::StopDriverThenRestart, 0, ReportLevel::Verbose,
         "Child process exited with status 768 (exit 3)"},
        {"exit 42", W_EXITCODE(42, 0), WorkerAction::EndSupervisor, 42, ReportLevel::Error,
         "Child process exited with status 10752 (exit 42)"},
        {"exit 255", W_EXITCODE(255, 0), WorkerAction::EndSupervisor, 255, ReportLevel::Error,
         "Child process exited with status 65280 (exit 255)"},
        {"SIGTERM", W_EXITCODE(0, SIGTERM), WorkerAction::EndSupervisor, 0, ReportLevel::Error,
         "Child process exited with status 15 (signal 15: Terminated)"},
        {"SIGTERM, core", SIGTERM | core, WorkerAction::EndSupervisor, 0, ReportLevel::Error,
         "Child process exited with status 143 (signal 15: Terminated)"},
        {"SIGSEGV", SIGSEGV, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process crashed with status 11 (signal 11: Segmentation fault)"},
        {"SIGSEGV, core", SIGSEGV | core, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process crashed with status 139 (signal 11: Segmentation fault)"},
        {"SIGABRT", SIGABRT, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process crashed with status 6 (signal 6: Aborted)"},
        {"SIGILL", SIGILL, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process crashed with status 4 (signal 4: Illegal instruction)"},
        {"SIGTRAP", SIGTRAP, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process crashed with status 5 (signal 5: Trace/breakpoint trap)"},
        {"SIGKILL", SIGKILL, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process exited with status 9 (signal 9: Killed)"},
        {"SIGINT", SIGINT, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process exited with status 2 (signal 2: Interrupt)"},
        {"no such signal", 100, WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process exited with status 100 (signal 100: Unknown Signal)"},
        {"stopped", W_STOPCODE(SIGSTOP), WorkerAction::Restart, 0, ReportLevel::Error,
         "Child process exited with status 4991"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerVerdict v = JudgeWorkerEnd(c.status);
        EXPECT_EQ(v.action, c.action);
        // The status means nothing when the supervisor goes on.
        if (c.action == WorkerAction::EndSupervisor) {
            EXPECT_EQ(v.supervisorStatus, c.supervisorStatus);
        }
        WorkerEndReport r = DescribeWorkerEnd(c.status);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.text.ToStdString(), c.text);
    }
}

// After a stop request, any signal ends the supervisor with 0. Exit 3 still restarts once but ends
// with 3 after a second stop, and any other code ends with that code.
TEST(WorkerEnd, StopRequestsDuringTheRunChangeTheVerdict)
{
    struct Case {
        const char* what;
        int status;
        int stopRequests;
        WorkerAction action;
        int supervisorStatus;
    };
    const Case cases[] = {
        {"SIGKILL, no stop", SIGKILL, 0, WorkerAction::Restart, 0},
        {"SIGKILL after a stop", SIGKILL, 1, WorkerAction::EndSupervisor, 0},
        {"SIGSEGV after a stop", SIGSEGV, 1, WorkerAction::EndSupervisor, 0},
        {"SIGTERM after a stop", SIGTERM, 1, WorkerAction::EndSupervisor, 0},
        {"exit 3 after a stop", W_EXITCODE(3, 0), 1, WorkerAction::StopDriverThenRestart, 0},
        {"exit 3 after a second stop", W_EXITCODE(3, 0), 2, WorkerAction::EndSupervisor, 3},
        {"exit 7 after a stop", W_EXITCODE(7, 0), 1, WorkerAction::EndSupervisor, 7},
        {"SIGKILL after a second stop", SIGKILL, 2, WorkerAction::EndSupervisor, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerVerdict v = JudgeWorkerEnd(c.status, c.stopRequests);
        EXPECT_EQ(v.action, c.action);
        EXPECT_EQ(v.supervisorStatus, c.supervisorStatus);
    }
}

TEST(SupervisorSignals, StopLogOrIgnore)
{
    struct Case {
        int sig;
        SupervisorSignal expected;
    };
    const Case cases[] = {
        {SIGTERM, SupervisorSignal::Stop},         {SIGINT, SupervisorSignal::Stop},
        {SIGQUIT, SupervisorSignal::Stop},         {SIGHUP, SupervisorSignal::LogAndIgnore},
        {SIGUSR1, SupervisorSignal::LogAndIgnore}, {SIGUSR2, SupervisorSignal::LogAndIgnore},
        {SIGCHLD, SupervisorSignal::Ignore},       {SIGPIPE, SupervisorSignal::Ignore},
    };
    // A stop ends the supervisor, while hang-up and the user signals are only logged.
    for (const Case& c : cases)
        EXPECT_EQ(ClassifySupervisorSignal(c.sig), c.expected) << c.sig;
}

TEST(SupervisorTimeouts, ConfiguredValuesOutsideOneSecondToADayTakeTheDefault)
{
    struct Case {
        long configured;
        int expected;
    };
    // The range 1 to 86400 is inclusive, and anything outside it gives the default passed in. Zero
    // and negative values take the default too.
    const Case cases[] = {{0, 30}, {-5, 30}, {1, 1}, {45, 45}, {86400, 86400}, {86401, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(TimeoutSecondsOrDefault(c.configured, 30), c.expected) << c.configured;
}

TEST(StopSteps, AStopIsGivenItsTimeoutThenTheWorkerIsKilled)
{
    // At each step the new stop requests are noted first, then the next action is asked for at the
    // same `now`.
    struct Step {
        int64_t now;
        int newRequests;  // stop requests taken at `now`
        StopAction action;
        int64_t waitMillis;
        KillReason reason;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // A stop at 1000 with a 5 s timeout sets the deadline at 6000. The wait shrinks to 2000 at
    // 4000 and to 1 at 5999, and the kill comes at 6000. A wait of -1 means wait with no limit.
    const Case cases[] = {
        {"no stop: wait for ever", {{1000, 0, StopAction::Wait, -1, KillReason::None}}},
        {"one stop, honoured in time",
         {{1000, 1, StopAction::Wait, 5000, KillReason::None}, {4000, 0, StopAction::Wait, 2000, KillReason::None}}},
        {"one stop, timed out",
         {{1000, 1, StopAction::Wait, 5000, KillReason::None},
          {6000, 0, StopAction::KillWorker, 0, KillReason::StopTimeout}}},
        {"a second stop kills at once",
         {{1000, 1, StopAction::Wait, 5000, KillReason::None},
          {2000, 1, StopAction::KillWorker, 0, KillReason::SecondStop}}},
        {"the deadline is the first stop plus the timeout",
         {{1000, 1, StopAction::Wait, 5000, KillReason::None},
          {5999, 0, StopAction::Wait, 1, KillReason::None},
          {6000, 0, StopAction::KillWorker, 0, KillReason::StopTimeout}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopState state;
        for (const Step& s : c.steps) {
            for (int i = 0; i < s.newRequests; ++i)
                NoteStopRequest(state, s.now, 5);
            StopStep step = DecideStopStep(state, s.now);
            EXPECT_EQ(step.action, s.action) << s.now;
            EXPECT_EQ(step.waitMillis, s.waitMillis) << s.now;
            EXPECT_EQ(step.reason, s.reason) << s.now;
        }
    }
}

// Once the worker is killed, neither a second stop nor a passed deadline asks for another kill.
TEST(StopSteps, AfterTheKillOnlyTheWorkersEndIsAwaited)
{
    StopState state;
    NoteStopRequest(state, 0, 1);
    NoteStopRequest(state, 0, 1);
    // Set directly, as the caller would after killing the worker.
    state.workerKilled = true;
    StopStep step = DecideStopStep(state, 10000);
    EXPECT_EQ(step.action, StopAction::Wait);
    EXPECT_EQ(step.waitMillis, -1);
}

// Status 0 means started or still starting in the background; every other combination gives 1. The
// second and third arguments show up in the note as the seconds waited and the reference at the
// end.
TEST(Launch, TheLauncherStatusFollowsWhatTheDaemonReported)
{
    struct Case {
        LaunchReport report;
        int status;
        const char* note;
    };
    const Case cases[] = {
        {{true, true, false}, 0, ""},
        {{true, false, true}, 0, "The agent is still starting after 30 seconds and goes on in the background; see L"},
        {{true, false, false}, 1, "The agent did not start: its worker ended during start-up; see L"},
        {{false, false, true}, 1, "The agent did not start: no word from its supervisor within 30 seconds; see L"},
        {{false, false, false}, 1, "The agent did not start: its supervisor ended before it took the pid file; see L"},
    };
    for (const Case& c : cases) {
        LaunchVerdict v = JudgeLaunch(c.report, 30, "L");
        EXPECT_EQ(v.status, c.status) << c.note;
        EXPECT_EQ(v.note.ToStdString(), c.note);
    }
}

// Open descriptors above 2 that are not kept are returned in their given order. A kept value that
// is not open, such as -1, changes nothing.
TEST(Descriptors, EverythingAboveStandardErrorExceptTheKeptOnes)
{
    struct Case {
        std::vector<int> open;
        std::vector<int> keep;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {{0, 1, 2}, {}, {}},
        {{0, 1, 2, 3, 7, 250}, {}, {3, 7, 250}},
        {{0, 1, 2, 3, 4, 5, 9}, {4, 9}, {3, 5}},
        {{1, 5}, {5, -1}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescriptorsToClose(c.open, c.keep), c.closed);
}

}  // namespace
