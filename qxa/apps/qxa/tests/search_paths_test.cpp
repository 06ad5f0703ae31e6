/*
 * Covers how the agent builds its Lua archive search list. ExpandPathPlugins and Tokenize are
 * tested as plain text helpers, IsExtensionVersionLine and JudgeExtensionVersionLine as the rule
 * for the "version:" line of an extension's .version file, and ExpandZippath on a real agent
 * folder. The ZippathExpansion fixture names the app qx_agent and turns on the Appl trace. Each of
 * its tests writes archives, sets the extension folder and zip path, runs ExpandZippath, then
 * reads back app.lua.zippath, the logged warnings and the trace file.
 */
#include <climits>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <qxa_core/domain_keys.h>

#include "agent_fixture.h"
#include "app_test_access.h"
#include "search_path_rules.h"
#include "version_rules.h"

namespace {

TEST(ExpandPathPlugins, Examples)
{
    struct Case {
        const char* paths;
        const char* plugins;
        const char* expected;
    } cases[] = {
        {"/x/@/?.lua", "", "/x/@/?.lua"},
        {"/lib/@.so", "a,b", "/lib/a.so;/lib/b.so"},
        {"/lib/?.so", "a,b", "/lib/?.so;/lib/?.so"},
        {"/opt/a/@/?.lua;/opt/b/?.lua", "x,y", "/opt/a/x/?.lua;/opt/a/y/?.lua;/opt/b/?.lua;/opt/b/?.lua"},
        {";/x/@", "p", "/x/p"},
        {"/x/@;;/y/@", "p", "/x/p;;/y/p"},
        {"/x/@;", "p", "/x/p"},
        {"", "p", ""},
        {"/x/@@", "p", "/x/pp"},
        {"/x/@", ",p", "/x/;/x/p"},
        {"/x/@", "p,", "/x/p"},
    };
    // Each ';'-separated path is repeated once per plugin name, with every '@' replaced, and a
    // path without '@' is still repeated. No plugins leaves the text unchanged. A leading or
    // trailing empty path is dropped, but an inner one is kept. An empty plugin name before a
    // comma counts; a trailing one does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paths) + " with " + c.plugins);
        EXPECT_EQ(ExpandPathPlugins(c.paths, c.plugins), c.expected);
    }
}

