// The plain C entry points, which reach the process-wide engine.
#include "hc_test_support.h"

// The plain C entry points InitHCEngine, DoHealthCheck and FiniHCEngine act on the
// Singleton<HCEngine> instance, so a service registered on that instance is the one they check.
TEST_F(HcTest, EntryPointsDriveTheSharedEngine)
{
    // A stop before any start is expected to leave no log line about the worker thread.
    FiniHCEngine();
    EXPECT_FALSE(LogContains("DOHCThread"));

    HCEngine& engine = Singleton<HCEngine>::GetInstance();
    TestService s;
    RegisterTestService(engine, s, 20, false, "offline");
    ASSERT_EQ(InitHCEngine(), 0);
    // A wake-up sent while no worker is waiting is lost, so the request is repeated until the
    // routine has run once.
    ASSERT_TRUE(RepeatUntil([&] { DoHealthCheck(); }, [&] { return s.runs.load() > 0; }));
    ASSERT_TRUE(WaitUntil([&] { return !engine.IsDoHCThreadDoing(); }));
    FiniHCEngine();
    // The second stop follows the first, and the state, the single event and the file checked
    // below must be the same as after one stop.
    FiniHCEngine();

    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_DISCONNECTED);
    std::vector<SeenEvent> events = DeliveredEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "offline");
    EXPECT_EQ(ReadStateFile(), StateImage(HC_STATE_DISCONNECTED, 0, engine.GetServiceFailOpenState()));
}
