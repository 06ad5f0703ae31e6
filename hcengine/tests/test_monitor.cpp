// Monitor threads and fail-open mode against the process-wide engine.
#include "hc_test_support.h"

#include <thread>

namespace {

// The verdict the next check returns; _check swaps it back to false, so setting it true makes
// exactly one check healthy.
std::atomic<bool> _verdict{false};
// Counts checks entered; it rises before the gate wait, so a check held at the gate is already
// counted.
std::atomic<int> _checks{0};
// Counts checks that returned; compared with _checks it tells a check held at the gate from a
// finished one.
std::atomic<int> _finished{0};
// When set, each check blocks on this gate after counting itself, which lets a test keep the
// monitor inside a check.
Gate* _check_gate = nullptr;

// The check function every monitor here runs; it reads only these globals, so tests steer it
// through them.
bool _check()
{
    _checks.fetch_add(1);
    if (_check_gate != nullptr)
        _check_gate->Wait();
    _finished.fetch_add(1);
    // One verdict per wake-up: a repeated wake-up sees a failed check, which
    // changes nothing.
    return _verdict.exchange(false);
}

class MonitorTest : public HcTest {
protected:
    void SetUp() override
    {
        HcTest::SetUp();
        _verdict = false;
        _checks = 0;
        _finished = 0;
        _check_gate = nullptr;
        // The threshold is static and shared by every monitor; tests change it, and the rest
        // assume three failures turn fail-open on.
        HCMonitorThread::TriggerFailOpenCount = 3;
    }
    void TearDown() override
    {
        HCMonitorThread::TriggerFailOpenCount = 3;
        // The engine is a process-wide singleton, so each of the 32 fail-open bits is cleared
        // here; a bit left set would hide the change a later test expects.
        for (uint32_t bit = 0; bit < 32; ++bit)
            Engine().UpdateServiceFailOpenState(bit, false);
        HcTest::TearDown();
    }
    static HCEngine& Engine() { return Singleton<HCEngine>::GetInstance(); }

    static void Prepare(HCMonitorThread& monitor, uint32_t srvId, const char* name)
    {
        // Fills in the fields directly without starting the thread, so IncreaseFailureCount can be
        // driven on its own.
        monitor.m_srvId = srvId;
        monitor.m_name = name;
        monitor.m_checkFunc = _check;
    }
    // Wakes the monitor until it has run one more check and applied it.
    static void WakeForOneCheck(HCMonitorThread& monitor)
    {
        int before = _checks.load();
        // Signals again until the check count passes its earlier value, then waits until
        // IsChecking turns false, so the verdict has been applied before the caller looks at the
        // state.
        ASSERT_TRUE(RepeatUntil([&] { monitor.SendSignal(); }, [&] { return _checks.load() > before; }));
        ASSERT_TRUE(WaitUntil([&] { return !monitor.IsChecking(); }));
    }
    // Starts the monitor and wakes it until its check runs, held at `gate`.
    static ::testing::AssertionResult StartHeldCheck(HCMonitorThread& monitor, Gate& gate)
    {
        // The gate is set before the thread starts so its first check blocks; returning an
        // AssertionResult lets the caller stop the test with ASSERT_TRUE.
        _check_gate = &gate;
        if (!monitor.ThreadStart())
            return ::testing::AssertionFailure() << "the monitor thread did not start";
        // Once _checks is above zero the check is held at the gate and IsChecking is true.
        if (!RepeatUntil([&] { monitor.SendSignal(); }, [&] { return _checks.load() > 0; }))
            return ::testing::AssertionFailure() << "no wake-up reached the check";
        return ::testing::AssertionSuccess();
    }
    uint32_t FileMask()
    {
        std::vector<uint8_t> image = ReadStateFile();
        // A ten-byte image is a four-byte count, the two category states and the four-byte mask at
        // offset 6; any other size yields 0.
        uint32_t mask = 0;
        if (image.size() == 10)
            memcpy(&mask, image.data() + 6, 4);
        return mask;
    }
};

}  // namespace

