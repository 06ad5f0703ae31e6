// The engine with real worker and check threads: registration, requests,
// the check cycle, judging after a restart and the events it sends.
#include "hc_test_support.h"

#include <cstdlib>
#include <memory>

namespace {

// This is atomic because the worker thread reads it through _should_run while the test thread sets
// it.
std::atomic<bool> _allow_checks{false};
// A service uses this as its shouldRun. A false answer vetoes the whole category, not only this
// service.
bool _should_run()
{
    return _allow_checks.load();
}

class EngineTest : public HcTest {
protected:
    // Requests cycles on the worker until `service` has been checked.
    static void DriveCycle(HCEngine& engine, TestService& service)
    {
        // The count is read before requesting, so a run that finished earlier cannot satisfy the
        // wait.
        int before = service.runs.load();
        // HostDriveCycle keeps requesting cycles until the predicate holds or 10000 ms pass.
        // Because this helper returns void, a failed ASSERT_TRUE returns only from the helper, and
        // the calling test goes on.
        ASSERT_TRUE(HostDriveCycle(
            engine, [&] { return service.runs.load() > before; }, 10000));
    }
};

// The worker inside a cycle, held in the routine of service 1 until the
// test opens m_gate.
class HeldCycleTest : public EngineTest {
protected:
    // After this SetUp the worker is inside service 1's routine and blocked at m_gate, so every
    // HeldCycleTest starts with a cycle in progress.
    void SetUp() override
    {
        EngineTest::SetUp();
        // Made here, in the test's own directory, where it reads its state.
        m_engine = std::make_unique<HCEngine>();
        RegisterGatedService(*m_engine, m_service, 1, m_gate);
        ASSERT_TRUE(StartCycleIn(*m_engine, m_service));
    }
    // The gate is opened first so the held routine can return. The engine is reset explicitly
    // because members are destroyed in reverse order of declaration: m_engine would otherwise
    // outlive the gate and the service its routine uses.
    void TearDown() override
    {
        m_gate.Open();
        m_engine.reset();
        EngineTest::TearDown();
    }

    std::unique_ptr<HCEngine> m_engine;
    Gate m_gate;
    TestService m_service;
};

}  // namespace

// With no service registered, neither path wakes the worker or judges a state, and the category
// stays UNKNOWN.
TEST_F(EngineTest, NoRegisteredServiceWakesNothing)
{
    HCEngine engine;
    ASSERT_EQ(engine.InitHCEngine(), 0);
    engine.SignalDoHCThread();
    engine.DoHealthCheck();
    // One give-up line comes from SignalDoHCThread and one from the direct DoHealthCheck.
    EXPECT_EQ(LogCount("[HealthCheck] No service is registered on category 0, give up"), 2);
    EXPECT_FALSE(LogContains("Send signal to DoHealthCheck Thread"));
    EXPECT_FALSE(LogContains("Health state for category"));
    engine.FiniHCEngine();
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_UNKNOWN);
}

// Service 35 takes the same bit as service 3, since a category holds 32 services and 35 − 32 = 3.
// A type of HC_CATEGORY_COUNT names no category, and the null record is passed to check that the
// call accepts it without failing.
TEST_F(EngineTest, SameBitOrUnknownCategoryIsNotRegistered)
{
    HCEngine engine;
    TestService s3, s35, other;
    InitTestService(s3, 3, true);
    InitTestService(s35, 35, true);
    InitTestService(other, 4, true);
    other.record.type = HC_CATEGORY_COUNT;
    engine.RegisterSrv(&s3.record);
    engine.RegisterSrv(&s35.record);
    engine.RegisterSrv(&other.record);
    engine.RegisterSrv(nullptr);

    // Exactly two records are dumped, those of services 3 and 35; the out-of-range record and the
    // null pointer give none.
    EXPECT_EQ(LogCount("[DumpSrv] service="), 2);
    EXPECT_TRUE(LogContains("[qx_am/7] | [DumpSrv] service=3, type=0, healthy=0, errorString=(null), thread_start=0x"));
    EXPECT_FALSE(LogContains("service=4"));

    engine.DoHealthCheck();
    // Only service 3's routine runs; 35 was dumped but not kept, because its bit was already used.
    EXPECT_EQ(s3.runs.load(), 1);
    EXPECT_EQ(s35.runs.load(), 0);
    EXPECT_EQ(other.runs.load(), 0);
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
}

