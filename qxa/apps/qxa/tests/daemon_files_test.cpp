// The instance lock, the pid file, descriptor hygiene and the launcher's
// report channel, against real files, processes and hostile objects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fdio/fdio.h>

#include "daemon.h"
#include "test_support.h"

namespace {

// Collects every entry name in `dir` except "." and "..", sorted, so callers can compare against
// an exact list; a directory that cannot be opened yields an empty list, because a null `d` makes
// the loop condition false at once.
std::vector<std::string> _names(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (d)
        closedir(d);
    // readdir returns entries in no set order, so sorting makes the comparison independent of the
    // filesystem.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `fn` in a child process, which then waits for `release` to be closed.
pid_t _hold_in_child(const std::function<void()>& fn, int& release)
{
    // `ready` lets the parent wait until `fn` has run in the child; `hold` keeps the child alive
    // until the parent closes its write end.
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Each process closes the pipe ends it does not use; otherwise its own copy of a write end
        // would keep the other side's read from ever seeing end of file.
        close(ready[0]);
        close(hold[1]);
        fn();
        // Closing this end is what wakes the parent; if `fn` calls _exit instead, the end closes
        // with the process and the parent wakes all the same.
        close(ready[1]);
        char c;
        // Blocks until every write end of `hold` is closed, that is until the parent closes
        // `release` or ends.
        while (read(hold[0], &c, 1) > 0) {
        }
        // _exit skips exit handlers in the forked copy, so the test framework's state is not torn
        // down or reported twice.
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c;
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
    // The caller owns `release`; closing it lets the child exit, which is how a held resource is
    // given up.
    release = hold[1];
    return pid;
}

TEST(InstanceLock, HostileObjectsAtTheLockFileAreRefused)
{
    TempDir tmp;
    const std::string victim = tmp / "victim";
    WriteFile(victim, "victim\n");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        InstanceLock expected;
        const char* error;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, InstanceLock::Taken, ""},
        {"a stale lock file", [](const std::string& p) { WriteFile(p, "x"); }, InstanceLock::Taken, ""},
        {"a symlink", [&](const std::string& p) { EXPECT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         InstanceLock::Failed, "cannot open"},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, InstanceLock::Failed,
         "is not a regular file"},
        {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, InstanceLock::Failed, "cannot open"},
        {"a missing folder", [](const std::string&) {}, InstanceLock::Failed, "cannot open"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own numbered directory, so an object planted by one case cannot
        // affect the next.
        std::string dir = tmp / std::to_string(n++);
        // For this case the directory is not created, so opening the lock file fails because its
        // parent is missing.
        if (std::string(c.what) != "a missing folder")
            mkdir(dir.c_str(), 0700);
        std::string path = dir + "/agent.pid.lock";
        c.plant(path);
        int fd = -1;
        wxString error;
        EXPECT_EQ(TakeInstanceLock(path, fd, error), c.expected);
        EXPECT_NE(error.ToStdString().find(c.error), std::string::npos) << error;
        // A descriptor is handed back exactly when the lock was taken, and stays -1 otherwise.
        EXPECT_EQ(fd >= 0, c.expected == InstanceLock::Taken);
        if (fd >= 0) {
            // The lock descriptor must carry close-on-exec, so programs started later do not
            // inherit it and with it the lock.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        }
        // Checked after every case: the symlink's target must be untouched, so the lock path was
        // never followed to it.
        EXPECT_EQ(ReadFile(victim), "victim\n");
    }
}

TEST(InstanceLock, HeldByAnotherProcessUntilItEnds)
{
    TempDir tmp;
    std::string path = tmp / "agent.pid.lock";
    int release = -1;
    pid_t holder = _hold_in_child(
        [&] {
            int fd;
            wxString error;
            // Exiting with 1 makes the status checked after waitpid nonzero when the child could
            // not take the lock.
            if (TakeInstanceLock(path, fd, error) != InstanceLock::Taken)
                _exit(1);
        },
        release);
    int fd = -1;
    wxString error;
    EXPECT_EQ(TakeInstanceLock(path, fd, error), InstanceLock::Busy);
    EXPECT_EQ(fd, -1);

    // Closing `release` ends the child's wait; as it exits its descriptor closes and the kernel
    // drops its lock.
    close(release);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TakeInstanceLock(path, fd, error), InstanceLock::Taken) << error;
    close(fd);
}

TEST(InstanceLock, ARemovedLockFileIsNotTrusted)
{
    TempDir tmp;
    std::string path = tmp / "agent.pid.lock";
    int first = -1;
    wxString error;
    ASSERT_EQ(TakeInstanceLock(path, first, error), InstanceLock::Taken);
    // The holder's file is gone and another took its name: that one is free.
    unlink(path.c_str());
    int second = -1;
    EXPECT_EQ(TakeInstanceLock(path, second, error), InstanceLock::Taken);
    struct stat named, held;
    ASSERT_EQ(stat(path.c_str(), &named), 0);
    ASSERT_EQ(fstat(second, &held), 0);
    // The second lock must sit on the inode now named by `path`, not on the orphaned one.
    EXPECT_EQ(named.st_ino, held.st_ino);
    close(first);
    close(second);
}

TEST(PidFile, WrittenByRenameNeverThroughALink)
{
    TempDir tmp;
    const std::string victim = tmp / "victim";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"no pid file", [](const std::string&) {}},
        {"an old pid file", [](const std::string& p) { WriteFile(p, "123\n"); }},
        {"a symlink at the pid file", [&](const std::string& p) { EXPECT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = tmp / std::to_string(n++);
        mkdir(dir.c_str(), 0700);
        // The victim is rewritten for every case, so writing through a link is caught in the case
        // that did it.
        WriteFile(victim, "victim\n");
        std::string path = dir + "/agent.pid";
        c.plant(path);
        wxString error;
        ASSERT_TRUE(WritePidFileExclusively(path, 4321, error)) << error;
        EXPECT_EQ(ReadFile(path), "4321\n");
        struct stat st;
        // lstat does not follow links, so a symlink left at the pid path would fail the
        // regular-file check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only the pid file may remain, so any temporary file used before the rename must be gone.
        EXPECT_EQ(_names(dir), std::vector<std::string>{"agent.pid"}) << "no temporary file left";
        EXPECT_EQ(ReadFile(victim), "victim\n");
    }
}

TEST(PidFile, FailuresAreReportedAndLeaveNothing)
{
    TempDir tmp;
    struct Case {
        const char* what;
        std::string path;
        const char* error;
    };
    mkdir((tmp / "dir").c_str(), 0700);
    // A directory planted at the pid file's name means the final write cannot land there.
    mkdir((tmp / "dir/agent.pid").c_str(), 0700);
    const Case cases[] = {
        {"missing folder", tmp / "missing/agent.pid", "cannot create a file beside"},
        {"a folder in the way", tmp / "dir/agent.pid", "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxString error;
        EXPECT_FALSE(WritePidFileExclusively(c.path, 1, error));
        EXPECT_NE(error.ToStdString().find(c.error), std::string::npos) << error;
    }
    // After both failures the directory holds only the planted folder, so no temporary file was
    // left behind.
    EXPECT_EQ(_names(tmp / "dir"), std::vector<std::string>{"agent.pid"});
}

TEST(Descriptors, WriteAllWritesEveryByteOrSaysItCannot)
{
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 31 + i / 4096);

    // A block many times the size of a pipe's buffer reaches the reader whole.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string got;
    // The reader drains the pipe concurrently; without it the writer would block once the pipe's
    // buffer is full.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(ends[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(fdio::WriteAll(ends[1], block.data(), block.size()));
    // Closing the write end gives the reader end of file, so join returns.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got, block);

    // A full pipe that does not wait, and no descriptor at all.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    // Nothing reads this nonblocking pipe, so once its buffer fills a write fails with EAGAIN; the
    // test expects WriteAll to report false rather than keep trying.
    EXPECT_FALSE(fdio::WriteAll(ends[1], block.data(), block.size()));
    close(ends[0]);
    close(ends[1]);
    EXPECT_FALSE(fdio::WriteAll(-1, "x", 1));
}

TEST(Descriptors, OnlyStandardStreamsAndTheKeptOnesSurvive)
{
    TempDir tmp;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        int a = open((tmp / "a").c_str(), O_WRONLY | O_CREAT, 0600);
        int b = open((tmp / "b").c_str(), O_WRONLY | O_CREAT, 0600);
        // A copy at descriptor 200, well above the others, checks that high numbers are closed
        // too.
        int high = dup2(a, 200);
        CloseInheritedDescriptors({b, report[1]});
        // Bit 0: a closed, 1: the high copy closed, 2: b kept, 3: stdin kept.
        char result = static_cast<char>((fcntl(a, F_GETFD) < 0) | (fcntl(high, F_GETFD) < 0) << 1 |
                                        (fcntl(b, F_GETFD) >= 0) << 2 | (fcntl(0, F_GETFD) >= 0) << 3);
        // report[1] was on the keep list, so this write still works in the child.
        ssize_t ignored = write(report[1], &result, 1);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    char result = 0;
    // Had the report pipe been closed in the child, this read would return 0 at end of file and
    // the assertion would fail.
    ASSERT_EQ(read(report[0], &result, 1), 1);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    // 0xf means all four bits are set: a and its copy closed, b and stdin still open.
    EXPECT_EQ(result, 0xf);
}

TEST(Descriptors, ClosedStandardStreamsAreOpenedOnDevNull)
{
    // Each row marks which of descriptors 0, 1 and 2 are closed; for example {0, 1, 1} closes
    // standard output and standard error.
    const int closedSets[][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    for (const auto& closedSet : closedSets) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The report pipe must not take a standard number itself.
            int out = fcntl(report[1], F_DUPFD, 10);
            for (int fd = 0; fd <= 2; ++fd)
                if (closedSet[fd])
                    close(fd);
            OpenMissingStandardStreams();
            struct stat null, st;
            stat("/dev/null", &null);
            char ok = 1;
            for (int fd = 0; fd <= 2; ++fd) {
                if (closedSet[fd])
                    ok &= fstat(fd, &st) == 0 && st.st_rdev == null.st_rdev;
                else
                    ok &= fcntl(fd, F_GETFD) >= 0;
            }
            ssize_t ignored = write(out, &ok, 1);
            (void)ignored;
            _exit(0);
        }
        close(report[1]);
        char ok = 0;
        EXPECT_EQ(read(report[0], &ok, 1), 1);
        EXPECT_EQ(ok, 1) << closedSet[0] << closedSet[1] << closedSet[2];
        close(report[0]);
        waitpid(pid, nullptr, 0);
    }
}

