// The agent under a service manager: this test plays the manager's part of
// the readiness protocol (a datagram socket named by NOTIFY_SOCKET) and of
// the watchdog, and stops the agent with SIGTERM as the manager does.
#include <filesystem>

#include "daemon_fixture.h"
#include "manager_socket.h"

namespace {

// The application of the background tests, started in service mode with a
// manager socket.
class Service : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        m_env["NOTIFY_SOCKET"] = m_inst.path("notify");
    }

    pid_t Start()
    {
        pid_t pid = m_inst.Start({"--service", "-w", m_inst.path("work")}, m_env);
        m_group = pid;
        return pid;
    }

    std::vector<std::string> Steps(pid_t pid, std::vector<std::string> after)
    {
        after.insert(after.begin(), "init " + std::to_string(pid));
        return after;
    }
};

TEST_F(Service, ReadyAfterInitPingsThenStopsOnSigterm)
{
    ManagerSocket manager(m_inst.path("notify"));
    // 1 s asks for a ping every 0.5 s.
    m_env["WATCHDOG_USEC"] = "1000000";
    WriteFile(m_inst.path("hold_init"), "");
    pid_t pid = Start();
    m_env.erase("WATCHDOG_USEC");

    // While init runs nothing but pings arrive, and they keep coming.
    Notification first = manager.Next(20000);
    ASSERT_EQ("WATCHDOG=1", first.text);
    std::vector<Notification> pings{first};
    ASSERT_TRUE(WaitForEvent("init " + std::to_string(pid)));
    Notification early = manager.NextState(2600, pings);
    EXPECT_EQ("", early.text) << "before init returned";
    EXPECT_GE(pings.size(), 4u);

    unlink(m_inst.path("hold_init").c_str());
    Notification ready = manager.NextState(15000, pings);
    ASSERT_EQ("READY=1", ready.text);
    EXPECT_EQ(pid, ready.sender) << "sent by the started process itself: no fork";

    // Pings go on while the agent waits for its stop after main.
    size_t beforeMain = pings.size();
    Notification quiet = manager.NextState(1200, pings);
    EXPECT_EQ("", quiet.text);
    EXPECT_TRUE(WaitForEvent("main 0"));
    EXPECT_GT(pings.size(), beforeMain);
    for (size_t i = 1; i < pings.size(); ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[i].at - pings[i - 1].at);
        EXPECT_GE(gap.count(), 250) << "ping " << i;
        EXPECT_LE(gap.count(), 1000) << "ping " << i << " later than the interval";
        EXPECT_EQ(pid, pings[i].sender);
    }

    // The manager hears of the stop before shutdown has finished.
    WriteFile(m_inst.path("hold_shutdown"), "");
    ASSERT_EQ(0, kill(pid, SIGTERM));
    Notification stopping = manager.NextState(15000, pings);
    EXPECT_EQ("STOPPING=1", stopping.text);
    EXPECT_TRUE(Alive(pid));
    unlink(m_inst.path("hold_shutdown").c_str());
    RunResult r = m_inst.Wait(pid, 20);
    ASSERT_TRUE(r.exited) << "status " << r.waitStatus << "\n" << r.err;
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(Steps(pid, {"main 0", "shutdown"}), Events());
    EXPECT_TRUE(std::filesystem::is_empty(m_inst.path("run"))) << "no pid file";
    Notification after = manager.NextState(100, pings);
    EXPECT_EQ("", after.text) << "nothing after STOPPING=1";
}

// How a run ends decides the exit status and what the manager hears.
TEST_F(Service, EndingsAndWhatTheManagerHears)
{
    struct Case {
        const char* name;
        int initCode, mainCode, shutdownCode;
        bool sigterm;
        std::vector<std::string> states;
        std::vector<std::string> steps;  // after init
        int status;
    } cases[] = {
        {"stop runs shutdown, its code is the status",
         0,
         0,
         7,
         true,
         {"READY=1", "STOPPING=1"},
         {"main 0", "shutdown"},
         7},
        {"init fails: never ready", 3, 0, 0, false, {"STOPPING=1"}, {}, 3},
        {"main fails: the run ends with it", 0, 5, 0, false, {"READY=1", "STOPPING=1"}, {"main 5"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_inst.path("events").c_str());
        WriteFile(m_inst.path("main_once"), std::to_string(c.mainCode));
        m_env["QXA_E2E_INIT_CODE"] = std::to_string(c.initCode);
        m_env["QXA_E2E_SHUTDOWN_CODE"] = std::to_string(c.shutdownCode);
        std::filesystem::remove(m_inst.path("notify"));
        ManagerSocket manager(m_inst.path("notify"));
        pid_t pid = Start();

        std::vector<Notification> pings;
        std::vector<std::string> states;
        for (size_t i = 0; i < c.states.size(); ++i) {
            Notification n = manager.NextState(15000, pings);
            states.push_back(n.text);
            // main has run once the agent waits for its stop.
            if (n.text == "READY=1" && c.sigterm) {
                EXPECT_TRUE(WaitForEvent("main 0"));
                kill(pid, SIGTERM);
            }
        }
        EXPECT_EQ(c.states, states);
        RunResult r = m_inst.Wait(pid, 20);
        ASSERT_TRUE(r.exited) << "status " << r.waitStatus << "\n" << r.err;
        EXPECT_EQ(c.status, r.code) << r.err;
        EXPECT_EQ(Steps(pid, c.steps), Events());
        EXPECT_TRUE(pings.empty()) << "no watchdog asked for";
    }
}

TEST_F(Service, WithoutAManagerItRunsAndStopsAlike)
{
    m_env.erase("NOTIFY_SOCKET");
    pid_t pid = Start();
    ASSERT_TRUE(WaitForEvent("main 0"));
    kill(pid, SIGTERM);
    RunResult r = m_inst.Wait(pid, 20);
    ASSERT_TRUE(r.exited) << "status " << r.waitStatus;
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(Steps(pid, {"main 0", "shutdown"}), Events());
}

TEST_F(Service, VersionPrintsNameAndVersionAndTouchesNothing)
{
    for (const char* mode : {"--service", "-b", "-U"}) {
        RunResult r = m_inst.Run({mode, "--version", "-w", m_inst.path("work")}, m_env);
        ASSERT_TRUE(r.exited) << mode;
        EXPECT_EQ(0, r.code) << mode;
        EXPECT_EQ("qx_agent 11.0.0.2580\n", r.out) << mode;
        EXPECT_EQ("", r.err) << mode;
        EXPECT_FALSE(std::filesystem::exists(m_inst.path("work"))) << mode;
        EXPECT_TRUE(std::filesystem::is_empty(m_inst.path("run"))) << mode;
    }
}

}  // namespace
