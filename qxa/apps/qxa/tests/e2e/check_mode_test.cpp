// The check mode of the real program: it judges the configuration, compiles
// every Lua module of every archive on the search path and finds the
// application module, running none of them, and writes nothing but the log.
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "testsupport/tree_snapshot.h"

using testsupport::SnapshotTree;

namespace {

// Writes "init-ran" beside the program when its init runs, and another
// marker when the module's body runs at all.
const char* const kApp =
    "local f = assert(io.open(dom:get('app.path.bin') .. '/body-ran', 'w')) f:close()\n"
    "return { init = function() local f = assert(io.open(dom:get('app.path.bin') .. '/init-ran', 'w')) f:close() "
    "return 0 end, main = function() return 0 end }\n";

// Fixture giving each test a fresh installation with an empty work directory, plus snapshots of
// the work directory and the installation that let a test prove a run changed nothing besides the
// logs.
class CheckMode : public ::testing::Test {
protected:
    // mkdir must return 0, so the work directory must not exist yet; if it does, the test stops
    // here before any case runs.
    void SetUp() override { ASSERT_EQ(mkdir(Work().c_str(), 0700), 0); }
    std::string Work() const { return inst.path("work"); }
    // The log and the trace (written when tracing is on) are the check's to
    // write; both are named after the application.
    std::map<std::string, std::string> WorkWithoutLog() const
    {
        // Leaves out the log and trace of both "qx_agent" and "other", because the last case runs
        // with -a other and its log is named other.log.
        return SnapshotTree(Work(), {"qx_agent.log", "qx_agent.trace", "other.log", "other.trace"});
    }
    std::map<std::string, std::string> InstallationTree() const
    {
        // Leaves out the entries named .out and .err and the work directory. Any other file added,
        // removed or changed in the installation breaks equality with an earlier snapshot.
        return SnapshotTree(inst.dir(), {".out", ".err", "work"});
    }

