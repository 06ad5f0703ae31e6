// Background mode under faults and hostile conditions: racing starts, signals
// to the supervisor, a worker that does not stop, hostile objects at the pid
// file's names, failed starts and descriptors left open by the caller.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>

#include "daemon_fixture.h"

namespace {

// Extends the daemon fixture with scans of /proc: the processes running this installation's
// executable, and the files behind a process's descriptors.
class DaemonFaults : public DaemonTest {
protected:
    std::vector<std::string> Args() const { return {"-b", "-w", m_inst.path("work")}; }

    // Root-level configuration lines for the agent's local file.
    void Configure(const std::string& lines)
    {
        // The result is ignored because the work directory may already exist from an earlier case.
        mkdir(m_inst.path("work").c_str(), 0700);
        WriteFile(m_inst.path("work/qx_agent.ini"), lines);
    }

    // Live processes running this installation's program.
    std::vector<pid_t> AgentProcesses() const
    {
        std::vector<pid_t> pids;
        DIR* proc = opendir("/proc");
        // Stops when readdir runs out or opendir failed. Non-numeric entries such as "self" give 0
        // from atoi and are skipped.
        while (struct dirent* e = proc ? readdir(proc) : nullptr) {
            pid_t pid = atoi(e->d_name);
            if (pid <= 0)
                continue;
            char target[PATH_MAX];
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            // readlink does not add a terminating NUL, so the name is built from the n bytes
            // returned. Entries whose link cannot be read give n <= 0 and are skipped.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, n) == m_inst.exe())
                pids.push_back(pid);
        }
        if (proc)
            closedir(proc);
        return pids;
    }

    // Reaps before each scan so this process's exited children are collected. Returns true once no
    // process runs the program, or false after timeoutMs (5000 by default).
    bool NoAgentLeft(int timeoutMs = 5000)
    {
        return testsupport::WaitUntil(
            [&] {
                ReapAll();
                return AgentProcesses().empty();
            },
            timeoutMs, kPollMs);
    }

    // What the descriptors of `pid` lead to.
    static std::set<std::string> DescriptorTargets(pid_t pid)
    {
        std::set<std::string> targets;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(dir.c_str());
        while (struct dirent* e = fds ? readdir(fds) : nullptr) {
            char target[PATH_MAX];
            // The "." and ".." entries fail readlink and are skipped; pipes read as
            // "pipe:[<inode>]", which the descriptor test relies on.
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0)
                targets.insert(std::string(target, n));
        }
        if (fds)
            closedir(fds);
        return targets;
    }

    // Collects agent processes handed to this process (a killed supervisor's
    // worker, for one).
    static void ReapAll()
    {
        // waitpid returns 0 while children remain but none has ended, and -1 once none are left;
        // either ends the loop.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Stops a running agent and waits for its end.
    void StopAgent(pid_t supervisor)
    {
        // The supervisor must exit with status 0 within 15 s, and no process of the program may
        // remain afterwards.
        kill(supervisor, SIGTERM);
        EXPECT_EQ(WaitForSupervisorEnd(supervisor, 15000), 0);
        EXPECT_TRUE(NoAgentLeft());
    }
};

TEST_F(DaemonFaults, SimultaneousStartsLeaveExactlyOneSupervisor)
{
    // Repeats the race four times, since a single pair of starts may not overlap.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(m_inst.path("events").c_str());
        pid_t first = m_inst.Start(Args(), m_env);
        pid_t second = m_inst.Start(Args(), m_env);
        RunResult a = m_inst.Wait(first, 20);
        RunResult b = m_inst.Wait(second, 20);
        ASSERT_TRUE(a.exited && b.exited) << a.waitStatus << " " << b.waitStatus;
        // Exactly one launcher succeeds: the smaller exit code must be 0 and the larger must be 1.
        EXPECT_EQ(std::min(a.code, b.code), 0) << a.err << b.err;
        EXPECT_EQ(std::max(a.code, b.code), 1) << a.err << b.err;
        const RunResult& refused = a.code == 1 ? a : b;
        EXPECT_EQ(refused.err, PidFile() + " present, exiting\n");

        pid_t supervisor = PidInFile();
        ASSERT_GT(supervisor, 0);
        // Recording the group lets TearDown kill whatever remains if an assertion fails.
        m_group = getpgid(supervisor);
        // The launcher returns only after init ran, so exactly one "init" line is already present
        // in the events file.
        EXPECT_EQ(Workers().size(), 1u) << "the launcher returns once init ran";
        EXPECT_EQ(AgentProcesses().size(), 2u) << "one supervisor and its worker";
        StopAgent(supervisor);
    }
}

