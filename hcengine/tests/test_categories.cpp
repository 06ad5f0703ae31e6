// Categories beside the common one: a category announces its judgement with
// events of its own kind, and the engine makes them from its table.
#include "hc_test_support.h"

#include <cstdlib>

namespace {

// This counts calls to the kind's free function, so each case can check that a payload built for
// an event is freed once, whether the bus delivered it or refused it.
std::atomic<int> _payloads_freed{0};

// The message is freed before the payload because the pointer to it lives inside the payload; the
// other order would read freed memory.
void _free_test_payload(void* data)
{
    auto* payload = static_cast<tavo_hc_cat_common_event*>(data);
    free(payload->message);
    free(payload);
    _payloads_freed.fetch_add(1);
}

// The last field is the connected text: the first case expects it verbatim as the message of the
// CONNECTED event.
const HCEventKind kTestEvent = {0x0004F00Du, "TEST_EVENT", _free_test_payload, "test services are connected"};

class TestCategory : public HCEventCategory {
public:
    // s_live counts the live instances, so the table test can tell which categories
    // HCMakeCategories built and which HCDeleteMadeCategories destroyed.
    TestCategory() : HCEventCategory(kTestEvent) { ++s_live; }
    ~TestCategory() override { --s_live; }
    static int s_live;
};
int TestCategory::s_live = 0;

using CategoryTest = HcTest;

}  // namespace

TEST_F(CategoryTest, JudgementGoesOutAsTheCategorysOwnEvent)
{
    struct Case {
        uint8_t saved;
        bool healthy;
        const char* error;
        int sendError;
        uint32_t eventState;  // 0: no event
        const char* message;
        const char* log;
    } cases[] = {
        {HC_STATE_DISCONNECTED, true, nullptr, 0, HC_STATE_CONNECTED, "test services are connected",
         "[qx_am/5] | [HealthCheck] Send out CONNECTED event for category 1 | "},
        {HC_STATE_CONNECTED, false, "t1", 0, HC_STATE_DISCONNECTED, "t1",
         "[qx_am/5] | [HealthCheck] Send out DISCONNECTED event for category 1 | "},
        {HC_STATE_UNKNOWN, false, nullptr, 0, HC_STATE_DISCONNECTED, "",
         "[qx_am/5] | [HealthCheck] Send out DISCONNECTED event for category 1 | "},
        {HC_STATE_CONNECTED, false, "t2", 5, 0, nullptr, "[qx_am/2] | send_tavo_event_async(TEST_EVENT) failed: 5 | "},
        {HC_STATE_CONNECTED, true, nullptr, 0, 0, nullptr, nullptr},
    };
    // Each case pairs a saved state with a verdict. For example, saved DISCONNECTED and a healthy
    // routine must give one CONNECTED event, while saved CONNECTED and a healthy routine gives
    // none because the state does not change.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.saved) + (c.healthy ? " healthy" : " unhealthy"));
        ClearCaptured();
        // A non-zero send error makes the bus refuse the send. The case with 5 then expects no
        // event and no "Send out" line, but the failure is logged and the payload is still freed.
        TavoBusSetSendError(c.sendError);
        _payloads_freed = 0;
        TestCategory category;
        category.SetCategory(1);
        category.SetState(c.saved);
        TestService service;
        InitTestService(service, 3, c.healthy, c.error);
        // The record's type equals the id given by SetCategory, so the record is registered on
        // this category.
        service.record.type = 1;
        ASSERT_TRUE(category.RegisterSrv(&service.record));
        // Registration alone makes the category willing to run, because this service has no
        // shouldRun.
        ASSERT_TRUE(category.ShouldRunHC());

        category.DoHealthCheck();

        EXPECT_EQ(category.GetState(), c.healthy ? HC_STATE_CONNECTED : HC_STATE_DISCONNECTED);
        std::vector<SeenEvent> events = DeliveredEvents();
        // DeliveredEvents accumulates, and ClearCaptured at the top of the loop resets it, so each
        // case sees only its own event.
        ASSERT_EQ(events.size(), c.eventState ? 1u : 0u);
        if (c.eventState) {
            EXPECT_EQ(events[0].head0, HC_EVENT_HEAD0);
            EXPECT_EQ(events[0].head1, HC_EVENT_HEAD1);
            EXPECT_EQ(events[0].code, 0x0004F00Du);
            EXPECT_FALSE(events[0].freesWithHost);
            EXPECT_EQ(events[0].state, c.eventState);
            EXPECT_EQ(events[0].message, c.message);
        }
        // A payload exists only when an event was built, so exactly one free is expected when an
        // event was delivered or when the send was refused.
        EXPECT_EQ(_payloads_freed.load(), c.eventState || c.sendError ? 1 : 0);
        EXPECT_EQ(LogCount("Send out"), c.eventState ? 1 : 0);
        if (c.log != nullptr) {
            EXPECT_TRUE(LogContains(c.log));
        }
        // Failing texts are taken from the records into the event message, so an unhealthy record
        // ends with a null errorString even when its send was refused.
        if (!c.healthy) {
            EXPECT_EQ(service.record.errorString, nullptr);
        }
    }
}