TEST_F(MonitorTest, FailOpenStartsAtTheThreshold)
{
    struct Case {
        int threshold;
    } cases[] = {{3}, {1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        HCMonitorThread::TriggerFailOpenCount = c.threshold;
        // The previous case left bit 4 set; clearing it gives this case a clean start.
        Engine().UpdateServiceFailOpenState(4, false);
        ClearCaptured();
        HCMonitorThread monitor;
        Prepare(monitor, 4, "scan");
        for (int i = 1; i < c.threshold; ++i)
            monitor.IncreaseFailureCount();
        EXPECT_FALSE(monitor.IsFailOpened());
        // Service 4 owns bit 1 << 4 = 0x10 in the engine's mask and in the file.
        EXPECT_EQ(Engine().GetServiceFailOpenState() & 0x10u, 0u);

        monitor.IncreaseFailureCount();
        EXPECT_TRUE(monitor.IsFailOpened());
        EXPECT_TRUE(LogContains("[qx_am/5] | [MT] scan: Turn ON Fail-Open mode | "));
        EXPECT_EQ(Engine().GetServiceFailOpenState() & 0x10u, 0x10u);
        EXPECT_EQ(FileMask() & 0x10u, 0x10u);

        // A failure past the threshold leaves the count at the threshold and logs nothing more:
        // threshold 3 takes four failures in all yet reads 3.
        monitor.IncreaseFailureCount();
        EXPECT_EQ(monitor.GetFailureCount(), c.threshold);
        EXPECT_EQ(LogCount("Turn ON Fail-Open mode"), 1);
    }
}

TEST_F(MonitorTest, OnlyAGoodCheckEndsFailOpen)
{
    HCMonitorThread monitor;
    Prepare(monitor, 6, "update");
    ASSERT_TRUE(monitor.ThreadStart());
    EXPECT_TRUE(LogContains("[MT] update: Monitor thread started"));
    for (int i = 0; i < 3; ++i)
        monitor.IncreaseFailureCount();
    ASSERT_TRUE(monitor.IsFailOpened());

    // A failed check while fail-open keeps the mode on.
    _verdict = false;
    WakeForOneCheck(monitor);
    EXPECT_TRUE(monitor.IsFailOpened());
    EXPECT_TRUE(LogContains("[MT] update: Receive signal"));
    EXPECT_TRUE(LogContains("[MT] update: Send signal successfully"));

    // A good check ends fail-open, resets the count to 0 and clears bit 0x40 of service 6 in the
    // engine and the file.
    _verdict = true;
    WakeForOneCheck(monitor);
    EXPECT_FALSE(monitor.IsFailOpened());
    EXPECT_TRUE(LogContains("[qx_am/5] | [MT] update: Turn OFF Fail-Open mode"));
    EXPECT_EQ(monitor.GetFailureCount(), 0);
    EXPECT_EQ(Engine().GetServiceFailOpenState() & 0x40u, 0u);
    EXPECT_EQ(FileMask() & 0x40u, 0u);

    // After the reset, three new failures are needed again.
    monitor.IncreaseFailureCount();
    monitor.IncreaseFailureCount();
    EXPECT_FALSE(monitor.IsFailOpened());
    monitor.IncreaseFailureCount();
    EXPECT_TRUE(monitor.IsFailOpened());
    monitor.ThreadStop();
    EXPECT_TRUE(LogContains("[MT] update: Canceling monitor thread"));
    EXPECT_TRUE(LogContains("[MT] update: Monitor thread stopped"));
}

TEST_F(MonitorTest, GoodCheckOutsideFailOpenKeepsTheCount)
{
    HCMonitorThread monitor;
    Prepare(monitor, 7, "cloud");
    ASSERT_TRUE(monitor.ThreadStart());
    monitor.IncreaseFailureCount();
    monitor.IncreaseFailureCount();
    // Two failures are under the threshold of 3, so the good check has no fail-open to end and the
    // count stays at 2.
    _verdict = true;
    WakeForOneCheck(monitor);
    EXPECT_EQ(monitor.GetFailureCount(), 2);
    EXPECT_FALSE(LogContains("Turn OFF"));
}

TEST_F(MonitorTest, WakeDuringACheckGivesUp)
{
    Gate gate;
    HCMonitorThread monitor;
    Prepare(monitor, 8, "scan");
    ASSERT_TRUE(StartHeldCheck(monitor, gate));
    ASSERT_TRUE(monitor.IsChecking());
    // The thread is held inside the check, so this wake-up is given up and logged; once the gate
    // opens the check count is still 1.
    monitor.SendSignal();
    EXPECT_TRUE(LogContains("[qx_am/7] | [MT] scan: Doing monitor checking, give up"));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !monitor.IsChecking(); }));
    EXPECT_EQ(_checks.load(), 1);
}

