// The application API end to end: the Lua module "qxa" in the real program,
// stopped by signals in background and service mode, watched by a fake
// service manager's watchdog, writing to the agent's log.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "manager_socket.h"

namespace {

// Behaves as $QXA_E2E_MODE says; notes its steps in $QXA_E2E_DIR/events.
const char* const kApiApp = R"lua(
local qxa = require "qxa"
local M = {}
local dir = os.getenv("QXA_E2E_DIR")
local mode = os.getenv("QXA_E2E_MODE")

local function note(text)
  local f = assert(io.open(dir .. "/events", "a"))
  f:write(text, "\n")
  f:close()
end

local function spin_here()
  local n = 0
  while true do n = n + 1 end
end

local function expect_error(text, f)
  local ok, err = pcall(f)
  if ok or not tostring(err):find(text, 1, true) then
    error("expected the error '" .. text .. "', got " .. tostring(err), 2)
  end
end

local modes = {}

-- The documented loop.
function modes.loop()
  local rounds = 0
  while not qxa.stopping() do
    rounds = rounds + 1
    if rounds == 1 then note("looping") end
    qxa.sleep(30)
  end
  note("main stopped")
end

function modes.spin()
  note("busy")
  spin_here()
end

function modes.fifo()
  note("busy")
  local f = io.open(dir .. "/fifo", "r")
  note("fifo opened")
end

-- Past the Lua heap's cap: caught by pcall, and the script goes on.
function modes.alloc()
  local ok, err = pcall(function()
    local t = {}
    for i = 1, 1e9 do t[i] = string.rep("x", 1024) .. i end
  end)
  note("caught " .. tostring(ok) .. " " .. tostring(err))
  collectgarbage()
  local after = {}
  for i = 1, 1000 do after[i] = tostring(i) end
  note("goes on " .. #after)
end

-- Past the cap with nobody to catch it.
function modes.leak()
  kept = {}
  for i = 1, 1e9 do kept[i] = string.rep("x", 1024) .. i end
end

-- Log lines at every level, and plain output.
function modes.talk()
  qxa.log("error", "an error line")
  qxa.log("warning", "a warning line")
  qxa.log("info", "an info line")
  qxa.log("debug", "a debug line")
  print("a printed line")
  io.write("written ", "in pieces")
  io.write(" and ended\n")
  io.stderr:write("a line on standard error\n")
  io.stderr:write("<3>an error on standard error\n")
  note("talked")
end

function modes.done()
  note("busy")
end

function modes.sleep()
  note("busy")
  qxa.sleep(600)
  note("main stopped")
end

-- Every call with good and bad arguments, in the foreground.
function modes.calls()
  assert(rawget(_G, "qxa") == nil, "nothing in the global table")
  assert(package.loaded.qxa == qxa)
  assert(qxa.stopping() == false)
  assert(qxa.sleep(0) == true)
  assert(qxa.sleep(0.01) == true)
  assert(qxa.sleep("0.01") == true)
  assert(select("#", qxa.heartbeat()) == 0)
  expect_error("bad argument #1 to 'sleep' (seconds from 0 to 31536000", function() local r = qxa.sleep(-1) return r end)
  expect_error("bad argument #1 to 'sleep' (seconds from 0 to", function() local r = qxa.sleep(0 / 0) return r end)
  expect_error("bad argument #1 to 'sleep' (seconds from 0 to", function() local r = qxa.sleep(1e300) return r end)
  expect_error("bad argument #1 to 'sleep' (number expected, got no value)", function() local r = qxa.sleep() return r end)
  expect_error("bad argument #1 to 'log' (invalid option 'loud')", function() local r = qxa.log("loud", "x") return r end)
  expect_error("bad argument #2 to 'log' (string expected, got no value)", function() local r = qxa.log("info") return r end)
  expect_error("bad argument #1 to 'log' (string expected, got no value)", function() local r = qxa.log() return r end)
  for _, level in ipairs{"error", "warning", "info", "debug"} do
    assert(select("#", qxa.log(level, level .. " line")) == 0)
  end
  qxa.log("info", 42)
  qxa.log("warning", "first\nsecond")
  note("calls checked")
end

function M.init()
  local stat = assert(io.open("/proc/self/stat"))
  local pid = stat:read("*n")
  stat:close()
  note("init " .. pid)
  return 0
end

function M.main()
  modes[mode]()
  return 0
end

function M.shutdown()
  note("shutdown")
  return 7
end

return M
)lua";

// Milliseconds from `from` to `to`.
int64_t Millis(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class AppApi : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        m_inst.AddAppModule("qx_agent", kApiApp);
        m_env["NOTIFY_SOCKET"] = m_inst.path("notify");
    }

