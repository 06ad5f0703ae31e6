#include <csignal>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "supervisor_logic.h"

namespace {

constexpr int64_t kEpoch = 1700000000;

// Runs supervisor cycles against a clock: each worker lives `lifetimes[i]`
// seconds after its delay; returns the delays in seconds until the supervisor
// refuses a start (then -1 is appended).
std::vector<int> DelaysForLifetimes(const std::vector<int64_t>& lifetimes)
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
        EXPECT_EQ(d.delayMillis % 1000, 0);
        delays.push_back(d.delayMillis / 1000);
        now += d.delayMillis / 1000 + life;
    }
    return delays;
}

TEST(StartRing, QuickDeathsDoubleTheDelayUntilTheNinthStartIsRefused)
{
    std::vector<int64_t> oneSecondWorkers(10, 1);
    EXPECT_EQ(DelaysForLifetimes(oneSecondWorkers),
              (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64, -1}));
}

TEST(StartRing, TheRefusalReportsEightStartsAndRecordsNothing)
{
    StartRing ring;
    for (int i = 0; i < kStartRingSize; ++i)
        ASSERT_FALSE(DecideNextStart(ring, kEpoch + i).refused);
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
    lifetimes.push_back(513);
    lifetimes.push_back(1);
    lifetimes.push_back(1);
    std::vector<int> delays = DelaysForLifetimes(lifetimes);
    ASSERT_EQ(delays.size(), 10u);
    EXPECT_EQ(delays[8], 0);
    EXPECT_EQ(delays[9], 1);
}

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
    for (int i = 0; i < kStartRingSize + 2; ++i)
        RecordStart(ring, kEpoch + i);
    EXPECT_EQ(ring.index, 2);
    EXPECT_EQ(ring.times[0], kEpoch + 8);
    EXPECT_EQ(ring.times[1], kEpoch + 9);
    EXPECT_EQ(ring.times[2], kEpoch + 2);
    ClearStartRing(ring);
    EXPECT_EQ(CountRecentStarts(ring, kEpoch), 0);
    EXPECT_EQ(ring.index, 0);
}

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
    const int core = WCOREFLAG;
    const StatusCase cases[] = {
        {"exit 0", W_EXITCODE(0, 0), WorkerAction::EndSupervisor, 0, ReportLevel::Verbose,
         "Child process exited with status 0 (exit 0)"},
        {"exit 3", W_EXITCODE(3, 0), WorkerAction::StopDriverThenRestart, 0, ReportLevel::Verbose,
         "Child process exited with status 768 (exit 3)"},
        {"exit 42", W_EXITCODE(42, 0), WorkerAction::EndSupervisor, 42, ReportLevel::Verbose,
         "Child process exited with status 10752 (exit 42)"},
        {"exit 255", W_EXITCODE(255, 0), WorkerAction::EndSupervisor, 255, ReportLevel::Verbose,
         "Child process exited with status 65280 (exit 255)"},
        {"SIGTERM", W_EXITCODE(0, SIGTERM), WorkerAction::EndSupervisor, 0, ReportLevel::Verbose,
         "Child process exited with status 15 (signal 15: Terminated)"},
        {"SIGTERM, core", SIGTERM | core, WorkerAction::EndSupervisor, 0, ReportLevel::Verbose,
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
        {"SIGKILL", SIGKILL, WorkerAction::Restart, 0, ReportLevel::Verbose,
         "Child process exited with status 9 (signal 9: Killed)"},
        {"SIGINT", SIGINT, WorkerAction::Restart, 0, ReportLevel::Verbose,
         "Child process exited with status 2 (signal 2: Interrupt)"},
        {"no such signal", 100, WorkerAction::Restart, 0, ReportLevel::Verbose,
         "Child process exited with status 100 (signal 100: Unknown Signal)"},
        {"stopped", W_STOPCODE(SIGSTOP), WorkerAction::Restart, 0, ReportLevel::Verbose,
         "Child process exited with status 4991"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerVerdict v = JudgeWorkerEnd(c.status);
        EXPECT_EQ(v.action, c.action);
        if (c.action == WorkerAction::EndSupervisor) {
            EXPECT_EQ(v.supervisorStatus, c.supervisorStatus);
        }
        WorkerEndReport r = DescribeWorkerEnd(c.status);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.text.ToStdString(), c.text);
    }
}

}  // namespace