TEST_F(MonitorTest, StopLetsARunningCheckFinish)
{
    Gate gate;
    HCMonitorThread monitor;
    Prepare(monitor, 9, "scan");
    // Fail-open is on before the thread starts, and the held check will report healthy.
    for (int i = 0; i < 3; ++i)
        monitor.IncreaseFailureCount();
    _verdict = true;
    ASSERT_TRUE(StartHeldCheck(monitor, gate));
    // Opens the gate only after ThreadStop is under way; the test expects the check to have
    // finished and its good verdict to have ended fail-open by the time ThreadStop returns.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.Open();
    });
    monitor.ThreadStop();
    opener.join();
    EXPECT_EQ(_finished.load(), 1);
    EXPECT_FALSE(monitor.IsChecking());
    EXPECT_FALSE(monitor.IsFailOpened());
}

TEST_F(MonitorTest, StopAndDestroyInAnyState)
{
    {
        HCMonitorThread idle;
        Prepare(idle, 10, "idle");
        // Stopping a monitor whose thread never started logs no cancel.
        idle.ThreadStop();
        EXPECT_FALSE(LogContains("Canceling"));
    }
    {
        HCMonitorThread running;
        Prepare(running, 10, "running");
        ASSERT_TRUE(running.ThreadStart());
        // A second start succeeds without a second thread: the started line appears once.
        ASSERT_TRUE(running.ThreadStart());
        EXPECT_EQ(LogCount("[MT] running: Monitor thread started"), 1);
    }
    // Leaving the scope destroyed the running monitor, and its destructor stopped the thread.
    EXPECT_TRUE(LogContains("[MT] running: Monitor thread stopped"));
    // The thread entry function given no monitor returns nullptr at once.
    EXPECT_EQ(HCMonitorThread::ThreadMonitorEntryFunc(nullptr), nullptr);

    HCMonitorThread unchecked;
    Prepare(unchecked, 11, "nocheck");
    // With no check function a wake-up is received but runs no check, so fail-open stays on.
    unchecked.m_checkFunc = nullptr;
    ASSERT_TRUE(unchecked.ThreadStart());
    for (int i = 0; i < 3; ++i)
        unchecked.IncreaseFailureCount();
    ASSERT_TRUE(
        RepeatUntil([&] { unchecked.SendSignal(); }, [&] { return LogContains("[MT] nocheck: Receive signal"); }));
    EXPECT_TRUE(unchecked.IsFailOpened());
}

TEST_F(MonitorTest, ServicesOneAndThirtyThreeShareABit)
{
    HCMonitorThread one, other;
    Prepare(one, 1, "one");
    // 33 % 32 = 1, so both services use bit 0x2 of the engine's mask.
    Prepare(other, 33, "thirty-three");
    for (int i = 0; i < 3; ++i)
        one.IncreaseFailureCount();
    EXPECT_EQ(Engine().GetServiceFailOpenState(), 0x2u);
    ClearCaptured();
    for (int i = 0; i < 3; ++i)
        other.IncreaseFailureCount();
    EXPECT_TRUE(other.IsFailOpened());
    // The bit is already set, so the engine sees no change and logs no update.
    EXPECT_FALSE(LogContains("Update service failopen state"));

    // One good status from service 1 clears the shared bit although service 33 still reports
    // fail-open.
    one.UpdateMonitorStatus(true);
    EXPECT_EQ(Engine().GetServiceFailOpenState(), 0u);
    EXPECT_TRUE(other.IsFailOpened());
    EXPECT_EQ(FileMask(), 0u);
}