TEST_F(EngineTest, ShouldRunVetoesTheCategory)
{
    HCEngine engine;
    TestService free_running, gated;
    InitTestService(free_running, 1, true);
    // The gated service's shouldRun answers false until _allow_checks is set, and that veto also
    // keeps free_running from being checked.
    InitTestService(gated, 2, true, nullptr, _should_run);
    engine.RegisterSrv(&free_running.record);
    engine.RegisterSrv(&gated.record);
    ASSERT_EQ(engine.InitHCEngine(), 0);

    _allow_checks = false;
    // While the veto holds, the request does not signal the worker and the direct call checks
    // nothing, so the state stays UNKNOWN.
    engine.SignalDoHCThread();
    engine.DoHealthCheck();
    EXPECT_FALSE(LogContains("Send signal to DoHealthCheck Thread"));
    EXPECT_EQ(free_running.runs.load() + gated.runs.load(), 0);
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_UNKNOWN);

    _allow_checks = true;
    // DriveCycle waits on the gated service, and free_running is checked in the same cycle, which
    // is why it has run exactly once.
    DriveCycle(engine, gated);
    EXPECT_TRUE(LogContains("[HealthCheck] Send signal to DoHealthCheck Thread"));
    EXPECT_EQ(free_running.runs.load(), 1);
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
    engine.FiniHCEngine();
}

// Each case gives whether a state file exists, the saved byte for category 0, the verdict and the
// expected state and event. With no file, or with saved 0 or 1, only an unhealthy verdict sends
// DISCONNECTED; with saved 2, only a healthy verdict sends CONNECTED.
TEST_F(EngineTest, RestartJudgesAgainstTheSavedState)
{
    struct Case {
        bool hasFile;
        uint8_t saved;
        bool healthy;
        uint8_t next;
        int eventState;  // 0: no event
    } cases[] = {
        {false, 0, true, HC_STATE_CONNECTED, 0},
        {false, 0, false, HC_STATE_DISCONNECTED, HC_STATE_DISCONNECTED},
        {true, 0, true, HC_STATE_CONNECTED, 0},
        {true, 0, false, HC_STATE_DISCONNECTED, HC_STATE_DISCONNECTED},
        {true, 1, true, HC_STATE_CONNECTED, 0},
        {true, 1, false, HC_STATE_DISCONNECTED, HC_STATE_DISCONNECTED},
        {true, 2, true, HC_STATE_CONNECTED, HC_STATE_CONNECTED},
        {true, 2, false, HC_STATE_DISCONNECTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("saved " + (c.hasFile ? std::to_string(c.saved) : std::string("none")) +
                     (c.healthy ? ", healthy" : ", unhealthy"));
        // Removing the file gives the no-file cases an empty start, even after a case that wrote
        // one.
        std::remove(HC_STATE_FILE);
        if (c.hasFile)
            WriteStateFile(StateImage(c.saved, 1, 5));
        ClearCaptured();
        {
            HCEngine engine;
            TestService service;
            RegisterTestService(engine, service, 0, c.healthy, c.healthy ? nullptr : "down");
            ASSERT_EQ(engine.InitHCEngine(), 0);
            // Events accumulate across both cycles, so finding the same count after cycle 2 shows
            // that the second cycle judged against the state the first cycle set and sent nothing
            // again.
            for (int cycle = 1; cycle <= 2; ++cycle) {
                DriveCycle(engine, service);
                std::vector<SeenEvent> events = DeliveredEvents();
                ASSERT_EQ(events.size(), c.eventState ? 1u : 0u) << "after cycle " << cycle;
                if (c.eventState) {
                    EXPECT_EQ(events[0].state, uint32_t(c.eventState));
                    EXPECT_EQ(events[0].message,
                              c.eventState == HC_STATE_CONNECTED ? "Ostrel and Pelvane Service are connected" : "down");
                }
                EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), c.next);
            }
            // The file is rewritten only when there was no file or the new state differs from the
            // saved one. The rewrite keeps category 1's saved byte, or 0 without a file, and
            // writes the mask as 0 although the planted image held 5.
            bool changed = !c.hasFile || c.saved != c.next;
            uint8_t category1 = c.hasFile ? 1 : 0;
            if (changed)
                EXPECT_EQ(ReadStateFile(), StateImage(c.next, category1, 0));
            else
                EXPECT_EQ(ReadStateFile(), StateImage(c.saved, 1, 5));
            EXPECT_EQ(LogCount("Write health state for category[0]"), changed ? 1 : 0);
            EXPECT_TRUE(LogContains("[HealthCheck] DoHealthCheck: m_states[0]=0x0" + std::to_string(c.next)));
            // free on a null pointer does nothing, so this call holds whether or not the check
            // consumed the error text.
            free(service.record.errorString);
            engine.FiniHCEngine();
        }
        // After FiniHCEngine the file holds the final state with mask 0 in every case, even where
        // it still held mask 5 before the stop.
        EXPECT_EQ(ReadStateFile(), StateImage(c.next, c.hasFile ? 1 : 0, 0));
    }
}

