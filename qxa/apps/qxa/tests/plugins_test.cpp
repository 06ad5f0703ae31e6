/*
 * Exercises the agent's plugin package handling. It covers how a package file name yields the
 * plugin name and passes the version rule, and the install and uninstall passes run on an
 * AgentFolderTest folder. Each pass test writes packages through In(), runs InstallNewPlugins or
 * UninstallOldPlugins, then checks the files left, agent_events.log in the work folder (read by
 * _read_events) and the captured log. After a pass that handled packages, the qxa.HeartbeatNow
 * flag in the app's dom is expected set. When no package was found, the flag is expected absent.
 */
#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "app_test_access.h"
#include "version_rules.h"

namespace {

// One package file name, the plugin name expected from it, and whether its version part passes
// against 11.0.0.
struct NameCase {
    const char* file;
    const char* plugin;
    bool versionAccepted;
};

TEST(PluginPackageName, PluginNameAndVersionRule)
{
    // The plugin name is the text after the first dash up to the next dash or the last extension.
    // With no dash it is the whole name without its last extension. A version field that differs
    // in any way fails, including a fourth number. So does a missing platform part, which shifts
    // the field to Alpha. Names with no version, or an empty one as in a-b--1.x, are accepted.
    const NameCase cases[] = {
        {"Plugin-Alpha-11.0.0-100.sparc.qxp", "Alpha", true},
        {"Plugin-Alpha-11.0.1-100.sparc.qxp", "Alpha", false},
        {"Plugin-Alpha-10.0.0-100.sparc.qxp", "Alpha", false},
        {"Plugin-Alpha-11.0.0.1-100.sparc.qxp", "Alpha", false},
        // Without the platform part the version found is "Alpha".
        {"Plugin-Alpha-11.0.0-100.qxp", "Alpha", false},
        {"alpha.qxp", "alpha", true},
        {"alpha.sparc.qxp", "alpha.sparc", true},
        {"Plugin-Alpha.qxp", "Alpha", true},
        {"Plugin-Alpha.sparc.qxp", "Alpha.sparc", true},
        {"Plugin-Alpha-100.sparc.qxp", "Alpha", false},
        {"a-b--1.x.qxp", "b", true},
        {"Plugin-Alpha-11.0.0-100.sparc.qxu", "Alpha", true},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.file);
        // The folder is arbitrary. GetName drops only the last extension, so the version rule sees
        // text such as Plugin-Alpha-11.0.0-100.sparc.
        const wxFileName package("/opt/agent", c.file);
        EXPECT_EQ(getPluginName(package), c.plugin);
        EXPECT_EQ(PackageVersionAccepted(package.GetName(), "11.0.0"), c.versionAccepted);
    }
}

TEST(PluginPackageName, ComparesVersionAsWholeCaseSensitiveText)
{
    // The version is compared as exact text: the prefix 11.0 does not pass, and V1 differs from v1
    // by case.
    EXPECT_TRUE(PackageVersionAccepted("P-A-11.0.0-1.x", "11.0.0"));
    EXPECT_FALSE(PackageVersionAccepted("P-A-11.0.0-1.x", "11.0"));
    EXPECT_FALSE(PackageVersionAccepted("P-A-V1-1.x", "v1"));
}

TEST(PluginPackageCallbacks, NullContextOrEntry)
{
    wxString dest = "/nonexistent/x";
    // Both callbacks return false without an app context, but with one they return true for a null
    // entry.
    EXPECT_FALSE(CAgentApp::InstallPluginZipCB(nullptr, nullptr, &dest));
    EXPECT_FALSE(CAgentApp::UninstallPluginZipCB(nullptr, nullptr, &dest));
    ScopedApp app;
    EXPECT_TRUE(CAgentApp::InstallPluginZipCB(&*app, nullptr, &dest));
    EXPECT_TRUE(CAgentApp::UninstallPluginZipCB(&*app, nullptr, &dest));
}

// One parsed line of agent_events.log. time holds whole seconds and millis holds milliseconds, as
// the pass test checks that time equals millis / 1000.
struct Event {
    int number = 0;
    std::string severity;
    long long time = 0;
    long long millis = 0;
    std::string text;
};

// Returns the value after " key=" in a line, or empty when the key is absent. start skips the
// space, the key and the '='. A quoted value runs to the last quote in the whole line, so it is
// only read whole when no later field holds a quote. An unquoted value runs to the next space, or
// to the end when substr gets npos minus start.
std::string _field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size() + 2;
    if (line[start] == '"')
        return line.substr(start + 1, line.rfind('"') - start - 1);
    return line.substr(start, line.find(' ', start) - start);
}

