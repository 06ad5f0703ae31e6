/*
 * End-to-end tests that run the agent program as a child process and check its exit status, its
 * standard output and error, and the log, trace and event files it leaves in the work folder. Each
 * test drives the program with options, ini files, Lua application modules and signals. Every test
 * gets its own Runner fixture and so its own Installation. Args puts the work folder first on
 * every command line. Tests that loop call AddAppModule again before each Run. Run waits for the
 * process to end, while Start and Wait let a test send a signal to a running process in between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "e2e_support.h"

namespace {

// A module whose functions print their name and return the given codes.
std::string _module(const std::string& init, const std::string& main, const std::string& shutdown)
{
    // The arguments are spliced in unquoted after return, so callers pass Lua expressions: "0"
    // returns the number 0, "'7'" returns the string '7', and "nil" returns nothing. Each function
    // prints its name first, so the printed lines show which steps ran.
    return "local m = {}\n"
           "function m.init() print('init') return " +
           init +
           " end\n"
           "function m.main() print('main') return " +
           main +
           " end\n"
           "function m.shutdown() print('shutdown') return " +
           shutdown +
           " end\n"
           "return m\n";
}

class Runner : public ::testing::Test {
protected:
    // The installation the program runs from; inst.path names files inside it, and inst.dir is its
    // folder, which the module sees as app.path.bin.
    Installation inst;
    std::vector<std::string> Args(std::vector<std::string> more)
    {
        // Every run starts with -w and the work folder, so the log, trace and ini files sit at
        // inst.path("work/...") where the tests read them; the extra options follow in the order
        // given.
        std::vector<std::string> args{"-w", inst.path("work")};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(Runner, ResultCodesDecideTheSequence)
{
    // Each row gives the three return expressions, the expected output and the expected status. A
    // nonzero init ends the run before main and shutdown. 256 gives status 0 because only the low
    // 8 bits of an exit status reach the parent. A string '7' from main counts as code 7 and skips
    // shutdown. nil, true and 'x' count as success. When the first two steps pass, shutdown's code
    // becomes the status.
    struct Case {
        std::string init, main, shutdown;
        std::string printed;
        int status;
    } cases[] = {
        {"0", "0", "0", "init\nmain\nshutdown\n", 0},
        {"3", "0", "0", "init\n", 3},
        {"256", "0", "0", "init\n", 0},  // only the low 8 bits reach the system
        {"0", "'7'", "0", "init\nmain\n", 7},
        {"nil", "true", "'x'", "init\nmain\nshutdown\n", 0},
        {"0", "0", "9", "init\nmain\nshutdown\n", 9},
    };
    // The fixture is shared by all rows, so each row installs its own module before it runs.
    for (const Case& c : cases) {
        inst.AddAppModule("qx_agent", _module(c.init, c.main, c.shutdown));
        RunResult r = inst.Run(Args({}));
        // The run must have exited normally, not been killed by a signal, before its code is
        // compared.
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(c.status, r.code) << c.init << "/" << c.main << "/" << c.shutdown << "\n" << r.err;
        EXPECT_EQ(c.printed, r.out);
    }
}

TEST_F(Runner, MissingFunctionsCountAsSuccess)
{
    // The module has no init and no main; both count as success, so only shutdown prints, and its
    // 4 becomes the status.
    inst.AddAppModule("qx_agent", "return { shutdown = function() print('shutdown') return 4 end }");
    RunResult r = inst.Run(Args({}));
    EXPECT_EQ(4, r.code) << r.err;
    EXPECT_EQ("shutdown\n", r.out);
}

TEST_F(Runner, SyntaxErrorIsReportedAndInitNotCalled)
{
    // The table constructor is never closed, so the chunk fails to compile. Nothing is printed
    // because init is never reached, and the error text names the module file.
    inst.AddAppModule("qx_agent", "local m = {\nfunction m.init() print('init') return 0 end\nreturn m\n");
    RunResult r = inst.Run(Args({}));
    ASSERT_TRUE(r.exited);
    EXPECT_NE(0, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("qx_agent.lua")) << r.err;
}

TEST_F(Runner, UnitTestsRunInsteadOfMain)
{
    inst.AddAppModule("qx_agent", _module("0", "0", "0"));
    WriteFile(inst.path("t/test_pass.lua"), "TestA = {}\nfunction TestA:testOk() assert(1 == 1) end\n");
    WriteFile(inst.path("t/test_fail.lua"), "TestB = {}\nfunction TestB:testBad() error('boom') end\n"
                                            "function TestB:testBad2() error('boom') end\n");
    // With -u, the unit tests take the place of main: init and shutdown still print, but main does
    // not.
    RunResult pass = inst.Run(Args({"-u", inst.path("t/test_pass.lua")}));
    EXPECT_EQ(0, pass.code) << pass.err;
    EXPECT_NE(std::string::npos, pass.out.find("init\n")) << pass.out;
    EXPECT_EQ(std::string::npos, pass.out.find("main\n")) << pass.out;
    EXPECT_NE(std::string::npos, pass.out.find("shutdown\n")) << pass.out;

    // The pattern matches both test files. The status 2 equals the two failing tests in
    // test_fail.lua, and no shutdown follows the failed run.
    RunResult wild = inst.Run(Args({"-u", inst.path("t/test_*.lua")}));
    EXPECT_EQ(2, wild.code) << wild.out << wild.err;
    EXPECT_EQ(std::string::npos, wild.out.find("shutdown\n")) << wild.out;

    // With background the unit tests are not run (checked in the daemon tests);
    // a name with quotation marks and brackets reaches the runner unchanged.
    WriteFile(inst.path("t/we\"ird]].lua"), "TestC = {}\nfunction TestC:testOk() end\n");
    RunResult odd = inst.Run(Args({"-u", inst.path("t/we\"ird]].lua")}));
    EXPECT_EQ(0, odd.code) << odd.out << odd.err;
}

TEST_F(Runner, ArgDomAndDom0ReachTheModule)
{
    // arg[0] holds the application name. The arguments after the first -- reach the module
    // unchanged, including a second -- and a UTF-8 word, so #arg is 3. dom and dom0 must be the
    // same object, and -d given=yes appears as the domain variable given.
    inst.AddAppModule("qx_agent", "return { main = function()\n"
                                  "  print(arg[0], arg[1], arg[2], arg[3], #arg)\n"
                                  "  print(rawequal(dom, dom0), dom:get('app.name'), dom:get('app.path.bin'))\n"
                                  "  print(dom:get('app.version'), dom:get('given'))\n"
                                  "  return 0 end }");
    RunResult r = inst.Run(Args({"-d", "given=yes", "--", "alpha", "--", "h\xC3\xA9llo"}));
    EXPECT_EQ(0, r.code) << r.err;
    // print separates its values with tabs, so the first line is qx_agent, alpha, --, the UTF-8
    // word and 3, each followed by a tab except the last.
    EXPECT_EQ("qx_agent\talpha\t--\th\xC3\xA9llo\t3\ntrue\tqx_agent\t" + inst.dir() + "\n11.0.0.2580\tyes\n", r.out);
}

TEST_F(Runner, AnotherApplicationNameEndsFromTheScriptThread)
{
    inst.AddAppModule("other", "return { init = function() print('other init') return 0 end,"
                               " main = function() return 5 end }");
    // -a other selects the module named other. Its main returns 5, which becomes the status, and
    // since it has no shutdown, only its init prints.
    RunResult r = inst.Run(Args({"-a", "other"}));
    EXPECT_EQ(5, r.code) << r.err;
    EXPECT_EQ("other init\n", r.out);
    // Neither start nor exit message for another name.
    EXPECT_EQ(std::string::npos, ReadFile(inst.path("work/other.log")).find("starting"));
}

TEST_F(Runner, StartMessageAndDomainVariableWarning)
{
    inst.AddAppModule("qx_agent", _module("0", "0", "0"));
    // A -d value without = draws a warning on standard error, but the run goes on and ends with
    // status 0.
    RunResult r = inst.Run(Args({"-d", "novalue"}));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("Ignoring invalid domain variable specification 'novalue': expected name=value format\n"))
        << r.err;
    std::string log = ReadFile(inst.path("work/qx_agent.log"));
    // The start message goes to the log named after the application in the work folder.
    EXPECT_NE(std::string::npos, log.find("QXA 11.0.0.2580 starting.")) << log;
}

// Asked-for help is output; the status stays that of a rejected command
// line, while a real error still goes to standard error.
TEST_F(Runner, HelpGoesToStandardOutputWithTheRejectedStatus)
{
    for (const char* help : {"--help", "-h"}) {
        RunResult r = inst.Run(Args({help}));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(255, r.code);
        EXPECT_TRUE(Contains(r.out, "Usage: qx_agent")) << r.out;
        EXPECT_TRUE(Contains(r.out, "-b, --background      \trun as a Unix daemon process with a supervisor."))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "-U, --test            \tset the domain variable app.mode.unittest")) << r.out;
        EXPECT_EQ("", r.err);
    }
    // An unknown option gets the same status 255 but writes nothing to standard output; only
    // standard error speaks, and it names the option.
    RunResult bad = inst.Run(Args({"--no-such-option"}));
    EXPECT_EQ(255, bad.code);
    EXPECT_EQ("", bad.out);
    EXPECT_TRUE(Contains(bad.err, "no-such-option")) << bad.err;
}

TEST_F(Runner, FipsModeRequestedWithoutProviderRunsOn)
{
    inst.AddAppModule("qx_agent", _module("0", "0", "0"));
    // FIPSMode=1 in the work folder's ini asks for FIPS mode. The failure to enter it is only
    // logged, along with the OPENSSL_ENGINES path under the installation folder, and all three
    // steps still run.
    WriteFile(inst.path("work/qx_agent.ini"), "FIPSMode=1\n");
    RunResult r = inst.Run(Args({}));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("init\nmain\nshutdown\n", r.out);
    std::string log = ReadFile(inst.path("work/qx_agent.log"));
    EXPECT_NE(std::string::npos, log.find("Tried to enter FIPS mode but failed: ")) << log;
    EXPECT_NE(std::string::npos, log.find("OPENSSL_ENGINES = " + inst.dir() + "/engines")) << log;
}

TEST_F(Runner, FipsModeOffIsTraced)
{
    inst.AddAppModule("qx_agent", _module("0", "0", "0"));
    // With FIPSMode=0 the state is written to the trace file.
    WriteFile(inst.path("work/qx_agent.ini"), "FIPSMode=0\n");
    RunResult r = inst.Run(Args({}));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, ReadFile(inst.path("work/qx_agent.trace")).find("FIPS mode is OFF"));
}

TEST_F(Runner, InterruptAndTerminateEndAForegroundAgentWithZero)
{
    // main writes the running marker so the test knows the script is inside main before it sends
    // the signal. It then busy-waits for 20 seconds and would return 9, so status 0 shows that the
    // signal ended the run, not main's result.
    inst.AddAppModule("qx_agent",
                      "return { main = function()\n"
                      "  local f = io.open(dom:get('app.path.work') .. '/running', 'w') f:write('1') f:close()\n"
                      "  local t = os.time() while os.time() - t < 20 do end\n"
                      "  return 9 end }");
    for (int sig : {SIGINT, SIGTERM}) {
        // The marker from the previous signal's run is removed first; otherwise WaitForFile would
        // return at once, and the signal could arrive before main is reached.
        std::remove(inst.path("work/running").c_str());
        pid_t pid = inst.Start(Args({}));
        ASSERT_TRUE(WaitForFile(inst.path("work/running"), 10000));
        kill(pid, sig);
        // A process that ignored the signal would keep looping for 20 seconds, so timedOut would
        // flag it.
        RunResult r = inst.Wait(pid, 10);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited) << "signal " << sig << " killed it with " << r.signal;
        EXPECT_EQ(0, r.code);
    }
}

TEST_F(Runner, PluginPackagesAreInstalledBeforeTheModuleLoads)
{
    // The .qxp archive installs plugins/alpha.txt and is expected to be renamed with .done. The
    // .qxu archive lists old.txt, which is expected to be gone afterwards together with the
    // archive itself. The Agent-Core file must be gone as well.
    inst.AddArchive("Plugin-Alpha-11.0.0-100.sparc.qxp", {{"plugins/alpha.txt", "alpha"}});
    inst.AddArchive("Plugin-Old-11.0.0-1.sparc.qxu", {{"old.txt", ""}});
    WriteFile(inst.path("old.txt"), "to be removed");
    WriteFile(inst.path("Agent-Core-11.0.0-100.sparc.qxp"), "never installed");
    inst.AddAppModule("qx_agent", "return { main = function()\n"
                                  "  local f = io.open(dom:get('app.path.bin') .. '/plugins/alpha.txt')\n"
                                  "  print(f:read('*a'), dom:get('qxa.HeartbeatNow')) f:close() return 0 end }");
    // -i asks for the packages to be handled before the module loads. main reads the installed
    // file and prints qxa.HeartbeatNow, which must be true.
    RunResult r = inst.Run(Args({"-i"}));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("alpha\ttrue\n", r.out);
    EXPECT_TRUE(FileExists(inst.path("Plugin-Alpha-11.0.0-100.sparc.qxp.done")));
    EXPECT_FALSE(FileExists(inst.path("Plugin-Alpha-11.0.0-100.sparc.qxp")));
    EXPECT_FALSE(FileExists(inst.path("old.txt")));
    EXPECT_FALSE(FileExists(inst.path("Plugin-Old-11.0.0-1.sparc.qxu")));
    EXPECT_FALSE(FileExists(inst.path("Agent-Core-11.0.0-100.sparc.qxp")));
    std::string events = ReadFile(inst.path("work/agent_events.log"));
    // The event log must hold the 5105 and 5101 event numbers and a line naming the plugin, its
    // package base name and the archive path.
    EXPECT_NE(std::string::npos, events.find("5105")) << events;
    EXPECT_NE(std::string::npos, events.find("5101")) << events;
    EXPECT_NE(std::string::npos,
              events.find("Alpha|Plugin-Alpha-11.0.0-100.sparc|" + inst.dir() + "/Plugin-Alpha-11.0.0-100.sparc.qxp"))
        << events;
}

TEST_F(Runner, EveryShortRunEndsWhateverMomentAStopSignalComes)
{
    // The script's result reaches the main loop while the script thread is
    // still finishing; a stop signal may come before, during or after. Runs
    // side by side, many times, so that the two threads' ends overlap often.
    inst.AddAppModule("qx_agent", "return { init = function() return 3 end }");
    // Four processes run side by side; the odd-numbered ones get SIGTERM, and the even-numbered
    // ones run to their end.
    const int side = 4;
    // A stop signal ends the process at once, leaving a finished script
    // thread unjoined on purpose; the thread checker would fail the run for it.
    const std::map<std::string, std::string> stopEnv{{"TSAN_OPTIONS", "report_thread_leaks=0"}};
    for (int round = 0; round < 20; ++round) {
        pid_t pids[side];
        for (int i = 0; i < side; ++i)
            pids[i] = inst.Start(Args({}), i % 2 == 1 ? stopEnv : std::map<std::string, std::string>{});
        for (int i = 0; i < side; ++i) {
            // The delays fall between 0 and 29999 microseconds. In round 0, run 1 waits 7919 and
            // run 3 waits 3*7919 = 23757. In round 1, run 1 waits 5*7919 = 39595 % 30000 = 9595.
            // Only the signalled runs sleep, one after the other.
            int delayUs = (round * side + i) * 7919 % 30000;
            bool signalled = i % 2 == 1;
            if (signalled) {
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
                kill(pids[i], SIGTERM);
            }
            RunResult r = inst.Wait(pids[i], 10);
            ASSERT_FALSE(r.timedOut) << "round " << round << ", run " << i << " did not end";
            if (!signalled) {
                // An unsignalled run must exit with init's 3.
                EXPECT_TRUE(r.exited && r.code == 3) << r.waitStatus << "\n" << r.err;
            } else {
                // Before its handler is set the signal's default action ends it.
                bool stopped = r.exited ? (r.code == 3 || r.code == 0) : r.signal == SIGTERM;
                EXPECT_TRUE(stopped) << r.waitStatus << "\n" << r.err;
            }
        }
    }
}

}  // namespace
