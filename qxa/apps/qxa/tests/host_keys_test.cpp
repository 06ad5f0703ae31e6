/*
 * Checks the host configuration-key table kHostKeys and the functions that use it. Keys are found
 * by exact name or by wildcard rows. Values are parsed as whole numbers, judged against each key's
 * range, and replaced by the key's default when they are unusable. Problems are located on their
 * line in the INI text and formatted with the file, the line and what the key allows. The README
 * table and the manual page must name exactly the keys in kHostKeys. TempDir and WriteFile supply
 * real files for the checks that read from disk.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config_check.h"
#include "host_keys.h"
#include "test_support.h"

namespace {

// Exact names match case-sensitively. A '*.' row needs a non-empty prefix before the dot and
// exactly the suffix after it. 'sqlite.config*' needs text after its prefix, so the bare prefix
// finds no row.
TEST(HostKeys, NamesAndPatternsFindTheirRow)
{
    struct Case {
        const char* name;
        const char* row;  // nullptr: unknown
    } cases[] = {
        {"StopTimeout", "StopTimeout"},
        {"stoptimeout", nullptr},
        {"Trace", "Trace"},
        {"myapp.Trace", "*.Trace"},
        {".Trace", nullptr},
        {"myapp.Tracex", nullptr},
        {"sqlite.config.uri", "sqlite.config*"},
        {"sqlite.config", nullptr},
        {"sqlite.conf", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const HostKey* key = FindHostKey(c.name);
        if (c.row) {
            // ASSERT ends the whole test at the first expected row that is not found, so key->name
            // is never read through a null pointer.
            ASSERT_NE(key, nullptr) << c.name;
            EXPECT_STREQ(key->name, c.row) << c.name;
        } else {
            EXPECT_EQ(key, nullptr) << c.name;
        }
    }
}

// Only plain decimal text with an optional minus counts as a number: a leading '+', hex, a decimal
// point, inner spaces or a suffix reject it, while leading zeros are fine. Text beyond the long
// long range still counts as a number but sets the overflow flag.
TEST(HostKeys, WholeNumbers)
{
    struct Case {
        const char* text;
        bool number;
        long long value;
        bool overflow;
    } cases[] = {
        {"30", true, 30, false},
        {"+7", false, 0, false},
        {"-5", true, -5, false},
        {"007", true, 7, false},
        {"9223372036854775807", true, LLONG_MAX, false},
        {"-9223372036854775808", true, LLONG_MIN, false},
        {"9223372036854775808", true, 0, true},
        {"-9223372036854775809", true, 0, true},
        {"99999999999999999999999", true, 0, true},
        {"", false, 0, false},
        {"-", false, 0, false},
        {"abc", false, 0, false},
        {"30s", false, 0, false},
        {"3 0", false, 0, false},
        {"0x1e", false, 0, false},
        {"1.5", false, 0, false},
    };
    for (const Case& c : cases) {
        // The value is preset to -1, which no case expects, so a result that was never written
        // shows up as a mismatch.
        long long value = -1;
        bool overflow = false;
        EXPECT_EQ(ParseWholeNumber(c.text, value, overflow), c.number) << c.text;
        if (c.number) {
            EXPECT_EQ(overflow, c.overflow) << c.text;
            // After an overflow the stored value is unspecified, so only the flag is compared.
            if (!c.overflow) {
                EXPECT_EQ(value, c.value) << c.text;
            }
        }
    }
}

// Surrounding whitespace is trimmed before the check, so ' 45\t' passes. StopTimeout allows 1 to
// 86400. An overflowing number counts as OutOfRange, not NotANumber. Trace, FIPSMode and '*.Trace'
// take free text and accept anything, even empty text. A misspelt name is Unknown.
TEST(HostKeys, ValuesJudgedByTheirKey)
{
    struct Case {
        const char* name;
        const char* value;
        KeyFault fault;
    } cases[] = {
        {"StopTimeout", "30", KeyFault::None},
        {"StopTimeout", "1", KeyFault::None},
        {"StopTimeout", "86400", KeyFault::None},
        {"StopTimeout", " 45\t", KeyFault::None},
        {"StopTimeout", "abc", KeyFault::NotANumber},
        {"StopTimeout", "", KeyFault::NotANumber},
        {"StopTimeout", "0", KeyFault::OutOfRange},
        {"StopTimeout", "-1", KeyFault::OutOfRange},
        {"StopTimeout", "86401", KeyFault::OutOfRange},
        {"StartTimeout", "0", KeyFault::OutOfRange},
        {"StartTimeout", "99999999999999999999", KeyFault::OutOfRange},
        {"DumpLevel", "-3", KeyFault::None},
        {"DumpLevel", "full", KeyFault::NotANumber},
        {"sqlite.config.mmap_size", "268435456", KeyFault::None},
        {"sqlite.config.uri", "yes", KeyFault::NotANumber},
        {"Trace", "", KeyFault::None},
        {"FIPSMode", "anything at all", KeyFault::None},
        {"x.Trace", "Appl", KeyFault::None},
        {"StopTimout", "30", KeyFault::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JudgeHostKey(c.name, c.value), c.fault) << c.name << "=" << c.value;
}

// Any value that JudgeHostKey would fault falls back to the key's default. For StopTimeout, 'abc',
// '0' and an absent value all give 30. DumpLevel's default is 0, and the pattern key
// sqlite.config.uri gives 0 for 'x'.
TEST(HostKeys, ANumberIsTheValueWhenUsableAndTheDefaultOtherwise)
{
    struct Case {
        const char* name;
        const char* value;  // nullptr: absent
        long long number;
    } cases[] = {
        {"StopTimeout", "45", 45}, {"StopTimeout", " 45 ", 45},  {"StopTimeout", "abc", 30},
        {"StopTimeout", "0", 30},  {"StopTimeout", nullptr, 30}, {"DumpLevel", "2", 2},
        {"DumpLevel", "full", 0},  {"DumpLevel", nullptr, 0},    {"sqlite.config.uri", "x", 0},
    };
    for (const Case& c : cases) {
        // The pointer passed must stay valid during the call, so it is taken from this local; a
        // null pointer stands for a key that is absent.
        const std::string value = c.value ? c.value : "";
        EXPECT_EQ(HostKeyNumber(c.name, c.value ? &value : nullptr), c.number) << c.name << " " << value;
    }
}

// Suggestions tolerate case differences and small slips such as a missing or changed letter. Names
// too far from every key, such as Timeout, Colour or the two-letter Tr, get an empty string.
TEST(HostKeys, AnUnknownKeyNamesTheKnownOneItIsClosestTo)
{
    struct Case {
        const char* name;
        const char* similar;
    } cases[] = {
        {"StopTimout", "StopTimeout"},
        {"stoptimeout", "StopTimeout"},
        {"StartTimeOut", "StartTimeout"},
        {"Dumplevel", "DumpLevel"},
        {"FIPSmode", "FIPSMode"},
        {"Trce", "Trace"},
        {"Timeout", ""},
        {"Colour", ""},
        {"Tr", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimilarHostKey(c.name), c.similar) << c.name;
}

// Bad timeout values are errors and state the allowed range and the default. DumpLevel only warns
// that its default applies, pattern keys warn that the value is ignored, and unknown keys warn,
// adding a suggestion when one exists. A valid value yields no problem at all.
TEST(HostKeys, ProblemsNameTheKeyTheFileAndWhatIsAllowed)
{
    struct Case {
        const char* name;
        const char* value;
        std::string formatted;  // empty: no problem
    } cases[] = {
        {"StopTimeout", "abc",
         "/w/qx_agent.ini:3: error: StopTimeout = 'abc' is not a whole number; allowed: 1 to 86400 seconds "
         "(default 30)"},
        {"StartTimeout", "0",
         "/w/qx_agent.ini:3: error: StartTimeout = '0' is out of range; allowed: 1 to 86400 seconds (default 30)"},
        {"DumpLevel", "full",
         "/w/qx_agent.ini:3: warning: DumpLevel = 'full' is not a whole number; the default 0 "
         "applies"},
        {"sqlite.config.uri", "yes",
         "/w/qx_agent.ini:3: warning: sqlite.config.uri = 'yes' is not a whole number; ignored"},
        {"StopTimout", "5",
         "/w/qx_agent.ini:3: warning: unknown key 'StopTimout' ignored (did you mean "
         "'StopTimeout'?)"},
        {"Colour", "red", "/w/qx_agent.ini:3: warning: unknown key 'Colour' ignored"},
        {"StopTimeout", "45", ""},
    };
    for (const Case& c : cases) {
        std::vector<ConfigProblem> problems = JudgeConfigEntry("/w/qx_agent.ini", 3, c.name, c.value);
        if (c.formatted.empty()) {
            EXPECT_TRUE(problems.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << c.name;
        EXPECT_EQ(FormatConfigProblem(problems[0]), c.formatted);
        // The error flag must agree with the ': error: ' marker in the formatted text, so severity
        // and wording cannot diverge.
        EXPECT_EQ(problems[0].error, c.formatted.find(": error: ") != std::string::npos) << c.name;
    }
    ConfigProblem noLine{true, "/etc/qx_agent.conf", 0, "x"};
    EXPECT_EQ(FormatConfigProblem(noLine), "/etc/qx_agent.conf: error: x");
    EXPECT_EQ(FormatConfigProblem(noLine, false), "/etc/qx_agent.conf: x");
}

TEST(HostKeys, TheLineOfAKeyIsItsLastAssignmentInTheRootSection)
{
    const std::string text = "; comment\n"
                             "# StopTimeout=1\n"
                             "StopTimeout = 5\n"
                             "  Trace=Appl\n"
                             "StopTimeout=7\r\n"
                             "[group]\n"
                             "DumpLevel=1\n";
    struct Case {
        const char* key;
        int line;
    } cases[] = {{"StopTimeout", 5}, {"Trace", 4}, {"DumpLevel", 0}, {"Missing", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(FindKeyLine(text, c.key), c.line) << c.key;
}

TEST(HostKeys, TheReaderSeesRootEntriesWithTheirValuesExpanded)
{
    // The variable is set with overwrite and removed right after parsing, so no other test sees
    // it.
    setenv("QXA_TEST_TIMEOUT", "45", 1);
    const auto entries = ConfigEntries("StopTimeout=$QXA_TEST_TIMEOUT\nTrace = Appl,Cmd \n[group]\nDumpLevel=1\n");
    unsetenv("QXA_TEST_TIMEOUT");
    // The entries are compared as sets, so their order does not matter. Spaces around '=' are
    // dropped, but the trailing space in 'Appl,Cmd ' is kept. The entry under [group] is excluded.
    std::set<std::pair<std::string, std::string>> found(entries.begin(), entries.end());
    std::set<std::pair<std::string, std::string>> expected{{"StopTimeout", "45"}, {"Trace", "Appl,Cmd "}};
    EXPECT_EQ(found, expected);
}

TEST(HostKeys, LinesWithoutAValueAreFound)
{
    // Only 'StopTimeout 30', a root line with no '=', is reported. Blank lines, comment lines,
    // 'b=' with an empty value and lines after a section header are not.
    EXPECT_EQ(LinesWithoutValue("a=1\nStopTimeout 30\n\n# c\n; c\nb=\n[g]\nnot in root\n"), std::vector<int>{2});
    EXPECT_TRUE(LinesWithoutValue("").empty());
}

// Problems carry the 1-based line of their entry. StartTimeout=0 lies under [other], outside the
// root section, so it yields nothing. A missing file yields no problems at all.
TEST(HostKeys, AConfigurationFileIsJudgedWithItsLines)
{
    TempDir dir;
    const std::string file = dir / "qx_agent.ini";
    WriteFile(file, "Trace=Appl\nStopTimeout=abc\nStopTimout=5\n[other]\nStartTimeout=0\n");
    std::vector<std::string> lines;
    for (const ConfigProblem& p : CheckConfigurationFile(file))
        lines.push_back(FormatConfigProblem(p));
    std::vector<std::string> expected{
        file + ":2: error: StopTimeout = 'abc' is not a whole number; allowed: 1 to 86400 seconds (default 30)",
        file + ":3: warning: unknown key 'StopTimout' ignored (did you mean 'StopTimeout'?)",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(CheckConfigurationFile(dir / "missing.ini").empty());
}

TEST(HostKeys, ConfigurationFilesThatCannotBeReadAreReported)
{
    TempDir dir;
    // A FIFO and a directory both exist but are not regular files. Each must give exactly one
    // problem, a warning rather than an error.
    ASSERT_EQ(mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {{dir / "fifo.ini", "cannot read the file: not a regular file"},
                 {dir / "folder.ini", "cannot read the file: not a regular file"}};
    for (const Case& c : cases) {
        std::vector<ConfigProblem> problems = CheckConfigurationFile(c.path);
        ASSERT_EQ(problems.size(), 1u) << c.path;
        EXPECT_FALSE(problems[0].error);
        EXPECT_EQ(problems[0].text, c.text);
    }
}

// The names in the first column of README's configuration table.
std::set<std::string> _readme_keys()
{
    std::ifstream file(QXA_SOURCE_DIR "/README.md");
    std::string line;
    // Skip to the configuration heading, then to the table's header row. The separator row has no
    // backquotes and so adds nothing.
    while (std::getline(file, line) && line != "### Configuration file") {
    }
    while (std::getline(file, line) && line.rfind("| Key |", 0) != 0) {
    }
    std::set<std::string> keys;
    // The table ends at the first line that does not start with '|'.
    while (std::getline(file, line) && line.rfind("|", 0) == 0) {
        const size_t open = line.find('`');
        const size_t close = line.find('`', open + 1);
        // Only a backquoted name that opens before the second '|', inside the first column,
        // counts; backquotes in later columns are ignored.
        if (open != std::string::npos && close != std::string::npos && open < line.find('|', 1))
            keys.insert(line.substr(open + 1, close - open - 1));
    }
    return keys;
}

TEST(HostKeys, ReadmeListsEveryKeyOfTheTable)
{
    std::set<std::string> table;
    // Comparing whole sets fails both on keys missing from the README and on extra README rows.
    for (const HostKey& key : kHostKeys)
        table.insert(key.name);
    EXPECT_EQ(_readme_keys(), table);
}

TEST(HostKeys, TheManualDescribesEveryKeyWithWhatIsAllowed)
{
    // Each key needs a '.B name' line and an 'Allowed: ...' line built by DescribeAllowed, so the
    // manual's limits must match the table's.
    const std::string manual = ManualKeys();
    for (const HostKey& key : kHostKeys) {
        EXPECT_NE(manual.find(".B " + std::string(key.name) + "\n"), std::string::npos) << key.name;
        EXPECT_NE(manual.find("Allowed: " + DescribeAllowed(key) + ".\n"), std::string::npos) << key.name;
    }
}

}  // namespace