    pid_t StartService(const std::string& mode)
    {
        m_env["QXA_E2E_MODE"] = mode;
        pid_t pid = m_inst.Start({"--service", "-w", m_inst.path("work")}, m_env);
        m_group = pid;
        return pid;
    }

    // The time the test saw `event`, or the epoch when it never came.
    Clock::time_point SeenAt(const std::string& event, int timeoutMs = 15000)
    {
        return WaitForEvent(event, timeoutMs) ? Clock::now() : Clock::time_point();
    }

    // CPU time (user and system) that process `pid` has used, in clock ticks.
    static long CpuTicks(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name, which ends with the last ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = atol(field.c_str());
            if (i == 15) {
                stime = atol(field.c_str());
                break;
            }
        }
        return utime + stime;
    }
};

// The documented loop stops within a second of the stop signal, in every
// mode where the script waits for a stop, and shutdown runs.
TEST_F(AppApi, DocumentedLoopStopsWithinASecondAndRunsShutdown)
{
    enum Target { Supervisor, Worker };
    struct Case {
        const char* name;
        bool service;
        Target target;
        int sig;
    } cases[] = {
        {"background, SIGTERM to the supervisor", false, Supervisor, SIGTERM},
        {"background, SIGINT to the supervisor", false, Supervisor, SIGINT},
        {"background, SIGINT to the worker", false, Worker, SIGINT},
        {"background, SIGTERM to the worker", false, Worker, SIGTERM},
        {"service, SIGTERM", true, Worker, SIGTERM},
        {"service, SIGINT", true, Worker, SIGINT},
    };
    m_env["QXA_E2E_MODE"] = "loop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_inst.path("events").c_str());
        unlink(m_inst.path("work/qx_agent.log").c_str());
        pid_t supervisor = 0, service = 0;
        if (c.service)
            service = m_inst.Start({"--service", "-w", m_inst.path("work")}, m_env);
        else
            supervisor = StartAgent();
        m_group = c.service ? service : m_group;
        ASSERT_TRUE(WaitForEvent("looping"));
        pid_t worker = Workers().empty() ? 0 : Workers().back();
        ASSERT_GT(worker, 0);

        Clock::time_point sent = Clock::now();
        ASSERT_EQ(0, kill(c.target == Supervisor ? supervisor : worker, c.sig));
        Clock::time_point shutdown = SeenAt("shutdown", 20000);
        ASSERT_NE(Clock::time_point(), shutdown);
        EXPECT_LT(Millis(sent, shutdown), 1000) << "from the signal to shutdown";
        EXPECT_EQ((std::vector<std::string>{"init " + std::to_string(worker), "looping", "main stopped", "shutdown"}),
                  Events());

        // shutdown's result ends the run.
        if (c.service) {
            RunResult r = m_inst.Wait(service, 20);
            ASSERT_TRUE(r.exited) << "status " << r.waitStatus << "\n" << r.err;
            EXPECT_EQ(7, r.code) << r.err;
        } else {
            int status = WaitForSupervisorEnd(supervisor, 20000);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(7, WEXITSTATUS(status));
        }
        // The supervisor forwards every stop as SIGTERM.
        int taken = c.target == Supervisor ? SIGTERM : c.sig;
        std::string log = Log();
        EXPECT_TRUE(Contains(log, "Info: sigwait(): caught signal " + std::to_string(taken))) << log;
        EXPECT_FALSE(Contains(log, "Warning: sigwait()")) << log;
        m_group = 0;
    }
}

// Each call with good and bad arguments; log lines at their levels (the
// foreground writes every level).
TEST_F(AppApi, CallsCheckTheirArgumentsAndLogAtTheirLevels)
{
    m_env["QXA_E2E_MODE"] = "calls";
    RunResult r = m_inst.Run({"-w", m_inst.path("work")}, m_env);
    ASSERT_TRUE(r.exited) << r.waitStatus;
    EXPECT_EQ(7, r.code) << r.err;
    EXPECT_EQ("shutdown returned 7\n", r.err);
    ASSERT_TRUE(WaitForEvent("calls checked", 0)) << ReadFile(m_inst.path("events"));
    std::string log = Log();
    for (const char* line : {"] Error: error line\n", "] Warning: warning line\n", "] Info: info line\n",
                             "] Debug: debug line\n", "] Info: 42\n", "] Warning: first\nsecond\n"})
        EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
}

