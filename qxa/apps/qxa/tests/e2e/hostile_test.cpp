// The agent under faults and hostile surroundings: an exception escaping
// into it, Lua running out of memory, a work directory that others control
// or that holds planted links, a driver script that leaves a process behind
// or hangs, and arguments that are not ASCII under an empty environment.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

const char* const kRaisedText =
    "Unhandled std::exception of type \"St13runtime_error\", what() = \"boom\"; ending the process";

// Sanitizer settings pass through every environment the tests give the
// agent; with them an allocation above 64 MiB fails instead of ending the run,
// which is how memory runs out where an address-space limit cannot be used.
std::map<std::string, std::string> _sanitizer_environment(bool allocationsMayFail)
{
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = getenv(name))
            env[name] = value;
    if (allocationsMayFail && std::string(QXA_E2E_SANITIZE) != "none") {
        const char* name = std::string(QXA_E2E_SANITIZE) == "thread" ? "TSAN_OPTIONS" : "ASAN_OPTIONS";
        std::string& options = env[name];
        options += std::string(options.empty() ? "" : ":") + "allocator_may_return_null=1:max_allocation_size_mb=64";
    }
    return env;
}

class Hostile : public ::testing::Test {
protected:
    std::string Work() const { return inst.path("work"); }
    std::vector<std::string> Args(std::vector<std::string> more) const
    {
        std::vector<std::string> args{"-w", Work(), "-c", QXA_E2E_LUA_CPATH};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    Installation inst;
};

TEST_F(Hostile, AnEscapedExceptionEndsTheForegroundAgent)
{
    // With the default name the main thread ends the run, with another name
    // the script thread itself.
    for (const std::string name : {"qx_agent", "other"}) {
        SCOPED_TRACE(name);
        inst.AddAppModule(name, "return { main = function() require('throwing').raise('boom') return 0 end }");
        RunResult r = inst.Run(Args({"-a", name}), _sanitizer_environment(false), 20);
        EXPECT_FALSE(r.timedOut) << "the agent went on after the exception";
        EXPECT_EQ(r.signal, SIGABRT) << "status " << r.waitStatus << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, kRaisedText)) << r.err;
        EXPECT_TRUE(Contains(ReadFile(Work() + "/" + name + ".log"), std::string("Error: ") + kRaisedText));
        EXPECT_TRUE(Contains(ReadFile(Work() + "/diag/" + name + ".mdmp"), "signal: 6 (SIGABRT)"));
    }
}

// Under a service manager standard error is the journal: the lines of the
// way out carry its priorities too.
TEST_F(Hostile, AnEscapedExceptionUnderAServiceManagerIsLoggedWithJournalPriorities)
{
    inst.AddAppModule("qx_agent", "return { main = function() require('throwing').raise('boom') return 0 end }");
    RunResult r = inst.Run(Args({"--service"}), _sanitizer_environment(false), 20);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGABRT) << "status " << r.waitStatus << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, std::string("<3>") + kRaisedText + "\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "<2>qx_agent: fatal signal 6 (SIGABRT)")) << r.err;
}

TEST_F(Hostile, LuaOutOfMemoryEndsWithStatusFourUnderTheDefaultTraceList)
{
    struct Case {
        const char* what;
        const char* main;
    } cases[] = {
        {"garbage once the chunk failed", "local t = {} while true do t[#t + 1] = {} end"},
        {"kept by a global", "kept = {} while true do kept[#kept + 1] = {} end"},
    };
    inst.SetAddressSpaceLimit(std::string(QXA_E2E_SANITIZE) == "none" ? 300u << 20 : 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((Work() + "/qx_agent.trace").c_str());
        inst.AddAppModule("qx_agent", std::string("return { main = function() ") + c.main + " end }");
        RunResult r = inst.Run(Args({}), _sanitizer_environment(true), 60);
        EXPECT_TRUE(r.exited) << "status " << r.waitStatus << "\n" << r.err;
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_TRUE(Contains(r.err, "not enough memory")) << r.err;
        EXPECT_TRUE(Contains(ReadFile(Work() + "/qx_agent.log"), "Error: main failed: not enough memory"));
        EXPECT_TRUE(Contains(ReadFile(Work() + "/qx_agent.trace"), "Chunk produced a return value of 4"));
    }
}