TEST_F(EngineTest, DisconnectedEventCarriesFailingTextsInRegistrationOrder)
{
    HCEngine engine;
    // The services are registered in the order x, z, y, silent. The expected message shows that
    // texts of failing services are joined with '|' in that order.
    TestService x, z, y, silent;
    InitTestService(x, 1, false, "x");
    // z is healthy, so its text is neither joined into the message nor taken from its record.
    InitTestService(z, 2, true, "z");
    InitTestService(y, 3, false, "y");
    // silent fails without a text and adds nothing to the message.
    InitTestService(silent, 4, false);
    for (TestService* s : {&x, &z, &y, &silent})
        engine.RegisterSrv(&s->record);
    // The bus counters accumulate across tests, so only the differences over this test are
    // compared.
    TavoBusStats before = TavoBusGetStats();
    ASSERT_EQ(engine.InitHCEngine(), 0);
    DriveCycle(engine, x);
    engine.FiniHCEngine();

    std::vector<SeenEvent> events = DeliveredEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].head0, 0x00040000u);
    EXPECT_EQ(events[0].head1, 0x00002000u);
    EXPECT_EQ(events[0].code, 0x0004000Bu);
    // Unlike the test category's kind in test_categories.cpp, this event is expected to be freed
    // with the host.
    EXPECT_TRUE(events[0].freesWithHost);
    EXPECT_EQ(events[0].state, 2u);
    EXPECT_EQ(events[0].message, "x|y");
    EXPECT_EQ(x.record.errorString, nullptr);
    EXPECT_EQ(y.record.errorString, nullptr);
    ASSERT_NE(z.record.errorString, nullptr);
    EXPECT_STREQ(z.record.errorString, "z");
    free(z.record.errorString);
    EXPECT_TRUE(LogContains("[qx_am/5] | [HealthCheck] Send out DISCONNECTED event for category 0"));

    TavoBusStats after = TavoBusGetStats();
    // One event is built, released once and its payload freed once, leaving nothing live on the
    // bus.
    EXPECT_EQ(after.allocated - before.allocated, 1);
    EXPECT_EQ(after.released - before.released, 1);
    EXPECT_EQ(after.payloadsFreed - before.payloadsFreed, 1);
    EXPECT_EQ(after.live, 0);
}

TEST_F(EngineTest, DisconnectedWithoutTextsSendsAnEmptyMessage)
{
    HCEngine engine;
    TestService s;
    RegisterTestService(engine, s, 1, false);
    // No InitHCEngine is called: DoHealthCheck runs the cycle on the calling thread, and the event
    // is delivered before it returns.
    engine.DoHealthCheck();
    std::vector<SeenEvent> events = DeliveredEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, 2u);
    EXPECT_EQ(events[0].message, "");
}

TEST_F(EngineTest, RefusedSendIsLoggedReleasedAndNotRepeated)
{
    // With a saved CONNECTED state, the failing verdict is a change, so an event is due and the
    // bus refuses it with error 5.
    WriteStateFile(StateImage(HC_STATE_CONNECTED, 0, 0));
    HCEngine engine;
    TestService s;
    RegisterTestService(engine, s, 1, false, "gone");
    TavoBusSetSendError(5);
    TavoBusStats before = TavoBusGetStats();

    engine.DoHealthCheck();
    // The second call finds the state already DISCONNECTED and sends nothing, so a refused event
    // is not tried again; the counters show a single allocation.
    engine.DoHealthCheck();

    TavoBusStats after = TavoBusGetStats();
    EXPECT_TRUE(LogContains("[qx_am/2] | send_tavo_event_async(TAVO_EVENT_MGMT_HC_CAT_COMMON) failed: 5 | "));
    EXPECT_FALSE(LogContains("Send out"));
    EXPECT_EQ(after.allocated - before.allocated, 1);
    EXPECT_EQ(after.refused - before.refused, 1);
    EXPECT_EQ(after.released - before.released, 1);
    EXPECT_EQ(after.payloadsFreed - before.payloadsFreed, 1);
    EXPECT_EQ(after.live, 0);
    EXPECT_TRUE(DeliveredEvents().empty());
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_DISCONNECTED);
    free(s.record.errorString);
}

