// The agent in background mode: daemon start, pid file, the supervisor's
// restarts and its SIGTERM handling, with real processes.
#include "daemon_fixture.h"

namespace {

TEST_F(DaemonTest, BackgroundStartWritesThePidFileAndASecondStartIsRefused)
{
    pid_t supervisor = StartAgent();
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(Alive(supervisor));
    ASSERT_TRUE(WaitForWorkers(1));
    EXPECT_NE(Workers()[0], supervisor);
    EXPECT_EQ(getsid(supervisor), m_group) << "the daemon runs in a session of its own";

    RunResult second = Launch();
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(Contains(Log(), PidFile() + " present, exiting")) << Log();
    EXPECT_EQ(PidInFile(), supervisor);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_EQ(Workers().size(), 1u);
}

TEST_F(DaemonTest, AStalePidFileIsReportedAndReplaced)
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    WriteFile(PidFile(), std::to_string(gone) + "\n");

    pid_t supervisor = StartAgent(gone);
    ASSERT_NE(supervisor, gone);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(
        Contains(Log(), PidFile() + " present (pid=" + std::to_string(gone) + "), but doesn't seem to be running."))
        << Log();
    EXPECT_TRUE(WaitForWorkers(1));
}

TEST_F(DaemonTest, ACrashedWorkerIsLoggedAndRestarted)
{
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));
    pid_t first = Workers()[0];
    ASSERT_EQ(kill(first, SIGSEGV), 0);

    ASSERT_TRUE(WaitForWorkers(2)) << Log();
    EXPECT_NE(Workers()[1], first);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "Child process crashed with status")) << log;
    EXPECT_TRUE(Contains(log, "(signal 11: Segmentation fault)")) << log;
    EXPECT_TRUE(Contains(log, "Delaying 1000ms before restart 1")) << log;
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_EQ(PidInFile(), supervisor);
}

TEST_F(DaemonTest, ExitCodeThreeRunsTheDriverScriptAndRestarts)
{
    struct Case {
        int scriptStatus;
        std::string logged;
    };
    const Case cases[] = {
        {0, "Driver stopped using " + m_inst.path("driver.sh")},
        {4, "Error stopping driver: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        WriteFile(m_inst.path("driver.sh"), "#!/bin/sh\necho \"$@\" >> '" + m_inst.path("driver.log") + "'\nexit " +
                                                std::to_string(c.scriptStatus) + "\n");
        chmod(m_inst.path("driver.sh").c_str(), 0700);
        unlink(m_inst.path("driver.log").c_str());
        unlink(m_inst.path("events").c_str());
        WriteFile(m_inst.path("main_once"), "3");

        pid_t supervisor = StartAgent();
        ASSERT_TRUE(WaitForEvent("main 3"));
        ASSERT_TRUE(WaitForWorkers(2)) << Log();
        EXPECT_TRUE(WaitForEvent("main 0"));
        EXPECT_EQ(ReadFile(m_inst.path("driver.log")), "stopmod\n");
        EXPECT_TRUE(Contains(Log(), c.logged)) << Log();
        EXPECT_TRUE(Alive(supervisor));

        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_EQ(WaitForSupervisorEnd(supervisor, 15000), 0);
    }
}

TEST_F(DaemonTest, SigtermRunsShutdownAndTheSupervisorEndsWithTheWorkersCode)
{
    m_env["QXA_E2E_SHUTDOWN_CODE"] = "7";
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitForSupervisorEnd(supervisor, 15000);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Log();
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(WaitForEvent("shutdown", 0));
    EXPECT_FALSE(FileExists(PidFile()));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "sigwait(): caught signal 15")) << log;
    EXPECT_TRUE(Contains(log, "Child process exited with status 1792 (exit 7)")) << log;
    EXPECT_EQ(Workers().size(), 1u);
}

TEST_F(DaemonTest, AWorkerEndingWithAnotherCodeEndsTheSupervisorWithIt)
{
    WriteFile(m_inst.path("main_once"), "5");
    WriteFile(m_inst.path("hold_main"), "");
    pid_t supervisor = StartAgent();
    unlink(m_inst.path("hold_main").c_str());
    int status = WaitForSupervisorEnd(supervisor, 15000);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Log();
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_EQ(Workers().size(), 1u);
    EXPECT_TRUE(Contains(Log(), "Child process exited with status 1280 (exit 5)")) << Log();
}

TEST_F(DaemonTest, ASecondSigtermKillsTheWorkerThenEndsTheSupervisor)
{
    m_env["QXA_E2E_SHUTDOWN_CODE"] = "7";
    WriteFile(m_inst.path("hold_shutdown"), "");
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));
    pid_t worker = Workers()[0];

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(WaitForEvent("shutdown"));
    EXPECT_FALSE(FileExists(PidFile())) << "the first SIGTERM removes the pid file";
    EXPECT_TRUE(Alive(supervisor));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitForSupervisorEnd(supervisor, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(Alive(worker)) << "the supervisor ends only after its worker";
    EXPECT_TRUE(Contains(Log(), "Stop requested again; killing the worker (pid " + std::to_string(worker) + ")"))
        << Log();
}

TEST_F(DaemonTest, ASigtermWhileNoWorkerRunsEndsTheSupervisorWithoutAnotherStart)
{
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));
    ASSERT_EQ(kill(Workers()[0], SIGKILL), 0);
    ASSERT_TRUE(WaitForLog("Delaying 1000ms before restart 1"));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitForSupervisorEnd(supervisor, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_TRUE(Contains(Log(), "Child process exited with status 9 (signal 9: Killed)")) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Workers().size(), 1u);
}

}  // namespace