TEST_F(Hostile, ScriptErrorsReachTheLogToo)
{
    struct Case {
        const char* what;
        const char* module;  // null: no application archive at all
        std::vector<std::string> texts;
    } cases[] = {
        {"module not found",
         nullptr,
         {"module 'qx_agent' not found:", "no core archive '" + inst.path("qxa_core/qx_agent.qxe") + "'"}},
        {"syntax error", "return {", {"qx_agent.lua:1:", "stack traceback:"}},
        {"run-time error",
         "return { main = function() error('boom') end }",
         {"qx_agent.lua:1: boom", "stack traceback:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(inst.path("qxa_core/qx_agent.qxe").c_str());
        unlink((Work() + "/qx_agent.log").c_str());
        if (c.module)
            inst.AddAppModule("qx_agent", c.module);
        RunResult r = inst.Run(Args({}), _sanitizer_environment(false));
        EXPECT_TRUE(r.exited && r.code != 0) << "status " << r.waitStatus;
        std::string log = ReadFile(Work() + "/qx_agent.log");
        for (const std::string& text : c.texts) {
            EXPECT_TRUE(Contains(r.err, text)) << text << "\n" << r.err;
            EXPECT_TRUE(Contains(log, text)) << text << "\n" << log;
        }
    }
}

// Links planted where the agent writes, each to a victim outside.
struct Planted {
    std::string victimFile, victimDir;

    void In(const std::string& dir) const
    {
        for (const char* name : {"qx_agent.log", "qx_agent.trace", "agent_events.log"})
            EXPECT_EQ(symlink(victimFile.c_str(), (dir + "/" + name).c_str()), 0) << name;
        EXPECT_EQ(symlink(victimDir.c_str(), (dir + "/diag").c_str()), 0);
    }

    void ExpectUntouched() const
    {
        EXPECT_EQ(ReadFile(victimFile), "precious\n");
        EXPECT_FALSE(FileExists(victimDir + "/qx_agent.mdmp"));
    }
};

TEST_F(Hostile, AWorkDirectoryOthersCanWriteIsRefused)
{
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool background;
        const char* reason;
    } cases[] = {
        {"owned by another user", 65534, 0700, false, "belongs to user 65534, not to user 0"},
        {"owned by another user, background", 65534, 0755, true, "belongs to user 65534, not to user 0"},
        {"writable by the group", 0, 0770, false, "can be written by other users (mode 0770)"},
        {"writable by all, sticky", 0, 01777, false, "can be written by other users (mode 1777)"},
    };
    ASSERT_EQ(geteuid(), 0u) << "needs root to give a folder to another user";
    Planted planted{inst.path("victim.txt"), inst.path("victim_dir")};
    WriteFile(planted.victimFile, "precious\n");
    mkdir(planted.victimDir.c_str(), 0700);
    inst.AddAppModule("qx_agent", "return { main = function() require('throwing').raise('boom') end }");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = inst.path("untrusted" + std::to_string(++n));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        planted.In(dir);
        WriteFile(dir + "/qx_agent.ini", "Trace=Appl\nDumpLevel=1\n");
        ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);

        std::vector<std::string> args{"-w", dir, "-c", QXA_E2E_LUA_CPATH};
        if (c.background)
            args.push_back("-b");
        std::map<std::string, std::string> env = _sanitizer_environment(false);
        env["QXA_TEST_PID_DIR"] = inst.dir();
        RunResult r = inst.Run(args, env, 20);
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited && r.code != 0) << "status " << r.waitStatus;
        EXPECT_TRUE(Contains(r.err, "Work directory '" + dir + "' " + c.reason + "; refusing to use it")) << r.err;
        EXPECT_FALSE(FileExists(inst.path("qx_agent.pid")));
        planted.ExpectUntouched();
    }
}