TEST_F(EngineTest, FailedEventAllocationSendsNothingButKeepsTheNewState)
{
    struct Case {
        uint8_t saved;
        bool healthy;
    } cases[] = {{HC_STATE_DISCONNECTED, true}, {HC_STATE_CONNECTED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.healthy ? "connected" : "disconnected");
        WriteStateFile(StateImage(c.saved, 0, 0));
        ClearCaptured();
        HCEngine engine;
        TestService s;
        RegisterTestService(engine, s, 1, c.healthy, "lost");
        // Only the next bus allocation fails, so the one event this cycle would build is never
        // made.
        TavoBusFailAllocs(1);
        TavoBusStats before = TavoBusGetStats();

        engine.DoHealthCheck();

        TavoBusStats after = TavoBusGetStats();
        // No send is attempted and nothing is released, because nothing was allocated.
        EXPECT_EQ(after.accepted + after.refused, before.accepted + before.refused);
        EXPECT_EQ(after.released, before.released);
        EXPECT_FALSE(LogContains("Send out"));
        EXPECT_FALSE(LogContains("failed:"));
        EXPECT_TRUE(DeliveredEvents().empty());
        EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), c.healthy ? HC_STATE_CONNECTED : HC_STATE_DISCONNECTED);
        // The healthy service's text stays on its record and the test frees it; the unhealthy
        // service's text is taken even though no event could carry it.
        if (c.healthy) {
            EXPECT_STREQ(s.record.errorString, "lost");
            free(s.record.errorString);
        } else {
            EXPECT_EQ(s.record.errorString, nullptr) << "texts are consumed even without an event";
        }
    }
}

TEST_F(HeldCycleTest, RequestsGiveUpWhileACycleRuns)
{
    // Each request made while the worker is inside a cycle gives up and logs its own line.
    m_engine->SignalDoHCThread();
    EXPECT_TRUE(LogContains("[qx_am/7] | [HealthCheck] Doing health check now, give up"));
    m_engine->DoHealthCheck();
    EXPECT_TRUE(LogContains("[qx_am/4] | DoHealthCheck is doing, give up"));

    m_gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !m_engine->IsDoHCThreadDoing(); }));
    // A run count of 1 shows that neither request started a second cycle.
    EXPECT_EQ(m_service.runs.load(), 1);
    EXPECT_EQ(m_engine->GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
    m_engine->FiniHCEngine();
}

TEST_F(HeldCycleTest, StopDuringAHungRoutineReleasesTheEngine)
{
    // The stop returns while the routine is still blocked at the gate and leaves the engine no
    // longer busy.
    m_engine->FiniHCEngine();
    EXPECT_FALSE(m_engine->IsDoHCThreadDoing());
    m_gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_service.finished.load() == 1; }));
    // Once the gate opens, the abandoned routine returns and the engine's count of abandoned
    // routines falls back to 0.
    ASSERT_TRUE(WaitUntil([&] { return m_engine->GetAbandonedRoutines() == 0; }));

    // With no gate, the next run of the routine returns at once.
    m_service.gate = nullptr;
    ClearCaptured();
    // The direct check no longer gives up, which shows that the stop cleared the busy state the
    // hung cycle had set.
    m_engine->DoHealthCheck();
    EXPECT_FALSE(LogContains("is doing, give up"));
    EXPECT_EQ(m_service.runs.load(), 2);

    ASSERT_EQ(m_engine->InitHCEngine(), 0);
    DriveCycle(*m_engine, m_service);
    // The count is a lower bound because a request racing with the end of a cycle may start one
    // more.
    EXPECT_GE(m_service.runs.load(), 3);
    m_engine->FiniHCEngine();
}

TEST_F(EngineTest, StartAndStopAreSafeInAnyOrder)
{
    HCEngine engine;
    TestService s;
    RegisterTestService(engine, s, 1, true);
    // A stop before any start leaves no log line about the worker thread.
    engine.FiniHCEngine();
    EXPECT_FALSE(LogContains("DOHCThread"));

    ASSERT_EQ(engine.InitHCEngine(), 0);
    EXPECT_TRUE(LogContains("[qx_am/3] | Create DOHCThread successfully | "));
    // A second start while the worker runs creates no second thread, which the count of one
    // creation line confirms.
    ASSERT_EQ(engine.InitHCEngine(), 0);
    EXPECT_EQ(LogCount("Create DOHCThread successfully"), 1);
    engine.FiniHCEngine();
    // A repeated stop is expected to return without effect, because the start that follows still
    // works.
    engine.FiniHCEngine();

    // The stopped worker left its wait lock free: a new one still serves requests.
    ASSERT_EQ(engine.InitHCEngine(), 0);
    DriveCycle(engine, s);
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
}