TEST(Tokenize, SkipsEmptyPiecesAndAppends)
{
    struct Case {
        const char* text;
        std::vector<wxString> tokens;
    } cases[] = {
        {"a;b", {"a", "b"}}, {";;a;;b;;", {"a", "b"}}, {"", {}},
        {";;;", {}},         {"single", {"single"}},   {"a; b", {"a", " b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // out starts with "kept" to show that Tokenize appends rather than replaces. Empty pieces
        // are skipped and spaces inside a piece are kept.
        std::vector<wxString> out{"kept"};
        Tokenize(out, c.text, L";");
        std::vector<wxString> expected{"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(out, expected);
    }
    std::vector<wxString> out;
    // Every character of the delimiter string separates, here both ';' and ','.
    Tokenize(out, "a;b,c", L";,");
    EXPECT_EQ(out, (std::vector<wxString>{"a", "b", "c"}));
}

TEST(ExtensionVersionLine, Judgement)
{
    using V = ExtensionVersionLine;
    struct Case {
        const char* line;
        V::Verdict verdict;
        long major, minor, patch;
    } cases[] = {
        {"version: 11.0.0-7", V::Match, 11, 0, 0},
        {"version:11.0.0-7 trailing text", V::Match, 11, 0, 0},
        {"version:  11. 0. 0- 7", V::Match, 11, 0, 0},
        {"version: 11.1.0-7", V::Mismatch, 11, 1, 0},
        {"version: 12.0.0-7", V::Mismatch, 12, 0, 0},
        {"version: 11.0.1-0", V::Mismatch, 11, 0, 1},
        {"version: 11.0.0", V::Malformed, 0, 0, 0},
        {"version: 11.0.0 -7", V::Malformed, 0, 0, 0},
        {"version: 11.0-7", V::Malformed, 0, 0, 0},
        {"version: x", V::Malformed, 0, 0, 0},
        {"version:", V::Malformed, 0, 0, 0},
        {"version: 99999999999999999999999.0.0-1", V::Mismatch, LONG_MAX, 0, 0},
    };
    // Judged against 11.0.0. Spaces may follow the colon, each dot and the dash, but not come
    // before the dash. The dash and build number are required, and text after them is ignored.
    // Only major, minor and patch are compared. An overflowing major reads as LONG_MAX and is a
    // Mismatch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(IsExtensionVersionLine(c.line));
        const V v = JudgeExtensionVersionLine(c.line, 11, 0, 0);
        EXPECT_EQ(v.verdict, c.verdict);
        // The numbers are checked only when the line parsed.
        if (c.verdict != V::Malformed) {
            EXPECT_EQ(v.majorNumber, c.major);
            EXPECT_EQ(v.minorNumber, c.minor);
            EXPECT_EQ(v.patchNumber, c.patch);
        }
    }
    // The line must begin with exactly the lower-case "version:", so a leading space or a capital
    // V fails.
    EXPECT_FALSE(IsExtensionVersionLine(" version: 11.0.0-7"));
    EXPECT_FALSE(IsExtensionVersionLine("Version: 11.0.0-7"));
    EXPECT_FALSE(IsExtensionVersionLine("name: x"));
}

class ZippathExpansion : public AgentFolderTest {
protected:
    void SetUp() override
    {
        // The app name qx_agent adds qx_agent.qxe as a core archive beside qxa.qxe. The Appl trace
        // makes ExpandZippath write the trace that Trace() reads from the work folder.
        AgentFolderTest::SetUp();
        app->SetAppName("qx_agent");
        Inside(*app).dom()->SetWx(QxaCore::DomKey::kName, "qx_agent");
        Inside(*app).dom()->SetWx(QxaCore::DomKey::kTrace, "Appl");
    }

    void Archive(const std::string& name) { WriteZip(In(name), {{"mod.lua", "return {}"}}); }
    // An archive with a sibling <name>.version file holding the given text.
    void Versioned(const std::string& name, const std::string& version)
    {
        Archive(name);
        WriteFile(In(name + ".version"), version);
    }

    std::string Published() { return Inside(*app).dom()->Get("app.lua.zippath"); }
    std::string Trace() { return ReadFile(work + "/qx_agent.trace"); }
};

TEST_F(ZippathExpansion, BuildsTheListInOrderWithVersionChecks)
{
    Archive("qxa_core/qx_agent.qxe");
    Archive("qxa_core/qxa.qxe");
    Archive("lib/exact.qxe");
    // B-ok is expected before a-ok: the matches of a pattern are ordered by byte value, capitals
    // first.
    Versioned("lib/B-ok.qxe", "name: beta\nversion: 11.0.0-7\n");
    // A CRLF line end still counts as a good version line.
    Versioned("lib/a-ok.qxe", "version: 11.0.0-1\r\n");
    Versioned("lib/c-newer.qxe", "version: 11.1.0-7\n");
    Archive("lib/d-no-version-file.qxe");
    // Only the first version: line counts. It is short here, so the archive is refused even though
    // a good line follows.
    Versioned("lib/e-short.qxe", "version: 11.0.0\nversion: 11.0.0-7\n");
    // "version 11.0.0-7" lacks the colon, so no version line is found.
    Versioned("lib/f-no-line.qxe", "name: f\nversion 11.0.0-7\n");
    // Neither the hidden archive nor the one in a subfolder matches *.qxe in lib.
    Versioned("lib/.hidden.qxe", "version: 11.0.0-7\n");
    Versioned("lib/deeper/g.qxe", "version: 11.0.0-7\n");
    Versioned("ext/Z.qxe", "version: 11.0.0-2\n");
    Versioned("ext/y.qxe", "version: 10.0.0-2\n");
    WriteFile(In("ext/notes.txt"), "not an archive");

    // Both $NAME and ${NAME} are expanded from the environment. The variable is unset after the
    // call.
    setenv("QXA_ZIPPATH_TEST_DIR", (bin + "/lib").c_str(), 1);
    Inside(*app).extensionDir() = "ext";
    // Relative entries resolve under bin, and the empty entry is skipped. A literal name is taken
    // without a version check, even twice, while a wildcard match must pass it. So exact.qxe is
    // both listed and warned about. missing.qxe warns "no matches", but a missing folder under
    // nodir stays silent.
    Inside(*app).zipPath() = "lib/exact.qxe;;$QXA_ZIPPATH_TEST_DIR/*.qxe;missing.qxe;nodir/*.qxe;"
                             "${QXA_ZIPPATH_TEST_DIR}/exact.qxe";

    LogCapture log;
    app->ExpandZippath();
    unsetenv("QXA_ZIPPATH_TEST_DIR");

    // Core archives come first, then zip path results in order, then the extension folder's
    // archives.
    const std::vector<std::string> expected = {
        In("qxa_core/qx_agent.qxe"), In("qxa_core/qxa.qxe"), In("lib/exact.qxe"), In("lib/B-ok.qxe"),
        In("lib/a-ok.qxe"),          In("lib/exact.qxe"),    In("ext/Z.qxe"),
    };
    std::string joined;
    for (const std::string& p : expected)
        joined += (joined.empty() ? "" : ";") + p;
    EXPECT_EQ(Published(), joined);
    // The zip path is cleared once it has been expanded.
    EXPECT_TRUE(Inside(*app).zipPath().empty());

    const std::string lib = bin + "/lib/";
    const std::vector<std::string> warnings = {
        "Ignoring extension '" + lib + "c-newer.qxe' since its version (11.1.0) doesn't match ours (11.0.0)",
        "Extension file '" + lib +
            "d-no-version-file.qxe' does not have a corresponding '.version' file. It will not be enabled.",
        "File '" + lib + "e-short.qxe.version' did not contain a properly formatted 'version:' line. Extension '" +
            lib + "e-short.qxe' will not be enabled.",
        "Extension file '" + lib + "exact.qxe' does not have a corresponding '.version' file. It will not be enabled.",
        "File '" + lib + "f-no-line.qxe.version' does not contain a 'version:' line. Extension '" + lib +
            "f-no-line.qxe' will not be enabled.",
        "missing.qxe: no matches",
        "Ignoring extension '" + bin + "/ext/y.qxe' since its version (10.0.0) doesn't match ours (11.0.0)",
    };
    EXPECT_EQ(log.at(wxLOG_Warning), warnings);
    // Nothing besides these warnings is logged.
    EXPECT_EQ(log.messages().size(), warnings.size());

    const std::string trace = Trace();
    // The trace shows the full spec with the extension folder's pattern appended after a ';'.
    EXPECT_NE(trace.find("zipFilespec: lib/exact.qxe;;$QXA_ZIPPATH_TEST_DIR/*.qxe;missing.qxe;"
                         "nodir/*.qxe;${QXA_ZIPPATH_TEST_DIR}/exact.qxe;" +
                         bin + "/ext/*.qxe"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Adding extension file '" + In("ext/Z.qxe") + "' to the search path."), std::string::npos);
    EXPECT_NE(trace.find("app.lua.zippath '" + joined + "' "), std::string::npos);
}

TEST_F(ZippathExpansion, ExtensionFolderAloneComesAfterTheCoreArchives)
{
    Archive("qxa_core/qxa.qxe");
    Versioned("../extensions/one.qxe", "version: 11.0.0-3\n");
    // In("..") reaches root/extensions. The folder is given with a .. part, and the trace and the
    // result show it normalised.
    Inside(*app).extensionDir() = wxString::FromUTF8(root / "extensions/../extensions");

    LogCapture log;
    app->ExpandZippath();

    EXPECT_EQ(Published(), In("qxa_core/qxa.qxe") + ";" + (root / "extensions/one.qxe"));
    EXPECT_NE(Trace().find("zipFilespec: " + (root / "extensions/*.qxe")), std::string::npos);
    // The absent qx_agent.qxe core archive is not warned about.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ZippathExpansion, ApplicationNamedQxaHasOneCoreArchive)
{
    // Under the app name qxa only qxa.qxe is a core archive, so qx_agent.qxe is left out.
    app->SetAppName("qxa");
    Archive("qxa_core/qxa.qxe");
    Archive("qxa_core/qx_agent.qxe");

    app->ExpandZippath();

    EXPECT_EQ(Published(), In("qxa_core/qxa.qxe"));
}

TEST_F(ZippathExpansion, NothingFoundLeavesTheVariableAlone)
{
    Inside(*app).dom()->Set(QxaCore::DomKey::kLuaZipPath, std::string("/earlier/value.qxe"));
    Inside(*app).extensionDir() = "no-such-folder";
    // bin holds no .qxe files directly and the named extension folder is missing, so nothing
    // matches.
    Inside(*app).zipPath() = "nodir/*.qxe;" + wxString::FromUTF8(bin) + "/*.qxe";

    LogCapture log;
    app->ExpandZippath();

    // With nothing found, the earlier value stays and the trace records "app.lua.zippath empty"
    // instead.
    EXPECT_EQ(Published(), "/earlier/value.qxe");
    EXPECT_TRUE(Inside(*app).zipPath().empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_NE(Trace().find("app.lua.zippath empty \n"), std::string::npos) << Trace();
}

}  // namespace