// The agent events recorded in the work directory, in order.
std::vector<Event> _read_events(const std::string& work)
{
    std::vector<Event> events;
    // Each line is one event. A line lacking event, time or millis hands an empty string to stoi
    // or stoll, which throw and end the test.
    std::istringstream lines(ReadFile(work + "/agent_events.log"));
    std::string line;
    while (std::getline(lines, line)) {
        Event e;
        e.number = std::stoi(_field(line, "event"));
        e.severity = _field(line, "severity");
        e.time = std::stoll(_field(line, "time"));
        e.millis = std::stoll(_field(line, "millis"));
        e.text = _field(line, "text");
        events.push_back(e);
    }
    return events;
}

class PluginPasses : public AgentFolderTest {
protected:
    // True only when qxa.HeartbeatNow exists in the dom and holds true.
    bool Heartbeat()
    {
        bool flag = false;
        return Inside(*app).dom()->Get("qxa.HeartbeatNow", flag) && flag;
    }
};

// The one error logged names `path` and carries the system error `code`.
void _expect_unable_to_delete(const LogCapture& log, const std::string& path, int code)
{
    // Exactly one error is expected. rfind at position 0 tests that it starts with "Unable to
    // delete <path>", and it must also contain "error <code>:" with the errno value the deletion
    // met.
    const std::vector<std::string> errors = log.at(wxLOG_Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Unable to delete " + path, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("error " + std::to_string(code) + ":"), std::string::npos) << errors[0];
}

TEST_F(PluginPasses, InstallsMatchingPackagesInOrderAndReportsEach)
{
    // One package for each outcome: Alpha accepted, Beta and Gamma refused on version (Gamma lacks
    // the platform part), a bare alpha.qxp with a stale marker, a core package with a side file, a
    // hidden package, one in a subfolder, and a file that is not a zip.
    WriteZip(In("Plugin-Alpha-11.0.0-100.sparc.qxp"), {{"alpha.txt", "A"}, {"alpha/init.lua", "return 'alpha'"}});
    WriteZip(In("Plugin-Beta-11.0.1-100.sparc.qxp"), {{"beta.txt", "B"}});
    WriteZip(In("Plugin-Gamma-11.0.0-100.qxp"), {{"gamma.txt", "G"}});
    WriteZip(In("alpha.qxp"), {{"lower.txt", "new"}});
    WriteFile(In("alpha.qxp.done"), "old marker");
    WriteZip(In("Agent-Core-11.0.0-100.sparc.qxp"), {{"core.txt", "C"}});
    WriteFile(In("Agent-Core.readme"), "core");
    WriteZip(In(".hidden.qxp"), {{"hidden.txt", "H"}});
    WriteZip(In("sub/Plugin-Sub-11.0.0-1.sparc.qxp"), {{"subpkg.txt", "S"}});
    WriteFile(In("Plugin-Broken-11.0.0-1.sparc.qxp"), "this is not a zip archive");

    LogCapture log;
    // The two timestamps bound the millis of every event written during the pass.
    const long long before = QxaCore::TimeNowMillis();
    app->InstallNewPlugins();
    const long long after = QxaCore::TimeNowMillis();

    EXPECT_EQ(ReadFile(In("alpha/init.lua")), "return 'alpha'");
    EXPECT_EQ(ReadFile(In("alpha.txt")), "A");
    EXPECT_EQ(ReadFile(In("lower.txt")), "new");
    // An installed package is replaced by its .done marker, and alpha.qxp's old marker is
    // overwritten.
    EXPECT_FALSE(FileExists(In("Plugin-Alpha-11.0.0-100.sparc.qxp")));
    EXPECT_TRUE(FileExists(In("Plugin-Alpha-11.0.0-100.sparc.qxp.done")));
    EXPECT_FALSE(FileExists(In("alpha.qxp")));
    EXPECT_NE(ReadFile(In("alpha.qxp.done")), "old marker");

    // Rejected and failed packages stay for the next start; nothing of theirs lands.
    for (const char* kept : {"Plugin-Beta-11.0.1-100.sparc.qxp", "Plugin-Gamma-11.0.0-100.qxp",
                             "Plugin-Broken-11.0.0-1.sparc.qxp", ".hidden.qxp", "sub/Plugin-Sub-11.0.0-1.sparc.qxp"})
        EXPECT_TRUE(FileExists(In(kept))) << kept;
    // None of the refused, failed, hidden or subfolder packages leave their contents, and neither
    // does the core package.
    for (const char* absent : {"beta.txt", "gamma.txt", "hidden.txt", "subpkg.txt", "core.txt"})
        EXPECT_FALSE(FileExists(In(absent))) << absent;

    // Core packages are removed, never unpacked, never reported.
    EXPECT_FALSE(FileExists(In("Agent-Core-11.0.0-100.sparc.qxp")));
    // A file sharing the Agent-Core prefix, here a readme, is removed with the core package.
    EXPECT_FALSE(FileExists(In("Agent-Core.readme")));

    struct Expected {
        int number;
        const char* severity;
        std::string text;
    } expected[] = {
        {5101, "info", "Alpha|Plugin-Alpha-11.0.0-100.sparc|" + In("Plugin-Alpha-11.0.0-100.sparc.qxp")},
        {5102, "error", "Beta|Plugin-Beta-11.0.1-100.sparc|" + In("Plugin-Beta-11.0.1-100.sparc.qxp")},
        {5102, "error", "Broken|Plugin-Broken-11.0.0-1.sparc|" + In("Plugin-Broken-11.0.0-1.sparc.qxp")},
        {5102, "error", "Gamma|Plugin-Gamma-11.0.0-100|" + In("Plugin-Gamma-11.0.0-100.qxp")},
        {5101, "info", "alpha|alpha|" + In("alpha.qxp")},
    };
    // Events come in byte order of file name, capitals before lower case: Alpha, Beta, Broken,
    // Gamma, alpha. 5101 info marks an install and 5102 error a failure. The text is plugin name,
    // GetName and full path, joined by '|'.
    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(events[i].number, expected[i].number);
        EXPECT_EQ(events[i].severity, expected[i].severity);
        EXPECT_EQ(events[i].text, expected[i].text);
        EXPECT_GE(events[i].millis, before);
        EXPECT_LE(events[i].millis, after);
        // time must equal millis truncated to whole seconds.
        EXPECT_EQ(events[i].time, events[i].millis / 1000);
    }

    // Of the failures only the version rejections are logged here; the core
    // library speaks for a damaged archive.
    const std::string prefix = "Plugin file '";
    const std::string suffix = "' does not match QXA core version, not installing";
    // Only Beta and Gamma warn. Broken fails inside the archive and leaves no warning from this
    // code.
    EXPECT_EQ(log.at(wxLOG_Warning), (std::vector<std::string>{prefix + In("Plugin-Beta-11.0.1-100.sparc.qxp") + suffix,
                                                               prefix + In("Plugin-Gamma-11.0.0-100.qxp") + suffix}));
    // No deletion failed, so no Unable to delete error may appear.
    for (const std::string& error : log.at(wxLOG_Error))
        EXPECT_EQ(error.find("Unable to delete"), std::string::npos) << error;
    EXPECT_TRUE(Heartbeat());
}