TEST_F(DaemonFaults, SignalsToTheSupervisorNeverLeaveAWorkerBehind)
{
    struct Case {
        int sig;
        bool supervisorEnds;
        const char* logged;
    };
    // SIGHUP and SIGUSR1 are logged and ignored, and both processes live on. SIGINT and SIGQUIT
    // end the agent cleanly with the same "signal 15" log line as SIGTERM. SIGKILL runs no
    // handler, so shutdown never runs.
    const Case cases[] = {
        {SIGHUP, false, "Signal 1 (Hangup) received and ignored"},
        {SIGUSR1, false, "Signal 10 (User defined signal 1) received and ignored"},
        {SIGINT, true, "sigwait(): caught signal 15"},
        {SIGQUIT, true, "sigwait(): caught signal 15"},
        {SIGKILL, true, ""},
    };
    // After SIGKILL the pid file still names the dead supervisor, so the next StartAgent waits
    // until the file names a different pid.
    pid_t stale = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        unlink(m_inst.path("events").c_str());
        pid_t supervisor = StartAgent(stale);
        ASSERT_TRUE(WaitForEvent("main 0"));
        pid_t worker = Workers().at(0);

        ASSERT_EQ(kill(supervisor, c.sig), 0);
        if (!c.supervisorEnds) {
            ASSERT_TRUE(WaitForLog(c.logged)) << Log();
            EXPECT_TRUE(Alive(supervisor));
            EXPECT_TRUE(Alive(worker));
            // While the agent runs, another launch is refused with status 1 and adds no process.
            RunResult again = Launch();
            EXPECT_EQ(again.code, 1) << again.err;
            EXPECT_EQ(AgentProcesses().size(), 2u);
            StopAgent(supervisor);
            continue;
        }
        int status = WaitForSupervisorEnd(supervisor, 15000);
        if (c.sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            // A timeout of 0 asks about the events as they are now, without waiting for shutdown
            // to appear.
            EXPECT_FALSE(WaitForEvent("shutdown", 0));
            stale = supervisor;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(WaitForEvent("shutdown", 0));
            EXPECT_TRUE(Contains(Log(), c.logged)) << Log();
        }
        // Even after SIGKILL of the supervisor, its worker must not outlive it.
        EXPECT_TRUE(NoAgentLeft()) << "no orphaned worker";

        unlink(m_inst.path("events").c_str());
        // A restart must succeed, showing that the earlier stop, including the leftover pid file
        // after SIGKILL, does not block a new agent.
        pid_t next = StartAgent(stale);
        EXPECT_EQ(Workers().size(), 1u);
        EXPECT_EQ(AgentProcesses().size(), 2u) << "exactly one instance after the restart";
        StopAgent(next);
    }
}

