// The plain decision rules and the log line, without engine threads.
#include "hc_test_support.h"

// Healthy always leads to CONNECTED and unhealthy to DISCONNECTED; an event comes only from
// CONNECTED or UNKNOWN going down, or DISCONNECTED coming up, and the value 7, not one of the
// named states, gives none.
TEST(JudgeRule, FollowsTheTransitionTable)
{
    struct Case {
        uint8_t state;
        bool healthy;
        uint8_t next;
        HCEvent event;
    } cases[] = {
        {HC_STATE_UNKNOWN, true, HC_STATE_CONNECTED, HCEvent::None},
        {HC_STATE_CONNECTED, true, HC_STATE_CONNECTED, HCEvent::None},
        {HC_STATE_DISCONNECTED, true, HC_STATE_CONNECTED, HCEvent::Connected},
        {7, true, HC_STATE_CONNECTED, HCEvent::None},
        {HC_STATE_UNKNOWN, false, HC_STATE_DISCONNECTED, HCEvent::Disconnected},
        {HC_STATE_CONNECTED, false, HC_STATE_DISCONNECTED, HCEvent::Disconnected},
        {HC_STATE_DISCONNECTED, false, HC_STATE_DISCONNECTED, HCEvent::None},
        {7, false, HC_STATE_DISCONNECTED, HCEvent::None},
    };
    for (const Case& c : cases) {
        HCJudgement j = HCJudge(c.state, c.healthy);
        EXPECT_EQ(j.state, c.next) << "state " << int(c.state) << " healthy " << c.healthy;
        EXPECT_EQ(j.event, c.event) << "state " << int(c.state) << " healthy " << c.healthy;
    }
}

TEST(JudgeRule, HealthyMaskUsesServiceNumberModulo32)
{
    // Value-initialised so the fields not set below are zero.
    hc_srv_data_t a{}, b{}, c{};
    a.service = 0;
    a.healthy = true;
    b.service = 33;
    b.healthy = true;
    c.service = 5;
    c.healthy = false;
    // Service 0 sets bit 0 and 33 sets bit 33 % 32 = 1, giving 0x3; once service 5 is healthy its
    // bit adds 0x20.
    EXPECT_EQ(HCHealthyMask({&a, &b, &c}), 0x3u);
    c.healthy = true;
    EXPECT_EQ(HCHealthyMask({&a, &b, &c}), 0x23u);
}

TEST(JudgeRule, SkippedServicesCountAsUnhealthy)
{
    hc_srv_data_t a{}, b{};
    a.service = 1;
    a.healthy = true;
    b.service = 2;
    b.healthy = true;
    // The second argument is a mask of skipped services whose bits are removed: 0x6 without 0x4 is
    // 0x2.
    EXPECT_EQ(HCHealthyMask({&a, &b}, 0), 0x6u);
    EXPECT_EQ(HCHealthyMask({&a, &b}, 0x4), 0x2u);
    EXPECT_EQ(HCHealthyMask({&a, &b}, 0x6), 0u);
}

TEST(RegistrationRule, RefusesTakenBitsAndAFullCategory)
{
    struct Case {
        uint32_t registered, service;
        HCRegistration expected;
    } cases[] = {
        {0, 3, HCRegistration::Accepted},           {0x8, 35, HCRegistration::Duplicate},
        {0x8, 4, HCRegistration::Accepted},         {0x7FFFFFFF, 31, HCRegistration::Accepted},
        {0x7FFFFFFF, 63, HCRegistration::Accepted}, {0xFFFFFFFF, 32, HCRegistration::Full},
        {0xFFFFFFFF, 0, HCRegistration::Full},
    };
    // The bit is service % 32: 35 collides with 3 in mask 0x8, and 63 takes the free bit 31. With
    // all 32 bits taken the answer is Full for any service, rather than Duplicate.
    for (const Case& c : cases)
        EXPECT_EQ(HCDecideRegistration(c.registered, c.service), c.expected)
            << "mask " << c.registered << " service " << c.service;
}

TEST(FailOpenRule, SetsAndClearsTheSharedBit)
{
    // The bit is service % 32, so 35 clears the bit that 3 set; clearing bit 4, which is not set,
    // leaves 0x8.
    EXPECT_EQ(HCApplyFailOpen(0, 3, true), 0x8u);
    EXPECT_EQ(HCApplyFailOpen(0x8, 35, false), 0u);
    EXPECT_EQ(HCApplyFailOpen(0x8, 31, true), 0x80000008u);
    EXPECT_EQ(HCApplyFailOpen(0x8, 4, false), 0x8u);
}

class LogLine : public HcTest {};

TEST_F(LogLine, HasPrefixLevelTextAndSourcePlace)
{
    HostSetLogMask(1u << HC_LOG_WARN);
    // Taken one line above the HC_LOG call so it names that line.
    int line = __LINE__ + 1;
    HC_LOG(HC_LOG_WARN, "%s is doing, give up", "DoHealthCheck");
    std::vector<std::string> logs = CapturedLogs();
    ASSERT_EQ(logs.size(), 1u);
    // A line reads [qx_am/level] | text | file:line:function; the warning level appears as 4 and
    // the function is gtest's TestBody.
    EXPECT_EQ(logs[0],
              "[qx_am/4] | DoHealthCheck is doing, give up | test_rules.cpp:" + std::to_string(line) + ":TestBody");
}

TEST_F(LogLine, EachLevelNeedsItsOwnMaskBit)
{
    const int levels[] = {HC_LOG_CRIT, HC_LOG_ERR, HC_LOG_WARN, HC_LOG_NOTICE, HC_LOG_DEBUG};
    for (int shown : levels) {
        // Only the level whose bit is in the mask is written, so each pass finds exactly one line.
        HostSetLogMask(1u << shown);
        for (int level : levels)
            HC_LOG(level, "line at %d", level);
        EXPECT_EQ(LogCount("line at "), 1) << "mask bit " << shown;
        EXPECT_TRUE(LogContains("[qx_am/" + std::to_string(shown) + "] | line at " + std::to_string(shown)));
        ClearCaptured();
    }
    HostSetLogMask(0);
    for (int level : levels)
        HC_LOG(level, "line at %d", level);
    EXPECT_FALSE(LogContains("line at"));
}

TEST_F(LogLine, LongTextIsKeptWhole)
{
    std::string text(1000, 'x');
    // A thousand characters come out unshortened, with the debug level shown as 7.
    HC_LOG(HC_LOG_DEBUG, "%s|end", text.c_str());
    EXPECT_TRUE(LogContains("[qx_am/7] | " + text + "|end | "));
}