TEST(LaunchChannel, TheLauncherLearnsHowTheStartWent)
{
    struct Case {
        const char* what;
        std::function<void(CLaunchChannel&)> daemon;
        int timeoutSeconds;
        bool pidFileTaken, workerStarted, timedOut;
        std::string text;
    };
    const Case cases[] = {
        {"started",
         [](CLaunchChannel& c) {
             c.Report(CLaunchChannel::kPidFileTaken);
             c.Report(CLaunchChannel::kWorkerStarted);
             // pause keeps the child, and its channel ends, alive, so Await's result here does not
             // come from the daemon ending.
             pause();
         },
         5, true, true, false, ""},
        {"worker failed",
         [](CLaunchChannel& c) {
             c.Report(CLaunchChannel::kPidFileTaken);
             c.Tell("module not found");
         },
         5, true, false, false, "module not found\n"},
        {"supervisor failed", [](CLaunchChannel& c) { c.Tell("cannot write the pid file"); }, 5, false, false, false,
         "cannot write the pid file\n"},
        {"still starting",
         [](CLaunchChannel& c) {
             c.Report(CLaunchChannel::kPidFileTaken);
             // Only the pid file is reported and the child then waits, so the one-second timeout
             // expires and the report says it timed out.
             pause();
         },
         1, true, false, true, ""},
        {"a worker's standard error reaches the launcher",
         [](CLaunchChannel& c) {
             // Only what the worker writes before StartedInWorker reaches the launcher's text; the
             // line written after it is absent from the expected text.
             c.HandToWorker();
             fputs("from the worker\n", stderr);
             fflush(stderr);
             c.StartedInWorker(-1);
             fputs("after the start\n", stderr);
             fflush(stderr);
             pause();
         },
         5, false, true, false, "from the worker\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLaunchChannel channel;
        wxString error;
        ASSERT_TRUE(channel.Open(error)) << error;
        pid_t daemon = fork();
        if (daemon == 0) {
            // The fork copied the launcher's ends into the child, which drops them so that only
            // the parent reads.
            channel.CloseLauncherEnds();
            c.daemon(channel);
            _exit(0);
        }
        std::string text;
        LaunchReport report = channel.Await(c.timeoutSeconds, text);
        // Cases that pause never end by themselves, so the child is killed and reaped before the
        // next case.
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        EXPECT_EQ(report.pidFileTaken, c.pidFileTaken);
        EXPECT_EQ(report.workerStarted, c.workerStarted);
        EXPECT_EQ(report.timedOut, c.timedOut);
        EXPECT_EQ(text, c.text);
    }
}

TEST(LaunchChannel, TheDaemonSeesWhenTheLauncherIsGone)
{
    CLaunchChannel channel;
    wxString error;
    ASSERT_TRUE(channel.Open(error));
    EXPECT_TRUE(channel.LauncherListens());
    channel.CloseLauncherEnds();
    EXPECT_FALSE(channel.LauncherListens());
    // Writing to a launcher that is gone neither blocks nor ends the process.
    signal(SIGPIPE, SIG_IGN);
    channel.Tell("nobody reads this");
    signal(SIGPIPE, SIG_DFL);
    channel.CloseDaemonEnds();
    EXPECT_FALSE(channel.IsOpen());
}

}  // namespace