TEST_F(DaemonFaults, AWorkerThatDoesNotStopIsKilled)
{
    struct Case {
        const char* what;
        const char* config;
        const char* hold;
        int stops;
        const char* logged;
        bool shutdownRan;
    };
    // Three cases. With a hung main and StopTimeout=1, the worker is killed after one second and
    // shutdown never runs. A hung shutdown is noted first and then killed. With no timeout
    // configured, a second SIGTERM kills the worker at once.
    const Case cases[] = {
        {"hung main, stop timeout", "StopTimeout=1\n", "hold_main", 1, "did not stop within 1 seconds; killing it",
         false},
        {"hung shutdown, stop timeout", "StopTimeout=1\n", "hold_shutdown", 1,
         "did not stop within 1 seconds; killing it", true},
        {"hung main, second stop", "", "hold_main", 2, "Stop requested again; killing the worker", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(m_inst.path("events").c_str());
        Configure(c.config);
        WriteFile(m_inst.path(c.hold), "");
        if (std::string(c.hold) == "hold_main")
            WriteFile(m_inst.path("main_once"), "0");
        pid_t supervisor = StartAgent();
        ASSERT_TRUE(WaitForWorkers(1));
        pid_t worker = Workers()[0];
        // Waits until main has returned once, so that the stop reaches the worker after main,
        // where shutdown runs and then hangs.
        if (c.shutdownRan) {
            ASSERT_TRUE(WaitForEvent("main 0"));
        }

        auto start = Clock::now();
        // With two stops, the second SIGTERM arrives 200 ms after the first, while the worker is
        // still hanging.
        for (int i = 0; i < c.stops; ++i) {
            ASSERT_EQ(kill(supervisor, SIGTERM), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        int status = WaitForSupervisorEnd(supervisor, 10000);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Measured from the first signal; eight seconds is well under the ten-second wait, so a
        // stop that waits for the worker indefinitely is caught.
        EXPECT_LT(seconds, 8.0);
        EXPECT_TRUE(Contains(Log(), c.logged)) << Log();
        EXPECT_EQ(WaitForEvent("shutdown", 0), c.shutdownRan);
        EXPECT_FALSE(Alive(worker));
        EXPECT_TRUE(NoAgentLeft());
        // Removes this case's hold and main_once files so the next case's worker is not held.
        unlink(m_inst.path(c.hold).c_str());
        unlink(m_inst.path("main_once").c_str());
    }
}

TEST_F(DaemonFaults, AStalePidFileNamingALiveUnrelatedProcessDoesNotBlock)
{
    // The test's own pid is alive but is not an agent, so the agent must treat the pid file naming
    // it as stale.
    pid_t unrelated = getpid();
    WriteFile(PidFile(), std::to_string(unrelated) + "\n");
    pid_t supervisor = StartAgent(unrelated);
    ASSERT_NE(supervisor, unrelated);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(Contains(Log(), PidFile() + " present (pid=" + std::to_string(unrelated) +
                                    "), but doesn't seem to be running."))
        << Log();
    StopAgent(supervisor);
}

TEST_F(DaemonFaults, HostileObjectsAtThePidFileNames)
{
    const std::string victim = m_inst.path("victim");
    // The lock file's name is the pid file's name plus ".lock".
    const std::string lockFile = PidFile() + ".lock";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool starts;
        std::string reason;
    };
    // Symlinks at the pid file or at temporary names must not block the start. A symlink or FIFO
    // at the lock file makes the start fail with status 1. In every case the file the links point
    // to keeps its contents.
    const Case cases[] = {
        {"symlink at the pid file", [&] { EXPECT_EQ(symlink(victim.c_str(), PidFile().c_str()), 0); }, true, ""},
        {"symlinks at the old temporary names",
         [&] {
             // ns_last_pid holds the last pid allocated in this pid namespace, so links for the
             // next 400 pids are likely to cover the pids the launcher and supervisor will
             // receive.
             int last = atoi(ReadFile("/proc/sys/kernel/ns_last_pid").c_str());
             for (int pid = last + 1; pid <= last + 400; ++pid)
                 EXPECT_EQ(symlink(victim.c_str(), (PidFile() + ".tmp." + std::to_string(pid)).c_str()), 0);
         },
         true, ""},
        {"symlink at the lock file", [&] { EXPECT_EQ(symlink(victim.c_str(), lockFile.c_str()), 0); }, false,
         "Cannot take the pid file " + PidFile() + ": cannot open " + lockFile},
        {"FIFO at the lock file", [&] { mkfifo(lockFile.c_str(), 0600); }, false, lockFile + " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string run = m_inst.path("run");
        // Each case starts with a fresh, empty run directory.
        std::filesystem::remove_all(run);
        mkdir(run.c_str(), 0700);
        WriteFile(victim, "victim\n");
        c.plant();

        RunResult r = Launch();
        // The victim must still read "victim\n", showing nothing was written through a planted
        // link.
        EXPECT_EQ(ReadFile(victim), "victim\n");
        if (!c.starts) {
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(Contains(r.err, c.reason)) << r.err;
            EXPECT_TRUE(Contains(Log(), c.reason)) << Log();
            EXPECT_TRUE(NoAgentLeft());
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        struct stat st;
        // lstat does not follow links, so S_ISREG shows the pid file is now a regular file rather
        // than the planted symlink.
        ASSERT_EQ(lstat(PidFile().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        pid_t supervisor = PidInFile();
        m_group = getpgid(supervisor);
        EXPECT_TRUE(Alive(supervisor));
        StopAgent(supervisor);
        EXPECT_EQ(ReadFile(victim), "victim\n");
    }
}

TEST_F(DaemonFaults, TheLauncherReportsHowTheStartWent)
{
    // The "nobody" account is needed for the permission case; the test stops if it does not exist.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> extraArgs;
        int code;
        std::vector<std::string> stderrHas;
        std::string logName;
        std::string logHas;
        bool agentRuns;
    };
    const std::string notStarted = "The agent did not start";
    // Each case lists the launcher's exit code, text expected on standard error, the log to read
    // and text expected in it, and whether an agent must be running afterwards.
    const Case cases[] = {
        {"a good start", [] {}, {}, 0, {}, "qx_agent", "", true},
        {"wrong application name",
         [] {},
         {"-a", "nosuch"},
         1,
         {"nosuch", "not found", "Child process exited with status", notStarted},
         "nosuch",
         "module 'nosuch' not found",
         false},
        {"init fails",
         [&] { m_env["QXA_E2E_INIT_CODE"] = "9"; },
         {},
         1,
         {"Child process exited with status 2304 (exit 9)", notStarted},
         "qx_agent",
         "its worker ended during start-up",
         false},
        {"init still running at the start timeout",
         [&] {
             // init is held past the one-second start timeout, so the launcher returns 0 and
             // reports that the agent is still starting.
             Configure("StartTimeout=1\n");
             WriteFile(m_inst.path("hold_init"), "");
         },
         {},
         0,
         {"The agent is still starting after 1 seconds"},
         "qx_agent",
         "The agent is still starting after 1 seconds",
         true},
        {"no pid-file folder",
         [&] { m_env["QXA_TEST_PID_DIR"] = m_inst.path("missing"); },
         {},
         1,
         {"Cannot take the pid file " + m_inst.path("missing/qx_agent.pid")},
         "qx_agent",
         "No such file or directory",
         false},
        {"pid file not writable (not root)",
         [&] {
             // The installation is made traversable by "nobody", and "nobody" is given the work
             // directory. The run directory made in SetUp keeps mode 0700 and its owner, so the
             // pid file cannot be created there.
             chmod(m_inst.dir().c_str(), 0755);
             mkdir(m_inst.path("work").c_str(), 0700);
             EXPECT_EQ(chown(m_inst.path("work").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             m_inst.RunAs(nobody->pw_uid, nobody->pw_gid);
         },
         {},
         1,
         {"Cannot take the pid file", "Permission denied"},
         "qx_agent",
         "Permission denied",
         false},
    };
    // A copy of the environment is kept, because the prepare steps add variables to m_env and each
    // case must start from the original.
    const auto env = m_env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_env = env;
        std::filesystem::remove_all(m_inst.path("work"));
        unlink(m_inst.path("events").c_str());
        c.prepare();
        std::vector<std::string> args = Args();
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        RunResult r = m_inst.Run(args, m_env, 20);
        // Resets the run identity with -1 for both ids, so later cases run as the test's own user.
        m_inst.RunAs(static_cast<uid_t>(-1), static_cast<gid_t>(-1));

        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& text : c.stderrHas)
            EXPECT_TRUE(Contains(r.err, text)) << text << "\n" << r.err;
        if (c.stderrHas.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // The log is named after the application, so -a nosuch writes nosuch.log.
        std::string log = ReadFile(m_inst.path("work/" + c.logName + ".log"));
        EXPECT_TRUE(Contains(log, c.logHas)) << log;
        // A failed start must leave no process running and no pid file.
        if (!c.agentRuns) {
            EXPECT_TRUE(NoAgentLeft());
            EXPECT_FALSE(FileExists(PidFile()));
            continue;
        }
        EXPECT_EQ(Workers().size(), 1u) << "init ran before the launcher returned";
        pid_t supervisor = PidInFile();
        ASSERT_GT(supervisor, 0);
        m_group = getpgid(supervisor);
        // Releases init in the start-timeout case; for the other cases there is no file and the
        // unlink does nothing.
        unlink(m_inst.path("hold_init").c_str());
        EXPECT_TRUE(WaitForEvent("main 0"));
        StopAgent(supervisor);
    }
}

TEST_F(DaemonFaults, DescriptorsLeftOpenByTheCallerAreClosed)
{
    const std::string file = m_inst.path("inherited");
    // Three inheritable descriptors: a plain file, the same file with an exclusive flock, and a
    // pipe whose write end is later checked for.
    int plain = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    int locked = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    struct stat pipeStat;
    fstat(pipeEnds[1], &pipeStat);
    // A pipe descriptor's /proc link reads "pipe:[<inode>]", so this is the name to look for among
    // the agent's descriptors.
    const std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";

    pid_t supervisor = StartAgent();
    // The test closes its own copies after the start, so only the agent could still hold these
    // descriptors.
    close(plain);
    close(locked);
    close(pipeEnds[1]);
    ASSERT_TRUE(WaitForWorkers(1));

    for (pid_t pid : {supervisor, Workers()[0]}) {
        SCOPED_TRACE(pid);
        std::set<std::string> targets = DescriptorTargets(pid);
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets.count(file), 0u);
        EXPECT_EQ(targets.count(pipeName), 0u);
    }
    pollfd readEnd = {pipeEnds[0], POLLIN, 0};
    // The read end reports readiness once every write end is closed. If the agent still held one,
    // poll would time out after two seconds and return 0.
    EXPECT_EQ(poll(&readEnd, 1, 2000), 1) << "end of file: nobody else holds the pipe";
    int again = open(file.c_str(), O_RDONLY);
    // A flock belongs to the open file description, which a forked child shares; LOCK_NB succeeds
    // only if no process still holds the locked descriptor.
    EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0) << "nobody else holds the lock";
    close(again);
    close(pipeEnds[0]);
    StopAgent(supervisor);
}

}  // namespace