TEST_F(PluginPasses, EntryLeavingTheFolderFailsThePackage)
{
    // The .. entry would land in root, the folder above. The whole package fails: nothing lands
    // outside, the package stays without a marker, and one 5102 error is recorded.
    WriteZip(In("Plugin-Evil-11.0.0-1.sparc.qxp"), {{"../escaped.txt", "x"}, {"fine.txt", "y"}});

    app->InstallNewPlugins();

    EXPECT_FALSE(FileExists(root / "escaped.txt"));
    EXPECT_TRUE(FileExists(In("Plugin-Evil-11.0.0-1.sparc.qxp")));
    EXPECT_FALSE(FileExists(In("Plugin-Evil-11.0.0-1.sparc.qxp.done")));
    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 5102);
    EXPECT_EQ(events[0].severity, "error");
}

TEST_F(PluginPasses, MarkerThatCannotBeWrittenIsLoggedWithTheSystemError)
{
    WriteZip(In("alpha.qxp"), {{"lower.txt", "new"}});
    // A folder occupies the marker's path, so writing the marker fails with EISDIR. The content is
    // still unpacked and the package stays. The logged error names the package path, while the
    // event is still 5101.
    WriteFile(In("alpha.qxp.done/occupied"), "a folder in the marker's place");

    LogCapture log;
    app->InstallNewPlugins();

    EXPECT_EQ(ReadFile(In("lower.txt")), "new");
    EXPECT_TRUE(FileExists(In("alpha.qxp")));
    _expect_unable_to_delete(log, In("alpha.qxp"), EISDIR);
    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 5101);
}