// The configured cap of the Lua heap: an allocation past it fails as "not
// enough memory", which pcall catches and the agent goes on; uncaught, the
// error report names the step and the place in Lua.
TEST_F(AppApi, TheLuaHeapCapFailsAllocationsPastIt)
{
    struct Case {
        const char* mode;
        int status;
        std::vector<std::string> events;  // after init
        std::string logHas;
    } cases[] = {
        {"alloc", 7, {"caught false not enough memory", "goes on 1000", "shutdown"}, "Info: QXA"},
        {"leak",
         4,
         {},
         "Error: main failed: not enough memory at " + m_inst.path("qxa_core/qx_agent.qxe/qx_agent.lua:")},
    };
    mkdir(m_inst.path("work").c_str(), 0700);
    WriteFile(m_inst.path("work/qx_agent.ini"), "LuaMemoryLimitMB=16\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        unlink(m_inst.path("events").c_str());
        unlink(m_inst.path("work/qx_agent.log").c_str());
        m_env["QXA_E2E_MODE"] = c.mode;
        RunResult r = m_inst.Run({"-w", m_inst.path("work")}, m_env, 60);
        ASSERT_TRUE(r.exited) << r.waitStatus << "\n" << r.err;
        EXPECT_EQ(c.status, r.code) << r.err;
        std::vector<std::string> events = Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(c.events, std::vector<std::string>(events.begin() + 1, events.end()));
        std::string log = Log();
        EXPECT_TRUE(Contains(log, c.logHas)) << log;
        if (c.status == 4) {
            EXPECT_TRUE(Contains(log, "(past the Lua heap's cap of 16 MiB)")) << log;
        }
    }
}

// Under -b the application's log lines, its printed output and its standard
// error reach the log, each at its level, under the worker's process id;
// under a service manager every log line also goes to standard error with
// the journal's priority prefix.
TEST_F(AppApi, LogLinesAndOutputReachTheLogWithTheirLevels)
{
    m_env["QXA_E2E_MODE"] = "talk";
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("talked"));
    std::string worker = "[" + std::to_string(Workers().at(0)) + "] ";
    std::vector<std::string> lines = {
        "Error: an error line",
        "Warning: a warning line",
        "Info: an info line",
        "Info: a printed line",
        "Info: written in pieces and ended",
        "Warning: a line on standard error",
        "Error: an error on standard error",
    };
    for (const std::string& line : lines)
        EXPECT_TRUE(WaitForLog(worker + line + "\n")) << line << "\n" << Log();
    EXPECT_FALSE(Contains(Log(), "a debug line")) << "a worker writes Info and above";
    ASSERT_EQ(0, kill(supervisor, SIGTERM));
    ASSERT_NE(-1, WaitForSupervisorEnd(supervisor, 20000));
    EXPECT_TRUE(Contains(Log(), worker + "Info: sigwait(): caught signal 15\n")) << Log();
    m_group = 0;

    unlink(m_inst.path("events").c_str());
    pid_t service = StartService("talk");
    ASSERT_TRUE(WaitForEvent("talked"));
    ASSERT_EQ(0, kill(service, SIGTERM));
    RunResult r = m_inst.Wait(service, 20);
    ASSERT_TRUE(r.exited) << r.waitStatus;
    EXPECT_EQ(7, r.code);
    for (const char* line : {"<3>an error line\n", "<4>a warning line\n", "<6>an info line\n",
                             "<6>sigwait(): caught signal 15\n", "<3>shutdown returned 7\n"})
        EXPECT_TRUE(Contains(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Contains(r.err, "a debug line")) << r.err;
    EXPECT_TRUE(Contains(r.out, "a printed line\nwritten in pieces and ended\n")) << r.out;
}

// Under a service manager's watchdog the pings go on only while the
// application shows life: a script that spins in Lua or blocks in a call
// loses them within one interval; one that sleeps in the host keeps them.
TEST_F(AppApi, WatchdogPingsOnlyWhileTheScriptShowsLife)
{
    struct Case {
        const char* mode;
        bool keepsPings;
    } cases[] = {
        {"spin", false},
        {"fifo", false},
        {"sleep", true},
    };
    // Pings every 200 ms; a script silent for 400 ms has lost them.
    const int intervalMs = 400;
    const int slackMs = 150;
    ASSERT_EQ(0, mkfifo(m_inst.path("fifo").c_str(), 0600));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        unlink(m_inst.path("events").c_str());
        std::filesystem::remove(m_inst.path("notify"));
        ManagerSocket manager(m_inst.path("notify"));
        m_env["WATCHDOG_USEC"] = std::to_string(intervalMs * 1000);
        pid_t pid = StartService(c.mode);
        std::vector<Notification> pings;
        ASSERT_EQ("READY=1", manager.NextState(20000, pings).text);
        // Its last sign of life (entering main) came before this.
        Clock::time_point busy = SeenAt("busy");
        ASSERT_NE(Clock::time_point(), busy);

        pings.clear();
        Notification other = manager.NextState(intervalMs + 1500, pings);
        EXPECT_EQ("", other.text);
        size_t late = 0;
        for (const Notification& p : pings)
            late += Millis(busy, p.at) > intervalMs + slackMs;
        if (c.keepsPings) {
            EXPECT_GE(late, 4u) << "a sleeping script keeps its pings";
        } else {
            EXPECT_EQ(0u, late) << "pings after the script went silent";
        }
        kill(pid, SIGKILL);
        EXPECT_FALSE(Contains(m_inst.Wait(pid, 20).err, "Sanitizer")) << "no report before the kill";
    }
}

