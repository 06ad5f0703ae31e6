// The application API end to end: the Lua module "qxa" in the real program,
// stopped by signals in background and service mode, watched by a fake
// service manager's watchdog, writing to the agent's log.
#include <filesystem>
#include <fstream>
#include <sstream>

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

function modes.sleep()
  note("busy")
  qxa.sleep(600)
  note("main stopped")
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
        m_inst.Wait(pid, 20);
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

}  // namespace