TEST_F(CategoryTest, RunsOnlyWithServicesThatAllowIt)
{
    TestCategory category;
    category.SetCategory(1);
    // With no service registered, the category refuses to run and logs why.
    EXPECT_FALSE(category.ShouldRunHC());
    EXPECT_TRUE(LogContains("[qx_am/7] | [HealthCheck] No service is registered on category 1, give up"));

    // The variable is static so the captureless lambda can read it; a lambda that captured nothing
    // converts to the plain function pointer that shouldRun expects.
    static bool allow;
    TestService gated;
    InitTestService(gated, 2, true, nullptr, [] { return allow; });
    ASSERT_TRUE(category.RegisterSrv(&gated.record));
    allow = false;
    EXPECT_FALSE(category.ShouldRunHC());
    allow = true;
    EXPECT_TRUE(category.ShouldRunHC());
}

TEST_F(CategoryTest, TableRowsBecomeCategoriesUnderFreeIds)
{
    TestCategory held;
    // The common id is taken before the table is applied, so that row must be refused while the
    // held category stays in place.
    std::map<uint32_t, HCCategoryBase*> categories{{HC_CATEGORY_COMMON, &held}};
    // The rows are: id 1, which is free; the common id, which is taken; id 1 again, a duplicate;
    // and HC_CATEGORY_COUNT, which the refusal log shows as not below the bound of 2.
    const std::vector<HCCategoryRow> rows = {
        {1, HCMakeCategory<TestCategory>},
        {HC_CATEGORY_COMMON, HCMakeCategory<TestCategory>},
        {1, HCMakeCategory<TestCategory>},
        {HC_CATEGORY_COUNT, HCMakeCategory<TestCategory>},
    };
    HCMakeCategories(rows, categories);

    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories[HC_CATEGORY_COMMON], &held);
    ASSERT_NE(dynamic_cast<TestCategory*>(categories[1]), nullptr);
    EXPECT_EQ(categories[1]->GetCategory(), 1u);
    // The count of 2 is the held category plus the one made for id 1, so the three refused rows
    // leave no live instance.
    EXPECT_EQ(TestCategory::s_live, 2);
    EXPECT_EQ(LogCount("[qx_am/3] | [HealthCheck] Category 0 refused: its id is taken or not below 2 | "), 1);
    EXPECT_EQ(LogCount("[qx_am/3] | [HealthCheck] Category 1 refused: its id is taken or not below 2 | "), 1);
    EXPECT_EQ(LogCount("[qx_am/3] | [HealthCheck] Category 2 refused: its id is taken or not below 2 | "), 1);

    // The map is emptied, but held is owned by the test and is not deleted, so one instance stays
    // alive.
    HCDeleteMadeCategories(categories, &held);
    EXPECT_TRUE(categories.empty());
    EXPECT_EQ(TestCategory::s_live, 1) << "the held category stays";
}

TEST_F(CategoryTest, EngineTableIsAccepted)
{
    // Construction applies the engine's own table; the absence of any refusal log shows that every
    // row got a free id.
    HCEngine engine;
    EXPECT_FALSE(LogContains("refused: its id is taken"));
}