TEST_F(Hostile, LinksInTheAgentsOwnWorkDirectoryAreNeverWrittenThrough)
{
    Planted planted{inst.path("victim.txt"), inst.path("victim_dir")};
    WriteFile(planted.victimFile, "precious\n");
    mkdir(planted.victimDir.c_str(), 0700);
    ASSERT_EQ(mkdir(Work().c_str(), 0700), 0);
    planted.In(Work());
    // The crash dump's own name as a link, inside a real diag folder.
    std::string diag = inst.path("work_diag");
    ASSERT_EQ(rename((Work() + "/diag").c_str(), diag.c_str()), 0);
    ASSERT_EQ(mkdir((Work() + "/diag").c_str(), 0700), 0);
    ASSERT_EQ(symlink(planted.victimFile.c_str(), (Work() + "/diag/qx_agent.mdmp").c_str()), 0);

    inst.AddAppModule("qx_agent", "return { main = function() require('throwing').raise('boom') end }");
    RunResult r = inst.Run(Args({}), _sanitizer_environment(false), 20);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    planted.ExpectUntouched();
    // Refused links leave the lines on standard error; the dump replaced its link.
    EXPECT_TRUE(Contains(r.err, std::string("Error: ") + kRaisedText)) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((Work() + "/diag/qx_agent.mdmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(Contains(ReadFile(Work() + "/diag/qx_agent.mdmp"), "signal: 6 (SIGABRT)"));
}

TEST_F(Hostile, ArgumentsKeepTheirBytesUnderAnEmptyEnvironment)
{
    inst.AddAppModule("qx_agent", "return { main = function()\n"
                                  "  print(dom:get('app.path.work'), dom:get('u'), arg[1]) return 0 end }");
    inst.SetEmptyEnvironment(true);
    std::string dir = inst.path("w\xC3\xA9");
    RunResult r = inst.Run({"-w", dir, "-d", "u=\xC3\xA9", "--", "\xC3\xA9"}, _sanitizer_environment(false));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, dir + "\t\xC3\xA9\t\xC3\xA9\n");
    EXPECT_TRUE(FileExists(dir + "/qx_agent.log"));

    // Not UTF-8: named by its place and refused, nothing created.
    std::string bad = inst.path("w\xFF");
    r = inst.Run({"-d", "u=1", "-w", bad}, _sanitizer_environment(false));
    EXPECT_TRUE(r.exited && r.code == 2) << "status " << r.waitStatus;
    EXPECT_TRUE(Contains(r.err, "Argument 4 is not valid UTF-8")) << r.err;
    struct stat st;
    EXPECT_NE(lstat(bad.c_str(), &st), 0);
    // After "--" the bytes are the script's own business.
    r = inst.Run({"-w", dir, "--", "\xFF"}, _sanitizer_environment(false));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, dir + "\tnil\t\xFF\n");
}

// Background mode: the application notes "running" from each worker's main
// and "shutdown" from shutdown; "throw_once" and "exit3_once" make the next
// main raise a C++ exception or return 3, once.
const char* const kBackgroundApp = R"lua(
local dir = os.getenv("QXA_E2E_DIR")
local function once(name)
  if os.remove(dir .. "/" .. name) then return true end
end
local function note(name)
  local f = assert(io.open(dir .. "/" .. name, "a"))
  f:write("x\n")
  f:close()
end
return {
  main = function()
    if once("throw_once") then require('throwing').raise('boom') end
    if once("exit3_once") then return 3 end
    note("running")
    return 0
  end,
  shutdown = function() note("shutdown") return 0 end,
}
)lua";

