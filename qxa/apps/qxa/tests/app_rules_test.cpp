// The plain rules behind the application API.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app_rules.h"

namespace {

// SleepMillis rounds up to whole milliseconds: 0.0001 gives 1 and 1.0005 gives 1001.
// kMaxSleepSeconds itself is taken, while negative values, anything above it, both infinities and
// NaN give -1.
TEST(AppRules, SleepTakesSecondsFromZeroToAYear)
{
    struct Case {
        double seconds;
        int64_t millis;
    } cases[] = {
        {0, 0},
        {0.0001, 1},
        {0.25, 250},
        {1, 1000},
        {1.0005, 1001},
        {kMaxSleepSeconds, static_cast<int64_t>(kMaxSleepSeconds) * 1000},
        {-0.001, -1},
        {-1, -1},
        {kMaxSleepSeconds + 1, -1},
        {std::numeric_limits<double>::infinity(), -1},
        {-std::numeric_limits<double>::infinity(), -1},
        {std::nan(""), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.millis, SleepMillis(c.seconds)) << c.seconds;
}

// With an interval of 400, the Host and HostWait phases ping whatever lastLife says. In the Lua
// phase a ping comes only while now - lastLife is below 400: 1399 - 1000 = 399 pings, and 1400 -
// 1000 = 400 does not.
TEST(AppRules, WatchdogPingsWhileTheScriptShowsLife)
{
    struct Case {
        const char* what;
        ScriptPhase phase;
        int64_t lastLife, now;
        bool ping;
    } cases[] = {
        {"the host works before the script runs", ScriptPhase::Host, 0, 100000, true},
        {"the script sleeps in the host", ScriptPhase::HostWait, 0, 100000, true},
        {"Lua called the host just now", ScriptPhase::Lua, 1000, 1000, true},
        {"Lua called the host within the interval", ScriptPhase::Lua, 1000, 1399, true},
        {"Lua silent for the whole interval", ScriptPhase::Lua, 1000, 1400, false},
        {"Lua silent for long", ScriptPhase::Lua, 1000, 100000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ping, WatchdogMayPing(c.phase, c.lastLife, c.now, 400)) << c.what;
}

// AppLogLevel knows only the four lowercase names; "Error", "notice", empty and null are refused.
// level starts at 99, so a match has to write it.
TEST(AppRules, LogLevelsOfTheApplicationAndTheJournal)
{
    struct Case {
        const char* name;
        bool known;
        wxLogLevel level;
        int priority;
    } cases[] = {
        {"error", true, wxLOG_Error, 3},
        {"warning", true, wxLOG_Warning, 4},
        {"info", true, wxLOG_Info, 6},
        {"debug", true, wxLOG_Debug, 7},
        {"Error", false, 0, 0},
        {"notice", false, 0, 0},
        {"", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        wxLogLevel level = 99;
        EXPECT_EQ(c.known, AppLogLevel(c.name, &level)) << (c.name ? c.name : "null");
        if (c.known) {
            EXPECT_EQ(c.level, level) << c.name;
            EXPECT_EQ(c.priority, JournalPriority(level)) << c.name;
        }
    }
    // Levels without a name of their own still get a priority: Message 5, FatalError shares
    // error's 3, Trace shares debug's 7.
    EXPECT_EQ(5, JournalPriority(wxLOG_Message));
    EXPECT_EQ(3, JournalPriority(wxLOG_FatalError));
    EXPECT_EQ(7, JournalPriority(wxLOG_Trace));
}

// JournalLines puts "<N>" before every line and ends every line with a newline. A final newline
// adds no empty line, but an empty text still gives one line "<7>\n", and an empty line in the
// middle is kept.
TEST(AppRules, JournalLinesCarryThePriorityOnEveryLine)
{
    struct Case {
        wxLogLevel level;
        std::string text, lines;
    } cases[] = {
        {wxLOG_Error, "boom", "<3>boom\n"},
        {wxLOG_Warning, "a\nb", "<4>a\n<4>b\n"},
        {wxLOG_Info, "ends with a newline\n", "<6>ends with a newline\n"},
        {wxLOG_Debug, "", "<7>\n"},
        {wxLOG_Message, "a\n\nb", "<5>a\n<5>\n<5>b\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.lines, JournalLines(c.level, c.text)) << c.text;
}

// The value is a count of mebibytes shifted left by 20, so 16 gives 16 << 20. 1048576 MiB (2^40
// bytes) is the largest taken, and surrounding spaces are allowed. Signs, fractions, units, empty
// text and overflowing numbers are refused. bytes starts at 7, so a refused text must set it to 0.
TEST(AppRules, LuaMemoryLimitIsWholeMebibytesOrNothing)
{
    struct Case {
        const char* text;
        bool valid;
        uint64_t bytes;
    } cases[] = {
        {"0", true, 0},
        {"16", true, 16ull << 20},
        {" 64 ", true, 64ull << 20},
        {"1048576", true, 1ull << 40},
        {"1048577", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"1.5", false, 0},
        {"16MB", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t bytes = 7;
        EXPECT_EQ(c.valid, LuaMemoryLimitBytes(c.text, &bytes)) << c.text;
        EXPECT_EQ(c.bytes, bytes) << c.text;
    }
}

// With a message, the step and the message are joined by "failed:"; with an empty message, the
// step's return code is named instead.
TEST(AppRules, ScriptErrorReportsNameTheStep)
{
    EXPECT_EQ("main failed: x.lua:3: boom", ScriptErrorReport("main", 2, "x.lua:3: boom"));
    EXPECT_EQ("init returned 3", ScriptErrorReport("init", 3, ""));
    EXPECT_EQ("require 'agent' failed: module 'agent' not found",
              ScriptErrorReport("require 'agent'", 2, "module 'agent' not found"));
}

}  // namespace