TEST_F(PluginPasses, RemovesNamedFilesAndThePackage)
{
    WriteFile(In("old.lua"), "x");
    WriteFile(In("lib/old.so"), "x");
    WriteFile(In("keep.lua"), "x");
    // The removal package lists the files to delete. A listed file that never existed is skipped
    // without an error, and the unlisted keep.lua stays.
    WriteZip(In("Plugin-Old-11.0.0-1.sparc.qxu"), {{"lib/old.so", ""}, {"never-there.lua", ""}, {"old.lua", ""}});
    // Junk is not a zip, so it fails and stays. Its 5106 error comes before Old's 5105 info
    // because J sorts before O.
    WriteFile(In("Plugin-Junk-1.sparc.qxu"), "not a zip archive");

    LogCapture log;
    app->UninstallOldPlugins();

    EXPECT_FALSE(FileExists(In("old.lua")));
    EXPECT_FALSE(FileExists(In("lib/old.so")));
    EXPECT_TRUE(FileExists(In("keep.lua")));
    EXPECT_FALSE(FileExists(In("Plugin-Old-11.0.0-1.sparc.qxu")));
    EXPECT_TRUE(FileExists(In("Plugin-Junk-1.sparc.qxu")));

    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].number, 5106);
    EXPECT_EQ(events[0].severity, "error");
    EXPECT_EQ(events[0].text, "Junk|Plugin-Junk-1.sparc|" + In("Plugin-Junk-1.sparc.qxu"));
    EXPECT_EQ(events[1].number, 5105);
    EXPECT_EQ(events[1].severity, "info");
    EXPECT_EQ(events[1].text, "Old|Plugin-Old-11.0.0-1.sparc|" + In("Plugin-Old-11.0.0-1.sparc.qxu"));
    // A removal pass logs no warnings.
    EXPECT_TRUE(log.at(wxLOG_Warning).empty());
    for (const std::string& error : log.at(wxLOG_Error))
        EXPECT_EQ(error.find("Unable to delete"), std::string::npos) << error;
    EXPECT_TRUE(Heartbeat());
}

TEST_F(PluginPasses, RemovalPackageThatCannotBeDeletedIsLoggedWithTheSystemError)
{
    // The package names itself, so it is already gone when its turn comes.
    WriteZip(In("self.qxu"), {{"self.qxu", ""}});

    LogCapture log;
    app->UninstallOldPlugins();

    EXPECT_FALSE(FileExists(In("self.qxu")));
    // Its own entry already deleted the package, so the final deletion meets ENOENT and logs it.
    // The event is still 5105, and with no dash both name parts are self.
    _expect_unable_to_delete(log, In("self.qxu"), ENOENT);
    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 5105);
    EXPECT_EQ(events[0].text, "self|self|" + In("self.qxu"));
}

TEST_F(PluginPasses, RemovalEntryLeavingTheFolderDeletesNothingOutside)
{
    WriteFile(root / "outside.txt", "precious");
    // An entry escaping the folder fails the package: outside.txt keeps its content, the package
    // stays, and one 5106 event is recorded.
    WriteZip(In("Plugin-Bad-1.sparc.qxu"), {{"../outside.txt", ""}});

    app->UninstallOldPlugins();

    EXPECT_EQ(ReadFile(root / "outside.txt"), "precious");
    EXPECT_TRUE(FileExists(In("Plugin-Bad-1.sparc.qxu")));
    const std::vector<Event> events = _read_events(work);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 5106);
}

// Only packages directly in the folder and not hidden count, and a .done marker is not a package.
// With none found, no event log is created and the heartbeat key is never set.
TEST_F(PluginPasses, NoPackagesNoEventsNoHeartbeat)
{
    WriteZip(In("sub/Plugin-Sub-11.0.0-1.sparc.qxp"), {{"a", "b"}});
    WriteZip(In(".Plugin-Hidden-1.sparc.qxu"), {{"a", ""}});
    WriteFile(In("Plugin-Alpha-11.0.0-100.sparc.qxp.done"), "installed earlier");

    app->UninstallOldPlugins();
    app->InstallNewPlugins();

    EXPECT_FALSE(FileExists(work + "/agent_events.log"));
    bool flag = false;
    EXPECT_FALSE(Inside(*app).dom()->Get("qxa.HeartbeatNow", flag));
}

}  // namespace
