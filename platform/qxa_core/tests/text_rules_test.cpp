/*
 * Table tests for the text helpers of internal.h: entry path normalising, module file names, trace
 * list matching, truth text, line escaping, pid parsing, time formatting and the SQLite setting
 * plan. Each table pairs an input with the expected result, and each failure prints its input.
 */
#include <gtest/gtest.h>

#include "internal.h"

using namespace QxaCore::detail;

TEST(SafeRelativePath, KeepsEntriesInsideAndRefusesTheRest)
{
    struct Case {
        const char* name;
        bool ok;
        const char* relative;
    } cases[] = {
        {"a/b.txt", true, "a/b.txt"},
        {"./a//./b.txt", true, "a/b.txt"},
        {"a/../b.txt", true, "b.txt"},
        {"dir/", true, "dir"},
        {"../evil", false, ""},
        {"a/../../evil", false, ""},
        {"..", false, ""},
        {"/tmp/x", false, ""},
        {"\\windows\\x", false, ""},
        {"a\\..\\..\\x", false, ""},
        {"", false, ""},
        {"./", false, ""},
    };
    for (const Case& c : cases) {
        // The output is only compared on success, so what a refusal leaves in it is not checked.
        std::string rel = "unchanged";
        EXPECT_EQ(SafeRelativePath(c.name, rel), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(rel, c.relative) << c.name;
        }
    }
}

TEST(ModuleEntryNames, DotsBecomeFoldersWithInitFallback)
{
    // Written over names left from a longer module's search.
    std::vector<std::string> names{"left/over/from/before.lua", "left/over/from/before/init.lua", "third"};
    // Three old names become two: the leftovers are overwritten and the third is dropped.
    ModuleEntryNames("a.b.c", names);
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/c.lua", "a/b/c/init.lua"}));
    ModuleEntryNames("x", names);
    EXPECT_EQ(names, (std::vector<std::string>{"x.lua", "x/init.lua"}));
}

TEST(TraceList, MatchesWholeNamesOnly)
{
    // Names are split at commas and trimmed of spaces, and only a whole name matches: "Appl" does
    // not match "Application", and an empty list or an empty name never matches.
    EXPECT_TRUE(ListNames("Appl,Cmd", "Cmd"));
    EXPECT_TRUE(ListNames(" Appl , qxa.Heartbeat ", "qxa.Heartbeat"));
    EXPECT_FALSE(ListNames("Application,Cmd", "Appl"));
    EXPECT_FALSE(ListNames("", "Appl"));
    EXPECT_FALSE(ListNames("Appl,Cmd", ""));
}

TEST(TextIsTrue, OneOrTrueInAnyCase)
{
    // Only "1" and "true" in any letter case; "yes", "2", prefixes and longer words are false.
    for (const char* t : {"1", "true", "TRUE", "True"})
        EXPECT_TRUE(TextIsTrue(t)) << t;
    for (const char* f : {"0", "yes", "", "truex", "2", "tru"})
        EXPECT_FALSE(TextIsTrue(f)) << f;
}

TEST(EscapeLineText, OneLineWithEveryCharacterRecoverable)
{
    // Quotes, backslashes, newline, carriage return and tab get backslash escapes, the control
    // byte 0x01 becomes \x01, and '|' and spaces stay; UTF-8 bytes above ASCII pass unchanged.
    EXPECT_EQ(EscapeLineText("Alpha|x \"q\" a\\b\nc\rd\te\x01"), "Alpha|x \\\"q\\\" a\\\\b\\nc\\rd\\te\\x01");
    EXPECT_EQ(EscapeLineText("ümlaut"), "ümlaut");
}

TEST(ParsePidText, AcceptsOnlyADecimalId)
{
    struct Case {
        const char* text;
        int pid;
    } cases[] = {
        {"123\n", 123},
        {"123", 123},
        {" 42 \r\n", 42},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {"12x\n", 0},
        {"-5\n", 0},
        {"99999999999\n", 0},
        {"2147483647", 2147483647},
        {"1\n2\n", 0},
    };
    // Spaces and one trailing line end are accepted; a sign, letters, a second line or a value
    // above 2147483647 gives 0, like empty text.
    for (const Case& c : cases)
        EXPECT_EQ(ParsePidText(c.text), c.pid) << c.text;
}

TEST(FormatLocalTime, MillisecondsAndStrftimeFields)
{
    // UTC makes local time equal UTC, so the result does not depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatLocalTime(1797501600123LL, "%Y-%m-%d %H:%M:%S.%l"), "2026-12-17 10:00:00.123");
    // %l is the milliseconds, always three digits: 7 ms gives "007"; %% still gives one percent
    // sign.
    EXPECT_EQ(FormatLocalTime(1797501600007LL, "%l%%"), "007%");
}

TEST(PlanSqliteConfig, KnownSettingsBecomeSteps)
{
    std::vector<std::string> rejected;
    // Six settings in: the unknown name, the second memstatus (5) and the count -1 are rejected,
    // in input order.
    auto steps = PlanSqliteConfig({{"sqlite.config.memstatus", 0},
                                   {"sqlite.config.lookaside_size", 512},
                                   {"sqlite.config.mmap_size", 1 << 20},
                                   {"sqlite.config.bogus", 1},
                                   {"sqlite.config.memstatus", 5},
                                   {"sqlite.config.lookaside_count", -1}},
                                  rejected);
    // Steps come out as memstatus, mmap, lookaside, although lookaside_size was given before
    // mmap_size.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].kind, SqliteStep::MemStatus);
    EXPECT_EQ(steps[0].first, 0);
    EXPECT_EQ(steps[1].kind, SqliteStep::MmapSize);
    EXPECT_EQ(steps[1].first, 1 << 20);
    EXPECT_EQ(steps[1].second, -1);  // maximum stays SQLite's own
    // Lookaside size and count form one step.
    EXPECT_EQ(steps[2].kind, SqliteStep::Lookaside);
    EXPECT_EQ(steps[2].first, 512);
    EXPECT_EQ(steps[2].second, 40);  // count stays SQLite's default
    EXPECT_EQ(rejected, (std::vector<std::string>{"sqlite.config.bogus", "sqlite.config.memstatus",
                                                  "sqlite.config.lookaside_count"}));
}
