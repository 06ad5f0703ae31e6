/*
 * Tests Execute, which runs a program with an argument list, collects its output and exit code,
 * and fills in an error text on failure. _run_program wraps the call with UTF-8 arguments and a
 * sentinel code, and _alive reads /proc to tell a running process from a zombie. The cases cover
 * standard error merged into the output, arguments passed without a shell, PATH lookup, reports
 * for missing programs and for deaths by signal, and an empty signal mask in the child. They also
 * cover returning while a background process still holds the output, and a timeout that kills the
 * program together with what it started.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "qxa_core/qxa_core.h"
#include "testsupport/wait.h"

using namespace QxaCore;

namespace {

struct Result {
    bool ok;
    wxString output;
    int code;
    wxString error;
};

Result _run_program(const wxString& program, std::initializer_list<const char*> args, int timeoutMillis = -1)
{
    wxArrayString a;
    for (const char* s : args)
        a.Add(wxString::FromUTF8(s));
    Result r;
    // -99 is not a code any case expects, so a wrong or missing assignment shows up in the checks.
    r.code = -99;
    r.ok = Execute(program, a, r.output, r.code, r.error, timeoutMillis);
    return r;
}

// Running, not merely a zombie waiting for whoever inherited it.
bool _alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the last ')' and one space, because the command name in parentheses
    // may itself contain spaces or parentheses. For "1234 (sh) S ...", close + 2 points at S.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

TEST(Execute, CapturesOutputAndExitCode)
{
    Result r = _run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.output.Contains("out\n"));
    EXPECT_TRUE(r.output.Contains("err\n"));
    // The output holds both streams, but the error text quotes only what went to standard error.
    EXPECT_EQ(r.error, "'/bin/sh' exited with code 3: err") << r.error;

    r = _run_program("/bin/sh", {"-c", "printf done"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, "done");
    EXPECT_TRUE(r.error.empty());
}

TEST(Execute, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    Result r = _run_program("/bin/echo", {"a b; touch /tmp/never", "$HOME", "*"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "a b; touch /tmp/never $HOME *\n");

    r = _run_program("true", {});  // found on PATH
    EXPECT_TRUE(r.ok) << r.error;
}

TEST(Execute, FailuresSayWhatWentWrong)
{
    Result r = _run_program("/nonexistent/SunOS.init", {"stopmod"});
    EXPECT_FALSE(r.ok);
    // 127 is the shell's usual code for a command that could not be run, and the error text
    // carries the system's reason.
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.error, "cannot run '/nonexistent/SunOS.init': No such file or directory") << r.error;

    r = _run_program("/bin/sh", {"-c", "kill -KILL $$"});
    EXPECT_FALSE(r.ok);
    // A death by signal is reported as 128 plus the signal number, which is 137 for SIGKILL.
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_TRUE(r.error.StartsWith("'/bin/sh' was killed by signal 9")) << r.error;

    r = _run_program("", {});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(Execute, ChildStartsWithNoBlockedSignals)
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked in the calling thread; an all-zero SigBlk in the child shows that this
    // mask is not passed on.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    Result r = _run_program("/bin/sh", {"-c", "grep SigBlk /proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.output.Contains("SigBlk:\t0000000000000000")) << r.output;
}

// A program that ends while something it started keeps its output open: the
// call returns with the program's own result instead of waiting for that
// process, which keeps running.
TEST(Execute, ReturnsWhenTheProgramEndsThoughItsChildHoldsTheOutput)
{
    Result r = _run_program("/bin/sh", {"-c", "sleep 30 & echo $!; echo started; exit 4"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.output.Contains("started\n")) << r.output;
    long child = 0;
    ASSERT_TRUE(r.output.BeforeFirst('\n').ToLong(&child)) << r.output;
    // The first output line is the pid of the background sleep.
    EXPECT_TRUE(_alive(static_cast<pid_t>(child))) << "left running, not killed";
    kill(static_cast<pid_t>(child), SIGKILL);
}

TEST(Execute, AProgramPastItsTimeoutIsKilledWithWhatItStarted)
{
    struct Case {
        const char* script;
        int timeoutMillis;
        bool ok;
        int code;
    } cases[] = {
        {"echo $$; sleep 30 & echo $!; wait", 300, false, 128 + SIGKILL},
        {"echo $$; echo 0; exit 0", 5000, true, 0},
    };
    for (const Case& c : cases) {
        Result r = _run_program("/bin/sh", {"-c", c.script}, c.timeoutMillis);
        EXPECT_EQ(r.ok, c.ok) << c.script << ": " << r.error;
        EXPECT_EQ(r.code, c.code) << c.script;
        if (!c.ok) {
            EXPECT_EQ(r.error, wxString::Format("'/bin/sh' did not end within %d ms and was killed", c.timeoutMillis));
        }
        long started = 0;
        // The second output line is the pid of the started sleep, or 0 in the case that starts
        // nothing, which skips the liveness check.
        ASSERT_TRUE(r.output.AfterFirst('\n').BeforeFirst('\n').ToLong(&started)) << r.output;
        // The started process may take a moment to die after the kill, so the check waits on
        // _alive before asserting.
        if (started > 0) {
            testsupport::WaitUntil([&] { return !_alive(static_cast<pid_t>(started)); }, 1000, 10);
            EXPECT_FALSE(_alive(static_cast<pid_t>(started))) << "the program's own child was left running";
        }
    }
}