// A watchdog interval of a millisecond does not make the agent spin: pings
// go out at most every 100 ms, and the process stays nearly idle.
TEST_F(AppApi, ATinyWatchdogIntervalCostsLittle)
{
    ManagerSocket manager(m_inst.path("notify"));
    m_env["WATCHDOG_USEC"] = "1000";
    pid_t pid = StartService("sleep");
    std::vector<Notification> pings;
    ASSERT_EQ("READY=1", manager.NextState(20000, pings).text);
    ASSERT_TRUE(WaitForEvent("busy"));

    const int windowMs = 2000;
    pings.clear();
    long before = CpuTicks(pid);
    Clock::time_point start = Clock::now();
    EXPECT_EQ("", manager.NextState(windowMs, pings).text);
    long used = CpuTicks(pid) - before;
    int64_t elapsed = Millis(start, Clock::now());
    // Under 5 % of a core over the window.
    EXPECT_LT(used * 1000 / sysconf(_SC_CLK_TCK), elapsed / 20) << used << " ticks in " << elapsed << " ms";
    EXPECT_LE(pings.size(), static_cast<size_t>(elapsed / 100 + 2));
    EXPECT_GE(pings.size(), 5u);
    for (size_t i = 1; i < pings.size(); ++i)
        EXPECT_GE(Millis(pings[i - 1].at, pings[i].at), 80) << "ping " << i;
    kill(pid, SIGTERM);
    RunResult r = m_inst.Wait(pid, 20);
    EXPECT_TRUE(r.exited && r.code == 7) << r.waitStatus << "\n" << r.err;
}

// SIGUSR1 writes the script's Lua traceback to the log at its next Lua
// instruction; a script blocked in C, or not in Lua at all, is said to be so.
TEST_F(AppApi, Sigusr1WritesTheScriptsTracebackToTheLog)
{
    struct Case {
        const char* mode;
        bool background;
        std::vector<std::string> logHas;
    } cases[] = {
        {"spin", false, {"Lua traceback requested (SIGUSR1)\nstack traceback:\n", "in function 'spin_here'"}},
        {"spin", true, {"Lua traceback requested (SIGUSR1)\nstack traceback:\n", "in function 'spin_here'"}},
        {"sleep", false, {"Lua traceback requested (SIGUSR1)\nstack traceback:\n\t[C]: in function 'sleep'"}},
        {"fifo", false, {"it is inside a C function", "Lua traceback requested (SIGUSR1)\nstack traceback:\n\t"}},
        {"done", false, {"Lua traceback requested (SIGUSR1): main has returned; the script waits for the stop"}},
    };
    ASSERT_EQ(0, mkfifo(m_inst.path("fifo").c_str(), 0600));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.background ? " in the background" : " in service mode"));
        unlink(m_inst.path("events").c_str());
        unlink(m_inst.path("work/qx_agent.log").c_str());
        m_env["QXA_E2E_MODE"] = c.mode;
        pid_t service = 0;
        if (c.background)
            StartAgent();
        else
            service = StartService(c.mode);
        ASSERT_TRUE(WaitForEvent("busy"));
        pid_t worker = Workers().back();
        ASSERT_EQ(0, kill(worker, SIGUSR1));
        ASSERT_TRUE(WaitForLog("Lua traceback requested (SIGUSR1)"));
        if (std::string(c.mode) == "fifo") {
            // Released, the script reaches Lua again and the traceback follows.
            ASSERT_TRUE(WaitForLog("it is inside a C function"));
            int fd = open(m_inst.path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            EXPECT_GE(fd, 0);
            ASSERT_TRUE(WaitForEvent("fifo opened"));
            close(fd);
        }
        // The texts in this order.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::string log = Log();
                size_t at = 0;
                for (const std::string& text : c.logHas) {
                    at = log.find(text, at);
                    if (at == std::string::npos)
                        return false;
                }
                return true;
            },
            15000, kPollMs))
            << Log();
        EXPECT_TRUE(Alive(worker)) << "SIGUSR1 does not end the worker";
        if (service) {
            kill(service, SIGKILL);
            EXPECT_FALSE(Contains(m_inst.Wait(service, 20).err, "Sanitizer")) << "no report before the kill";
        } else {
            // The worker's standard error goes to the log.
            EXPECT_FALSE(Contains(Log(), "Sanitizer")) << Log();
            kill(-m_group, SIGKILL);
        }
        m_group = 0;
    }
}

}  // namespace
