// A fixture for end-to-end tests of background mode: a temporary
// installation with an application module whose steps can be held, failed
// and observed, and helpers to start the agent and watch its processes.
#ifndef QXA_TESTS_E2E_DAEMON_FIXTURE_H
#define QXA_TESTS_E2E_DAEMON_FIXTURE_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "testsupport/wait.h"

// Notes each step in $QXA_E2E_DIR/events. "main_once" holds a code that main
// returns once; while "hold_init", "hold_main" or "hold_shutdown" exists, that
// function keeps running (alive to the watchdog: it calls the heartbeat).
// init returns $QXA_E2E_INIT_CODE (default 0).
const char* const kApp = R"lua(
local qxa = require "qxa"
local M = {}
local dir = os.getenv("QXA_E2E_DIR")

local function note(text)
  local f = assert(io.open(dir .. "/events", "a"))
  f:write(text, "\n")
  f:close()
end

local function hold(name)
  while true do
    local f = io.open(dir .. "/" .. name)
    if not f then return end
    f:close()
    qxa.heartbeat()
    os.execute("sleep 0.05")
  end
end

function M.init()
  local stat = assert(io.open("/proc/self/stat"))
  local pid = stat:read("*n")
  stat:close()
  note("init " .. pid)
  hold("hold_init")
  return tonumber(os.getenv("QXA_E2E_INIT_CODE")) or 0
end

function M.main()
  hold("hold_main")
  local f = io.open(dir .. "/main_once")
  local code = 0
  if f then
    code = f:read("*n")
    f:close()
    os.remove(dir .. "/main_once")
  end
  note("main " .. code)
  return code
end

function M.shutdown()
  note("shutdown")
  hold("hold_shutdown")
  return tonumber(os.getenv("QXA_E2E_SHUTDOWN_CODE")) or 0
end

return M
)lua";

using Clock = std::chrono::steady_clock;
// How often the waits of the tests look again.
constexpr int kPollMs = 20;

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline bool Alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

class DaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The supervisor is a grandchild: as a subreaper this process becomes
        // its parent once the launcher is gone, and can read its exit status.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void SetUp() override
    {
        m_inst.AddAppModule("qx_agent", kApp);
        mkdir(m_inst.path("run").c_str(), 0700);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        m_env = {
            {"QXA_E2E_DIR", m_inst.dir()},
            {"QXA_TEST_PID_DIR", m_inst.path("run")},
            {"QXA_TEST_DRIVER_SCRIPT", m_inst.path("driver.sh")},
            // Signals sent by the tests must reach the agent's own handling.
            // Workers end with exit() inside the framework's entry, after
            // which its static tables look leaked to a sanitizer build.
            {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "handle_segv=0:detect_leaks=0"},
        };
    }

    void TearDown() override
    {
        unlink(m_inst.path("hold_init").c_str());
        unlink(m_inst.path("hold_main").c_str());
        unlink(m_inst.path("hold_shutdown").c_str());
        if (m_group <= 0)
            return;
        kill(-m_group, SIGKILL);
        // Reap whatever of the agent was handed to this process.
        testsupport::WaitUntil([&] { return waitpid(-m_group, nullptr, WNOHANG) == -1 && errno == ECHILD; }, 5000,
                               kPollMs);
    }

    std::string PidFile() const { return m_inst.path("run/qx_agent.pid"); }
    std::string Log() const { return ReadFile(m_inst.path("work/qx_agent.log")); }
    std::vector<std::string> Events() const { return Lines(ReadFile(m_inst.path("events"))); }

    RunResult Launch() { return m_inst.Run({"-b", "-w", m_inst.path("work")}, m_env, 20); }

    int PidInFile() const { return atoi(ReadFile(PidFile()).c_str()); }

    // Starts the agent in the background; returns the supervisor's pid, once
    // the pid file names it instead of `stale`.
    pid_t StartAgent(pid_t stale = 0)
    {
        RunResult r = Launch();
        EXPECT_TRUE(r.exited && r.code == 0) << "launcher status " << r.waitStatus << "\n" << r.err;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return PidInFile() > 0 && PidInFile() != stale; }, 10000, kPollMs));
        pid_t supervisor = PidInFile();
        if (supervisor > 0)
            m_group = getpgid(supervisor);
        return supervisor;
    }

    // Pids of the workers that ran init so far.
    std::vector<pid_t> Workers() const
    {
        std::vector<pid_t> pids;
        for (const std::string& e : Events())
            if (e.rfind("init ", 0) == 0)
                pids.push_back(atoi(e.c_str() + 5));
        return pids;
    }

    bool WaitForWorkers(size_t n, int timeoutMs = 15000)
    {
        return testsupport::WaitUntil([&] { return Workers().size() >= n; }, timeoutMs, kPollMs);
    }

    bool WaitForEvent(const std::string& event, int timeoutMs = 15000)
    {
        return testsupport::WaitUntil(
            [&] {
                for (const std::string& e : Events())
                    if (e == event)
                        return true;
                return false;
            },
            timeoutMs, kPollMs);
    }

    bool WaitForLog(const std::string& text, int timeoutMs = 15000)
    {
        return testsupport::WaitUntil([&] { return Contains(Log(), text); }, timeoutMs, kPollMs);
    }

    // Exit status of the supervisor (our child by now), or -1 if it still runs.
    int WaitForSupervisorEnd(pid_t supervisor, int timeoutMs)
    {
        int status = -1;
        testsupport::WaitUntil([&] { return waitpid(supervisor, &status, WNOHANG) == supervisor; }, timeoutMs, kPollMs);
        return status;
    }

    Installation m_inst;
    std::map<std::string, std::string> m_env;
    pid_t m_group = 0;
};

#endif