    Installation inst;
};

TEST_F(CheckMode, ReportsEachProblemWithItsFileAndLineAndRunsNothing)
{
    // The core archive's path prefixes every expected location, so a compile error in entry
    // util/strings.lua is reported as app + "/util/strings.lua:3: ...".
    const std::string app = inst.path("qxa_core/qx_agent.qxe");
    const std::string ext = inst.path("ext/tools.qxe");
    struct Case {
        const char* what;
        std::map<std::string, std::string> appArchive;  // entries of qxa_core/qx_agent.qxe
        std::map<std::string, std::string> extArchive;  // entries of ext/tools.qxe, given with -z; empty: none
        std::string ini;
        std::vector<std::string> args;  // after "-w <work> --check"
        int status;
        std::vector<std::string> errors;  // on standard error
        std::string verdict;              // on standard output
    } cases[] = {
        {"a good installation",
         {{"qx_agent.lua", kApp}, {"util/strings.lua", "return {}"}},
         {{"tools/init.lua", "return {}"}},
         "StopTimeout=10\n",
         {},
         0,
         {},
         "Lua modules compiled; application module 'qx_agent' found in " + app + "/qx_agent.lua"},
        {"a syntax error in a module the application has not required yet",
         {{"qx_agent.lua", kApp}, {"util/strings.lua", "return {\n  broken = function(\nend\n}"}},
         {},
         "",
         {},
         65,
         {"error: " + app + "/util/strings.lua:3: <name> or '...' expected near 'end'"},
         "Check failed (status 65)"},
        {"a syntax error in an archive of the command line",
         {{"qx_agent.lua", kApp}},
         {{"tools/init.lua", "local x = = 1"}},
         "",
         {},
         65,
         {ext + "/tools/init.lua:1: unexpected symbol near '='"},
         "Check failed (status 65)"},
        {"a syntax error in the application module",
         {{"qx_agent.lua", "return {"}},
         {},
         "",
         {},
         65,
         {"error: " + app + "/qx_agent.lua:1: unexpected symbol near <eof>",
          "error loading module 'qx_agent' from archive '" + app},
         "application module 'qx_agent' does not load"},
        {"a bad configuration value",
         {{"qx_agent.lua", kApp}},
         {},
         "Trace=Appl\nStartTimeout=0\nStopTimout=3\n",
         {},
         78,
         {Work() +
              "/qx_agent.ini:2: error: StartTimeout = '0' is out of range; allowed: 1 to 86400 seconds (default 30)",
          Work() + "/qx_agent.ini:3: warning: unknown key 'StopTimout' ignored (did you mean 'StopTimeout'?)"},
         "Check failed (status 78)"},
        {"a bad value and a syntax error: both reported, the configuration's status",
         {{"qx_agent.lua", kApp}, {"bad.lua", "x ="}},
         {},
         "StopTimeout=never\n",
         {},
         78,
         {"StopTimeout = 'never' is not a whole number", app + "/bad.lua:1: unexpected symbol near <eof>"},
         "Check failed (status 78)"},
        {"no application module of that name",
         {{"qx_agent.lua", kApp}},
         {},
         "",
         {"-a", "other"},
         66,
         {"module 'other' not found:", "no core archive '" + inst.path("qxa_core/other.qxe") + "'"},
         "application module 'other' not found"},
    };
    // All cases share one installation, so each case undoes what it adds. The ini is removed
    // before the next case starts, and the extension archive is removed at the end of the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inst.AddArchive("qxa_core/qx_agent.qxe", c.appArchive);
        std::vector<std::string> args{"-w", Work(), "--check"};
        // An empty extension map means no -z argument, so the check sees only the core archive.
        if (!c.extArchive.empty()) {
            inst.AddArchive("ext/tools.qxe", c.extArchive);
            args.insert(args.end(), {"-z", ext});
        }
        // Case arguments follow --check; for example, {"-a", "other"} gives -w <work> --check -a
        // other.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Removes the previous case's ini. An empty ini field then means no file at all, not an
        // empty file.
        std::remove((Work() + "/qx_agent.ini").c_str());
        if (!c.ini.empty())
            WriteFile(Work() + "/qx_agent.ini", c.ini);
        // The snapshots are taken after the ini is written, so the ini counts as existing state;
        // any file the check creates or edits, other than the logs, makes the later comparisons
        // fail.
        const auto work = WorkWithoutLog();
        const auto installation = InstallationTree();

        RunResult r = inst.Run(args);
        ASSERT_FALSE(r.timedOut);
        // The statuses in the table are 0 for a pass, 65 when a module does not compile, 66 when
        // the application module is missing, and 78 for a bad configuration value, which wins even
        // when a syntax error is also present.
        EXPECT_EQ(r.code, c.status) << r.out << r.err;
        for (const std::string& error : c.errors)
            EXPECT_TRUE(Contains(r.err, error)) << error << "\nin\n" << r.err;
        // Error strings are only matched as substrings, so a case without expected errors must
        // leave standard error completely empty.
        if (c.errors.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(Contains(r.out, c.verdict)) << r.out;
        // The head is built from the expected status; status 65, for example, gives "Check failed
        // (status 65): ", which must open standard output.
        const std::string head =
            c.status == 0 ? "Check passed: " : "Check failed (status " + std::to_string(c.status) + "): ";
        // rfind(head, 0) can only match at position 0, so this is a starts-with test.
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        // With the extension archive given on the command line, the summary must count three
        // archives.
        if (!c.extArchive.empty()) {
            EXPECT_TRUE(Contains(r.out, ": 3 archives, ")) << r.out;
        }
        // The log is named after the application: -a other writes other.log, and without -a the
        // name is qx_agent.log.
        const std::string appName = c.args.size() == 2 && c.args[0] == "-a" ? c.args[1] : "qx_agent";
        EXPECT_TRUE(Contains(ReadFile(Work() + "/" + appName + ".log"), c.verdict));
        // Nothing of the application ran, and nothing but the log was written.
        EXPECT_FALSE(FileExists(inst.path("body-ran")));
        EXPECT_FALSE(FileExists(inst.path("init-ran")));
        // Map equality compares every path and its contents, not just the count of entries.
        EXPECT_TRUE(WorkWithoutLog() == work);
        EXPECT_TRUE(InstallationTree() == installation);
        // Removes the extension archive so that a following case without one starts without it.
        std::remove(ext.c_str());
    }
}

TEST_F(CheckMode, InstallsNoPackageAndMakesNoWorkDirectory)
{
    inst.AddAppModule("qx_agent", kApp);
    // The .qxu package carries an empty qxa_core/qx_agent.qxe. Applying it would change the
    // installation tree, which the snapshot comparison after the check would catch.
    inst.AddArchive("Plugin-Alpha-11.0.0-100.sparc.qxp", {{"new.txt", "new"}});
    inst.AddArchive("Plugin-Old-11.0.0-100.sparc.qxu", {{"qxa_core/qx_agent.qxe", ""}});
    const auto installation = InstallationTree();
    // This directory is never created; the check, run with it as work directory, must leave it
    // absent.
    const std::string missing = inst.path("missing-work");

    RunResult r = inst.Run({"-w", missing, "--check", "-i"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Check passed")) << r.out;
    EXPECT_TRUE(InstallationTree() == installation);
    EXPECT_FALSE(FileExists(inst.path("init-ran")));
    struct stat st;
    // stat fails only while the path still does not exist.
    EXPECT_NE(stat(missing.c_str(), &st), 0) << "the check made the work directory";

    // The same installation starts for real.
    RunResult started = inst.Run({"-w", Work()});
    // The real start runs init and writes its marker, which shows the earlier missing marker came
    // from the check itself and not from a broken application.
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_TRUE(FileExists(inst.path("init-ran")));
}

}  // namespace
