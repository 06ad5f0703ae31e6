// `--status` and `--stop` against a real background agent: what they report,
// their exit statuses, and that they never signal a process that does not
// hold the agent's lock.
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace {

class AgentControl : public DaemonTest {
protected:
    RunResult Control(const std::string& what, const std::vector<std::string>& more = {})
    {
        // For example Control("status", {"-a", "other"}) runs the program with --status -w <work
        // dir> -a other, with a 60-second limit.
        std::vector<std::string> args = {"--" + what, "-w", m_inst.path("work")};
        args.insert(args.end(), more.begin(), more.end());
        return m_inst.Run(args, m_env, 60);
    }
};

TEST_F(AgentControl, StatusAndStopFollowTheAgent)
{
    RunResult before = Control("status");
    // Exit status 3 means the agent is not running; 0 means it is running, or the stop went
    // through.
    EXPECT_EQ(before.code, 3) << before.err;
    EXPECT_EQ(before.out, "qx_agent is not running\n");
    // A status query on a fresh instance must not create the work directory.
    EXPECT_FALSE(FileExists(m_inst.path("work"))) << "a query creates no work directory";

    pid_t supervisor = StartAgent();
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(WaitForEvent("main 0"));
    RunResult running = Control("status");
    EXPECT_EQ(running.code, 0) << running.err;
    // Only the start of the time text is checked, since the start time changes from run to run.
    EXPECT_TRUE(Contains(running.out, "qx_agent is running (pid " + std::to_string(supervisor) + ", since 20"))
        << running.out;

    RunResult stop = Control("stop");
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "qx_agent (pid " + std::to_string(supervisor) + ") stopped\n");
    // The stop returns only once the supervisor and its worker have ended.
    EXPECT_TRUE(WaitForEvent("shutdown", 0));
    EXPECT_EQ(WaitForSupervisorEnd(supervisor, 0), 0);
    EXPECT_FALSE(FileExists(PidFile()));

    RunResult after = Control("status");
    EXPECT_EQ(after.code, 3);
    RunResult again = Control("stop");
    // Stopping an agent that is not running is not an error.
    EXPECT_EQ(again.code, 0) << "stopping a stopped agent succeeds";
    EXPECT_EQ(again.out, "qx_agent is not running\n");

    // Another application name is another agent.
    RunResult other = Control("status", {"-a", "other"});
    EXPECT_EQ(other.code, 3);
    EXPECT_EQ(other.out, "other is not running\n");
}

TEST_F(AgentControl, StopWaitsForAWorkerThatIsKilledAtTheStopTimeout)
{
    mkdir(m_inst.path("work").c_str(), 0700);
    // A one-second stop timeout forces the kill path; stop must still return success, and the
    // supervisor must have ended.
    WriteFile(m_inst.path("work/qx_agent.ini"), "StopTimeout=1\n");
    WriteFile(m_inst.path("hold_shutdown"), "");
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));
    RunResult stop = Control("stop");
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_TRUE(Contains(Log(), "did not stop within 1 seconds; killing it"));
    EXPECT_EQ(WaitForSupervisorEnd(supervisor, 0), 0);
}

// A stale pid file gives status 3 and a successful stop; a symlink or FIFO at the lock file gives
// status 4 and stop status 1, and stop is never ended by a signal.
TEST_F(AgentControl, StatusOfAStalePidFileAndOfHostileFiles)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int status;
        int stop;
        std::string text;
    };
    const std::string pidFile = PidFile();
    const std::string lockFile = pidFile + ".lock";
    const Case cases[] = {
        {"stale pid file", [&] { WriteFile(pidFile, "999999\n"); }, 3, 0, "qx_agent is not running (stale pid file"},
        {"stale pid file, free lock file",
         [&] {
             // The pid file names this live test process, yet the agent counts as not running
             // because nobody holds the lock.
             WriteFile(pidFile, std::to_string(getpid()) + "\n");
             WriteFile(lockFile, "");
         },
         3, 0, "qx_agent is not running (stale pid file"},
        {"symlink at the lock file", [&] { ASSERT_EQ(symlink(m_inst.path("elsewhere").c_str(), lockFile.c_str()), 0); },
         4, 1, "Cannot tell whether qx_agent is running: " + lockFile + ": not a regular file"},
        {"FIFO at the lock file", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0600), 0); }, 4, 1, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a pid file or lock file, so objects planted by the previous
        // case are gone.
        unlink(pidFile.c_str());
        unlink(lockFile.c_str());
        c.prepare();
        RunResult status = Control("status");
        EXPECT_EQ(status.code, c.status);
        EXPECT_TRUE(Contains(status.out + status.err, c.text)) << status.out << status.err;
        RunResult stop = Control("stop");
        EXPECT_EQ(stop.code, c.stop);
        EXPECT_TRUE(Contains(stop.out + stop.err, c.text)) << stop.out << stop.err;
        // A signal of 0 means the stop command itself was not ended by a signal.
        EXPECT_EQ(stop.signal, 0);
    }
    unlink(pidFile.c_str());
    unlink(lockFile.c_str());
}

TEST_F(AgentControl, StopNeverSignalsAProcessThatDoesNotHoldTheLock)
{
    pid_t supervisor = StartAgent();
    ASSERT_TRUE(WaitForEvent("main 0"));
    // A process of no concern to the agent, named by a planted pid file while
    // the agent holds its lock.
    pid_t bystander = fork();
    if (bystander == 0) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    WriteFile(PidFile() + ".new", std::to_string(bystander) + "\n");
    // The bystander's pid now sits in the pid file while the real supervisor still holds the lock.
    ASSERT_EQ(rename((PidFile() + ".new").c_str(), PidFile().c_str()), 0);

    RunResult status = Control("status");
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(Contains(status.out, "does not name its supervisor (pid " + std::to_string(bystander) + ")"))
        << status.out;
    RunResult stop = Control("stop");
    // Status succeeds but warns; stop fails with status 1 and, as the two Alive checks show,
    // signals neither process.
    EXPECT_EQ(stop.code, 1);
    EXPECT_TRUE(Contains(stop.err, "not stopping it")) << stop.err;
    EXPECT_TRUE(Alive(bystander));
    EXPECT_TRUE(Alive(supervisor));
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);

    // The test ends the agent itself and allows it 15 seconds to exit.
    kill(supervisor, SIGTERM);
    EXPECT_EQ(WaitForSupervisorEnd(supervisor, 15000), 0);
}

}  // namespace