class HostileBackground : public Hostile {
protected:
    static void SetUpTestSuite()
    {
        // The supervisor becomes this process's child once its launcher is
        // gone, so its exit status can be read.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void SetUp() override
    {
        inst.AddAppModule("qx_agent", kBackgroundApp);
        m_env = _sanitizer_environment(false);
        std::string& asan = m_env["ASAN_OPTIONS"];
        // Workers end with exit() inside the framework's entry, after which its
        // static tables look leaked to a sanitizer build.
        asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
        m_env["QXA_E2E_DIR"] = inst.dir();
        m_env["QXA_TEST_PID_DIR"] = inst.dir();
        m_env["QXA_TEST_DRIVER_SCRIPT"] = inst.path("driver.sh");
    }

    void TearDown() override
    {
        if (m_group > 0)
            kill(-m_group, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::string Log() const { return ReadFile(Work() + "/qx_agent.log"); }

    // Starts the agent in the background; the supervisor's pid.
    pid_t Start()
    {
        RunResult r = inst.Run(Args({"-b"}), m_env, 20);
        EXPECT_TRUE(r.exited && r.code == 0) << r.err;
        EXPECT_TRUE(WaitForFile(inst.path("qx_agent.pid"), 10000));
        pid_t supervisor = atoi(ReadFile(inst.path("qx_agent.pid")).c_str());
        if (supervisor > 0)
            m_group = getpgid(supervisor);
        return supervisor;
    }

    // Stops the agent as an operator does; the supervisor's wait status.
    int Stop(pid_t supervisor)
    {
        EXPECT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(WaitForFile(inst.path("shutdown"), 15000)) << Log();
        int status = -1;
        for (int i = 0; i < 1500 && waitpid(supervisor, &status, WNOHANG) != supervisor; ++i)
            usleep(10000);
        return status;
    }

    std::map<std::string, std::string> m_env;
    pid_t m_group = 0;
};

TEST_F(HostileBackground, AWorkerEndedByAnEscapedExceptionIsRestartedAndStoppable)
{
    WriteFile(inst.path("throw_once"), "");
    pid_t supervisor = Start();
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(WaitForFile(inst.path("running"), 15000)) << "no second worker\n" << Log();
    std::string log = Log();
    EXPECT_TRUE(Contains(log, kRaisedText)) << log;
    EXPECT_TRUE(Contains(log, "Child process crashed with status 6 (signal 6: Aborted)")) << log;
    int status = Stop(supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << Log();
}

TEST_F(HostileBackground, TheDriverStepEndsWithTheScriptOrItsTimeout)
{
    struct Case {
        const char* what;
        const char* script;
        const char* logged;
    } cases[] = {
        // Its background child keeps the output open for a minute.
        {"leaves a child", "sleep 60 &\necho $! > '%s/left'\nexit 0\n", "Driver stopped using "},
        {"hangs", "echo $$ > '%s/left'\nsleep 60\n", "did not end within 1000 ms and was killed"},
    };
    m_env["QXA_TEST_DRIVER_TIMEOUT"] = "1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char script[256];
        snprintf(script, sizeof script, c.script, inst.dir().c_str());
        WriteFile(inst.path("driver.sh"), std::string("#!/bin/sh\n") + script);
        chmod(inst.path("driver.sh").c_str(), 0700);
        unlink(inst.path("running").c_str());
        unlink(inst.path("shutdown").c_str());
        WriteFile(inst.path("exit3_once"), "");

        pid_t supervisor = Start();
        ASSERT_GT(supervisor, 0);
        // Well before the minute is up, the next worker runs.
        EXPECT_TRUE(WaitForFile(inst.path("running"), 15000)) << Log();
        EXPECT_TRUE(Contains(Log(), c.logged)) << Log();
        int status = Stop(supervisor);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        pid_t left = atoi(ReadFile(inst.path("left")).c_str());
        if (left > 0)
            kill(left, SIGKILL);
    }
}

}  // namespace
