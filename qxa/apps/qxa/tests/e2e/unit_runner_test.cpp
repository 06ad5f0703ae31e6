/*
 * End-to-end tests of the -u option, which runs LuaUnit test scripts between the application's
 * init and shutdown in place of main. Each test writes its scripts under t/ with Script. It runs
 * the program through RunTests, passing the script path and the runner options as one -u value. It
 * then checks the exit status, the output, any report files and the marker files the application
 * leaves. The status carries the outcome: the failure count up to 100, 101 when no test is
 * selected, 102 for a script that does not compile, 103 for a bad pattern or an unwritable report,
 * and 255 for a rejected value.
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

#include "e2e_support.h"

namespace {

// An application whose init, main and shutdown each leave a marker file.
std::string _marking_module(const std::string& dir)
{
    // The folder is spliced inside single quotes in the Lua source. Each step creates an empty
    // file named after itself.
    return "local function mark(name) local f = assert(io.open('" + dir +
           "/' .. name, 'w')) f:close() end\n"
           "return { init = function() mark('init') return 0 end,\n"
           "         main = function() mark('main') return 0 end,\n"
           "         shutdown = function() mark('shutdown') return 0 end }\n";
}

class UnitRunner : public ::testing::Test {
protected:
    Installation inst;
    std::string marks;
    void SetUp() override
    {
        marks = inst.path("marks");
        // Writing .keep creates the marks folder, because Lua's io.open creates no folders.
        WriteFile(marks + "/.keep", "");
        inst.AddAppModule("qx_agent", _marking_module(marks));
    }
    // The script path and the runner options travel as a single argument after -u, for example
    // ".../t/test_a.lua --fast".
    RunResult RunTests(const std::string& value) { return inst.Run({"-w", inst.path("work"), "-u", value}); }
    bool Marked(const std::string& name) { return FileExists(marks + "/" + name); }
    std::string Script(const std::string& name, const std::string& text)
    {
        WriteFile(inst.path("t/" + name), text);
        return inst.path("t/" + name);
    }
};

// Tests named TestNet.testA ... and TestDisk.testB: `failing` of the
// network tests fail.
std::string _suite(int passing, int failing)
{
    // TestDisk always has one passing test, so a suite holds passing + failing + 1 tests;
    // _suite(2, 1) holds testReads, testPass0, testPass1 and testFail0.
    std::string text = "TestNet = {}\nTestDisk = {}\nfunction TestDisk:testReads() end\n";
    for (int i = 0; i < passing; ++i)
        text += "function TestNet:testPass" + std::to_string(i) + "() end\n";
    for (int i = 0; i < failing; ++i)
        text += "function TestNet:testFail" + std::to_string(i) + "() error('broke " + std::to_string(i) + "') end\n";
    return text;
}

}  // namespace

TEST_F(UnitRunner, MissingScriptEndsTheRunBeforeInit)
{
    // The script does not exist. With or without trailing options, the message names the path
    // alone, and the run ends before init.
    for (const std::string& value : {inst.path("t/tset_app.lua"), inst.path("t/tset_app.lua") + " --junit r.xml"}) {
        RunResult r = RunTests(value);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(255, r.code) << r.err;
        EXPECT_TRUE(Contains(r.err, inst.path("t/tset_app.lua") + ": not found")) << r.err;
        EXPECT_FALSE(Marked("init"));
        EXPECT_FALSE(Marked("main"));
    }
    // An unknown runner option is refused the same way and also before init, even though the
    // script exists.
    RunResult bad = RunTests(Script("test_a.lua", _suite(1, 0)) + " --fast");
    EXPECT_EQ(255, bad.code);
    EXPECT_TRUE(Contains(bad.err, "unknown test runner option '--fast'")) << bad.err;
    EXPECT_FALSE(Marked("init"));
}

TEST_F(UnitRunner, StatusCountsFailuresUpToACapAndNeverWraps)
{
    struct Case {
        int passing, failing, status;
    } cases[] = {{3, 0, 0}, {2, 1, 1}, {0, 99, 99}, {0, 100, 100}, {1, 256, 100}};
    for (const Case& c : cases) {
        RunResult r = RunTests(Script("test_count.lua", _suite(c.passing, c.failing)));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(c.status, r.code) << c.failing << " failing\n" << r.err;
        EXPECT_TRUE(Marked("init"));
        EXPECT_FALSE(Marked("main"));
        // shutdown runs only after a run that passed.
        EXPECT_EQ(c.status == 0, Marked("shutdown")) << c.failing;
        // Only the shutdown marker is removed; the init marker stays, which is why the loop checks
        // only that init ran.
        std::remove((marks + "/shutdown").c_str());
    }
}

TEST_F(UnitRunner, NoTestFoundHasItsOwnStatus)
{
    struct Case {
        std::string value, message;
    } cases[] = {
        {Script("empty.lua", "local helper = 1\n"), "no test found"},
        {inst.path("t/nothing_*.lua"), "no test scripts match"},
        {Script("test_b.lua", _suite(2, 1)) + " --pattern Nowhere", "the patterns selected none"},
    };
    for (const Case& c : cases) {
        RunResult r = RunTests(c.value);
        // Status 101 covers three kinds of empty selection: a script without test tables, a
        // pattern matching no file, and patterns selecting no test.
        EXPECT_EQ(101, r.code) << c.value << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
    // The unclosed table makes the script fail to compile; the status is 102, and the message
    // names the file.
    RunResult broken = RunTests(Script("test_broken.lua", "TestX = {\n"));
    EXPECT_EQ(102, broken.code) << broken.err;
    EXPECT_TRUE(Contains(broken.err, "test_broken.lua:")) << broken.err;
    // "[" is not a valid pattern, so the status is 103.
    RunResult badPattern = RunTests(Script("test_c.lua", _suite(1, 0)) + " --pattern [");
    EXPECT_EQ(103, badPattern.code) << badPattern.err;
}

TEST_F(UnitRunner, PatternsSelectTests)
{
    std::string script = Script("test_sel.lua", _suite(2, 1));
    // --pattern Disk selects only TestDisk.testReads.
    RunResult disk = RunTests(script + " --pattern Disk");
    EXPECT_EQ(0, disk.code) << disk.out << disk.err;
    EXPECT_TRUE(Contains(disk.out, "TestDisk.testReads")) << disk.out;
    EXPECT_FALSE(Contains(disk.out, "TestNet.")) << disk.out;

    // --exclude Fail drops testFail0 from the network tests that --pattern Net selected, so the
    // run passes.
    RunResult net = RunTests(script + " --pattern Net --exclude Fail");
    EXPECT_EQ(0, net.code) << net.out;
    EXPECT_TRUE(Contains(net.out, "TestNet.testPass1")) << net.out;
    EXPECT_FALSE(Contains(net.out, "testFail")) << net.out;

    RunResult both = RunTests(script + " --pattern Disk --pattern Fail");
    // With both patterns, testFail0 is selected, and its one failure gives status 1.
    EXPECT_EQ(1, both.code) << both.out;

    // LuaUnit's own variables change nothing: the runner gives it every option.
    RunResult env = inst.Run({"-w", inst.path("work"), "-u", script + " --pattern Disk"},
                             {{"LUAUNIT_OUTPUT", "junit"}, {"LUAUNIT_JUNIT_FNAME", inst.path("stray.xml")}});
    // The output stays in text form, ending with "... Ok", and no file appears at the
    // LUAUNIT_JUNIT_FNAME path.
    EXPECT_EQ(0, env.code) << env.out << env.err;
    EXPECT_TRUE(Contains(env.out, "TestDisk.testReads ... Ok")) << env.out;
    EXPECT_FALSE(FileExists(inst.path("stray.xml")));
}

// The report lists every selected test, marks failures and errors, and
// survives messages that are not text.
TEST_F(UnitRunner, JUnitAndTapReports)
{
    // _suite(2, 2) gives five tests and TestOdd adds two, so seven in all. Four fail (two from
    // _suite, testBytes and testAssert), which gives status 4. testBytes raises a message that
    // holds XML special characters and bytes that are not text.
    std::string script =
        Script("test_rep.lua", _suite(2, 2) + "TestOdd = {}\n"
                                              "function TestOdd:testBytes() error('<&>\"\\1\\255 ]]>') end\n"
                                              "function TestOdd:testAssert() assertEquals(1, 2) end\n");
    std::string junit = inst.path("out/report.xml");
    std::string tap = inst.path("out/report.tap");
    // Writing .keep creates the out folder so the reports can be written there.
    WriteFile(inst.path("out/.keep"), "");
    RunResult r = RunTests(script + " --junit " + junit + " --tap " + tap);
    EXPECT_EQ(4, r.code) << r.out << r.err;

    // Python's minidom parses the JUnit file, so a message that breaks the XML makes system return
    // nonzero. The script prints each testcase as class.name, followed by FAIL if it has a failure
    // or error child.
    std::string check = "python3 -c 'import sys, xml.dom.minidom as m\n"
                        "d = m.parse(sys.argv[1])\n"
                        "cases = d.getElementsByTagName(\"testcase\")\n"
                        "for c in cases:\n"
                        "    bad = c.getElementsByTagName(\"failure\") + c.getElementsByTagName(\"error\")\n"
                        "    print(c.getAttribute(\"classname\") + \".\" + c.getAttribute(\"name\"), "
                        "\"FAIL\" if bad else \"ok\")\n"
                        "' '" +
                        junit + "' > '" + inst.path("out/parsed") + "'";
    ASSERT_EQ(0, system(check.c_str())) << ReadFile(junit);
    // The cases are expected in alphabetical order of class name and test name.
    EXPECT_EQ("TestDisk.testReads ok\n"
              "TestNet.testFail0 FAIL\n"
              "TestNet.testFail1 FAIL\n"
              "TestNet.testPass0 ok\n"
              "TestNet.testPass1 ok\n"
              "TestOdd.testAssert FAIL\n"
              "TestOdd.testBytes FAIL\n",
              ReadFile(inst.path("out/parsed")));
    std::string xml = ReadFile(junit);
    // Both kinds must appear: assertEquals yields a failure, while error() yields an error.
    EXPECT_TRUE(Contains(xml, "<failure message=")) << xml;
    EXPECT_TRUE(Contains(xml, "<error message=")) << xml;
    EXPECT_TRUE(Contains(xml, "file=\"" + script + "\"")) << xml;

    std::string tapText = ReadFile(tap);
    // The TAP plan counts all seven tests, and a failing line is followed by a "# " diagnostic.
    EXPECT_TRUE(Contains(tapText, "1..7\n")) << tapText;
    EXPECT_TRUE(Contains(tapText, "ok 1 - TestDisk.testReads\n")) << tapText;
    EXPECT_TRUE(Contains(tapText, "not ok 2 - TestNet.testFail0\n# ")) << tapText;

    // A report that cannot be written fails a run that passed.
    RunResult unwritable = RunTests(Script("test_ok.lua", _suite(1, 0)) + " --junit " + inst.path("no/such/r.xml"));
    // The one test passes, yet the report cannot be written into a missing folder, so the run ends
    // with 103.
    EXPECT_EQ(103, unwritable.code) << unwritable.err;
    EXPECT_TRUE(Contains(unwritable.err, "cannot write the junit report")) << unwritable.err;
}

TEST_F(UnitRunner, NoInitRunsTestsWithoutTheApplication)
{
    std::string script = Script("test_bare.lua", "TestBare = {}\n"
                                                 "function TestBare:testNoModule() assertNil(qxaAppModule) end\n");
    // With --no-init the application is never loaded: init, main and shutdown do not run, and
    // qxaAppModule is nil inside the test.
    RunResult r = RunTests(script + " --no-init");
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_FALSE(Marked("init"));
    EXPECT_FALSE(Marked("main"));
    EXPECT_FALSE(Marked("shutdown"));

    // Even an application that does not compile leaves the tests running.
    inst.AddAppModule("qx_agent", "return {\n");
    // A module that does not compile does not matter with --no-init, but without that option, the
    // same run fails.
    RunResult broken = RunTests(script + " --no-init");
    EXPECT_EQ(0, broken.code) << broken.err;
    RunResult withApp = RunTests(script);
    EXPECT_NE(0, withApp.code);
}
