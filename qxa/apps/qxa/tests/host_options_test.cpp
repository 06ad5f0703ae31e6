/*
 * Ties the command-line option table kHostOptions to everything derived from it: the README
 * options table, the wx usage text, the manual page and the HostSettings that SettingsFromOptions
 * builds. SettingsFromOptions turns parsed options into an ordered list of domain assignments,
 * derived paths, warnings and at most one refusal message. The helper _settings fixes the program
 * path and name and replaces the readability check with a fixed answer, so no test touches real
 * files. _written flattens the assignments into comparable strings, where the order matters
 * because later assignments take precedence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wx/cmdline.h>

#include <qxa_core/domain_keys.h>

#include "host_options.h"
#include "test_support.h"

namespace {

using Names = std::set<std::string>;

Names _names_of(const OptionRow& row)
{
    Names names;
    // An empty short name (first character NUL) means the row has only a long form.
    if (*row.shortName)
        names.insert(std::string("-") + row.shortName);
    names.insert(std::string("--") + row.longName);
    return names;
}

// The option names of each row of README's "### Options" table: every
// backquoted text of the first column that begins with "-", up to a space.
std::vector<Names> _readme_option_rows()
{
    std::ifstream file(QXA_SOURCE_DIR "/README.md");
    std::string line;
    while (std::getline(file, line) && line != "### Options") {
    }
    std::vector<Names> rows;
    // The table ends at the next heading. Only rows starting with '| `' are read, which skips the
    // header and separator rows.
    while (std::getline(file, line) && line.rfind("#", 0) != 0) {
        if (line.rfind("| `", 0) != 0)
            continue;
        // cell is the text between the leading '|' and the next one, which is the first column.
        std::string cell = line.substr(1, line.find('|', 1) - 1);
        Names names;
        // After each backquoted span, the search resumes past its closing backquote. Text is cut
        // at its first space, so '-w DIR' yields '-w'.
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            size_t close = cell.find('`', open + 1);
            std::string text = cell.substr(open + 1, close - open - 1);
            if (text.rfind("-", 0) == 0)
                names.insert(text.substr(0, text.find(' ')));
            open = close + 1;
        }
        rows.push_back(names);
    }
    return rows;
}

TEST(HostOptions, ReadmeListsEveryRowOfTheTableAndNoOther)
{
    std::vector<Names> table;
    for (const OptionRow& row : kHostOptions)
        if (row.kind != OptionKind::Parameter)
            table.push_back(_names_of(row));
    std::vector<Names> readme = _readme_option_rows();
    ASSERT_FALSE(readme.empty());
    // Both lists are sorted because the README order need not follow the table's; duplicate rows
    // still count.
    std::sort(table.begin(), table.end());
    std::sort(readme.begin(), readme.end());
    EXPECT_EQ(table, readme);
}

TEST(HostOptions, UsageTextFollowsTheTable)
{
    ScopedApp app;
    wxCmdLineParser parser;
    // OnInitCmdLine registers every option of the table into the parser, which then renders the
    // usage text.
    app->OnInitCmdLine(parser);
    std::string usage = parser.GetUsageString().utf8_string();
    // The first line names every option and the parameters; one line each
    // follows for the options, with its description.
    std::string synopsis = usage.substr(0, usage.find('\n'));
    // Both cursors only move forward, so each option must appear after the previous one; this
    // checks the table's order, not mere presence. The list search starts after the synopsis line.
    size_t inSynopsis = 0;
    size_t inList = synopsis.size();
    for (const OptionRow& row : kHostOptions) {
        // The synopsis shows a parameter by its usage text and an option by its short form when it
        // has one, otherwise by its long form.
        std::string shown = row.kind == OptionKind::Parameter ? std::string(row.usage)
                            : *row.shortName                  ? std::string("-") + row.shortName
                                                              : std::string("--") + row.longName;
        size_t at = synopsis.find("[" + shown, inSynopsis);
        ASSERT_NE(at, std::string::npos) << shown << " in\n" << usage;
        inSynopsis = at + shown.size();
        if (row.kind == OptionKind::Parameter)
            continue;
        std::string line = (*row.shortName ? shown + ", " : std::string()) + "--" + row.longName;
        // Each option's list line starts with two spaces and names '-s, --long' or only '--long'.
        at = usage.find("\n  " + line, inList);
        ASSERT_NE(at, std::string::npos) << line << " in\n" << usage;
        inList = at + line.size();
        if (row.usage) {
            // The description starts after the first tab of that line and must run to the end of
            // the line.
            EXPECT_EQ(usage.substr(usage.find('\t', at) + 1, strlen(row.usage) + 1), std::string(row.usage) + "\n")
                << line;
        }
    }
}

// The variables `settings` writes, as "key=value" ("key!" for a flag), in order.
std::vector<std::string> _written(const HostSettings& settings)
{
    std::vector<std::string> out;
    for (const DomainAssignment& v : settings.variables)
        out.push_back(v.key.utf8_string() + (v.flag ? "!" : "=" + v.text.utf8_string()));
    return out;
}

HostSettings _settings(const ParsedOptions& options, bool readable = true)
{
    // The program path and name are fixed, and the readable callback ignores its path and always
    // answers `readable`.
    OptionInputs inputs{"/opt/q/bin/qx_agent", "qx_agent", [readable](const wxString&) { return readable; }};
    return SettingsFromOptions(options, inputs);
}

// The expected order is: the program path, then the name, then the work and ini paths, then
// switches and path options, then trace, then raw -d assignments, then unit-test mode. The -d
// app.name=other is written after -a's app.name=mine, while appName stays 'mine'. '/var/q/../w' is
// normalised to '/var/w', the ini file is named after the program, and the quotes around 'Appl'
// are stripped.
TEST(HostOptions, VariablesAreWrittenInTheOrderThatDecidesPrecedence)
{
    HostSettings s = _settings({{"domain_var", "app.name=other"},
                                {"appname", "mine"},
                                {"trace", "'Appl'"},
                                {"test", ""},
                                {"background", ""},
                                {"plugins", "x,y"},
                                {"lua_path", "/l/@"},
                                {"workdir", "/var/q/../w"}});
    std::vector<std::string> expected = {
        "app.path.exe=/opt/q/bin/qx_agent",
        "app.name=mine",
        "app.path.work=/var/w",
        "app.path.ini=/var/w/qx_agent.ini",
        "app.path.ini.global=/etc/qx_agent.conf",
        "app.background!",
        "app.lua.path=/l/x;/l/y",
        "app.plugins=x,y",
        "app.trace=Appl",
        "app.name=other",
        "app.mode.unittest!",
    };
    EXPECT_EQ(_written(s), expected);
    // defaultName is false because -a gave a name explicitly.
    EXPECT_EQ(s.appName, "mine");
    EXPECT_FALSE(s.defaultName);
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_TRUE(s.refusal.empty());
}

TEST(HostOptions, RulesOfSingleOptions)
{
    // Written always: app.path.exe, app.name, app.path.work, app.path.ini,
    // app.path.ini.global.
    const size_t always = 5;
    // A refusal does not stop later assignments: both --background and --service are still
    // written. A malformed -d is dropped with a warning, and only the first '=' splits key from
    // text. A unit-test path with '*' or '?' skips the readability check, but a plain path must be
    // readable. Runner options after the path are validated, and values such as --junit must be
    // given. An empty -a keeps the default name.
    struct Case {
        ParsedOptions options;
        bool readable;
        std::vector<std::string> warnings;
        std::string refusal;
        std::string unitTest;
        std::vector<std::string> added;  // written after those always written
    } cases[] = {
        {{{"background", ""}, {"service", ""}},
         true,
         {},
         "--background and --service exclude each other",
         "",
         {"app.background!", "app.service!"}},
        {{{"domain_var", "=x"}},
         true,
         {"Ignoring invalid domain variable specification '=x': expected name=value format\n"},
         "",
         "",
         {}},
        {{{"domain_var", "x"}},
         true,
         {"Ignoring invalid domain variable specification 'x': expected name=value format\n"},
         "",
         "",
         {}},
        {{{"domain_var", "a=b=c"}}, true, {}, "", "", {"a=b=c"}},
        {{{"domain_var", "name="}}, true, {}, "", "", {"name="}},
        {{{"unittest", "/t/missing.lua"}}, false, {}, "/t/missing.lua: not found", "", {}},
        {{{"unittest", "/t/missing.lua --junit r.xml"}}, false, {}, "/t/missing.lua: not found", "", {}},
        {{{"unittest", "/t/missing.lua \t --tap r.tap"}}, false, {}, "/t/missing.lua: not found", "", {}},
        {{{"unittest", "/t/a.lua --fast"}},
         true,
         {},
         "/t/a.lua --fast: unknown test runner option '--fast' (known: --pattern, --exclude, --junit, --tap, "
         "--no-init)",
         "",
         {}},
        {{{"unittest", "/t/a.lua --junit"}}, true, {}, "/t/a.lua --junit: --junit needs a value", "", {}},
        {{{"unittest", "/t/*.lua --pattern Net --no-init"}},
         false,
         {},
         "",
         "/t/*.lua --pattern Net --no-init",
         {"app.mode.unittest!"}},
        {{{"unittest", "/t/*.lua"}}, false, {}, "", "/t/*.lua", {"app.mode.unittest!"}},
        {{{"unittest", "/t/a?.lua"}}, false, {}, "", "/t/a?.lua", {"app.mode.unittest!"}},
        {{{"unittest", "/t/a.lua"}}, true, {}, "", "/t/a.lua", {"app.mode.unittest!"}},
        {{{"appname", ""}}, true, {}, "", "", {}},
        {{{"status", ""}, {"stop", ""}}, true, {}, "--status and --stop exclude each other", "", {}},
        {{{"background", ""}, {"stop", ""}},
         true,
         {},
         "--stop queries a running agent; it excludes --background and --service",
         "",
         {"app.background!"}},
        {{{"service", ""}, {"status", ""}},
         true,
         {},
         "--status queries a running agent; it excludes --background and --service",
         "",
         {"app.service!"}},
        {{{"status", ""}}, true, {}, "", "", {}},
    };
    for (const Case& c : cases) {
        HostSettings s = _settings(c.options, c.readable);
        // Each case is labelled by its first option and text, so a failure names the case.
        std::string label = c.options.begin()->first + " " + c.options.begin()->second.utf8_string();
        EXPECT_EQ(s.warnings, c.warnings) << label;
        EXPECT_EQ(s.refusal, c.refusal) << label;
        EXPECT_EQ(s.unitTest.utf8_string(), c.unitTest) << label;
        std::vector<std::string> written = _written(s);
        std::vector<std::string> added;
        // Path and name variables are filtered out so that only the extras are compared; the size
        // check then proves exactly five were always written.
        for (const std::string& v : written)
            if (v.rfind("app.path.", 0) != 0 && v.rfind("app.name=", 0) != 0)
                added.push_back(v);
        EXPECT_EQ(added, c.added) << label;
        EXPECT_EQ(written.size(), always + c.added.size()) << label;
        // No case gives an accepted name, so the program name stays in force and defaultName
        // holds, even for an empty -a.
        EXPECT_EQ(s.appName, "qx_agent") << label;
        EXPECT_TRUE(s.defaultName) << label;
    }
}

// The name is refused if it holds '/' or '..' anywhere (even 'a..b'), holds a control character
// (shown escaped as \xNN), or is empty. An empty name can only arrive through -d app.name=. Every
// refusal carries kUsageStatus; acceptance leaves status 0.
TEST(HostOptions, ApplicationNamesMustBePlainFileNames)
{
    struct Case {
        const char* option;  // "appname", or "domain_var" for "app.name=<name>"
        std::string name;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"appname", "agent-2.x", ""},
        {"appname", "a..b", "Application name 'a..b' is not a plain file name (it holds '..'); refusing it"},
        {"appname", "../x", "Application name '../x' is not a plain file name (it holds '/'); refusing it"},
        {"appname", "..", "Application name '..' is not a plain file name (it holds '..'); refusing it"},
        {"appname", "a/b", "Application name 'a/b' is not a plain file name (it holds '/'); refusing it"},
        {"appname", "x\ty",
         "Application name 'x\\x09y' is not a plain file name (it holds a control character); refusing it"},
        {"appname", "x\x7f",
         "Application name 'x\\x7f' is not a plain file name (it holds a control character); "
         "refusing it"},
        {"domain_var", "../../etc/x",
         "Application name '../../etc/x' is not a plain file name (it holds '/'); refusing it"},
        {"domain_var", "", "Application name '' is not a plain file name (it is empty); refusing it"},
        {"domain_var", "other", ""},
    };
    for (const Case& c : cases) {
        const wxString value = wxString::FromUTF8(c.name);
        // The -d cases wrap the name as 'app.name=<name>'.
        HostSettings s = _settings({{c.option, std::string(c.option) == "appname" ? value : "app.name=" + value}});
        EXPECT_EQ(s.refusal, c.refusal) << c.option << " " << c.name;
        EXPECT_EQ(s.refusalStatus, c.refusal.empty() ? 0 : kUsageStatus) << c.name;
    }
}

TEST(HostOptions, AWorkDirectoryGivenAsDomainVariableIsKeptForTheTrustCheck)
{
    // Only the exact key app.path.work given with -d is kept. A longer key or the -w option leaves
    // domainWorkDirectory empty.
    EXPECT_EQ(_settings({{"domain_var", "app.path.work=/tmp/w"}}).domainWorkDirectory, "/tmp/w");
    EXPECT_EQ(_settings({{"domain_var", "app.path.workx=/tmp/w"}}).domainWorkDirectory, "");
    EXPECT_EQ(_settings({{"workdir", "/tmp/w"}}).domainWorkDirectory, "");
}

TEST(HostOptions, EveryRowNamingADomainVariablePublishesItWhenGiven)
{
    size_t rows = 0;
    for (const OptionRow& row : kHostOptions) {
        if (!row.domainKey)
            continue;
        ++rows;
        const bool isSwitch = row.kind == OptionKind::Switch;
        // Switches are given with empty text and other rows with the text 'v'.
        HostSettings s = _settings({{row.longName, isSwitch ? "" : "v"}});
        std::vector<std::string> written = _written(s);
        const std::string expected = std::string(row.domainKey) + (isSwitch ? "!" : "=v");
        EXPECT_EQ(std::count(written.begin(), written.end(), expected), 1) << row.longName;
        // Exactly one assignment is added compared with no options, so the row publishes nothing
        // besides its key.
        EXPECT_EQ(_written(_settings({})).size() + 1, written.size()) << row.longName;
    }
    // This guards against a vacuous pass when no row names a domain key.
    EXPECT_GT(rows, 0u);
}

// The manual page has one entry per row, in the table's order with the
// framework's switches last: the names, the value's name, the description.
TEST(HostOptions, ManualDescribesEveryOptionOfTheTable)
{
    std::vector<const OptionRow*> rows;
    // Two passes collect the non-framework rows in table order, then the framework rows.
    for (bool framework : {false, true})
        for (const OptionRow& row : kHostOptions)
            if (row.kind != OptionKind::Parameter && (row.kind == OptionKind::Framework) == framework)
                rows.push_back(&row);
    const std::string manual = ManualOptions();
    std::vector<std::string> entries;
    // The manual is split at each '.TP' line. An entry runs to the next '.TP', and the last one
    // runs to the end of the text.
    for (size_t at = manual.find(".TP\n"); at != std::string::npos;) {
        size_t next = manual.find(".TP\n", at + 4);
        entries.push_back(manual.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4));
        at = next;
    }
    ASSERT_EQ(entries.size(), rows.size()) << manual;
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow& row = *rows[i];
        ASSERT_TRUE(row.manual && *row.manual) << row.longName;
        // Exactly the Value rows carry a manualValue.
        EXPECT_EQ(row.manualValue != nullptr, row.kind == OptionKind::Value) << row.longName;
        const std::string head = entries[i].substr(0, entries[i].find('\n'));
        const std::string longName = std::string("\\-\\-") + row.longName;
        // The roff heading is '.BR' with the escaped short and long names when a short name
        // exists, '.BR' with the long name when a value name follows, and plain '.B' otherwise. A
        // value name then continues in italics.
        std::string expected = *row.shortName    ? ".BR \\-" + std::string(row.shortName) + " \", \" " + longName
                               : row.manualValue ? ".BR " + longName
                                                 : ".B " + longName;
        if (row.manualValue)
            expected += " \" \\fI";
        EXPECT_EQ(head.substr(0, expected.size()), expected) << entries[i];
        // Everything after the heading line must be exactly the row's manual text plus a newline.
        EXPECT_EQ(entries[i].substr(head.size() + 1), std::string(row.manual) + "\n") << entries[i];
    }
}

TEST(HostOptions, PluginsApplyToEveryPathOptionAndWorkDefaultsBesideTheProgram)
{
    HostSettings s = _settings({{"zippath", "/z/@.qxe"}, {"lua_cpath", "/c/@.so"}, {"plugins", "a,b"}});
    // Each '@' placeholder is expanded once per plugin, and the results are joined with ';'.
    // Without -w, the work folder is 'work' beside the program, and the ini file is named after
    // the program.
    EXPECT_EQ(s.zipPath, "/z/a.qxe;/z/b.qxe");
    EXPECT_EQ(s.luaCPath, "/c/a.so;/c/b.so");
    EXPECT_EQ(s.workDirectory, "/opt/q/bin/work");
    EXPECT_EQ(s.iniFile, "/opt/q/bin/work/qx_agent.ini");
}

}  // namespace
