#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

#include "qxa_core/qxa_core.h"

using namespace QxaCore;

namespace {

struct Result {
    bool ok;
    wxString output;
    int code;
    wxString error;
};

Result RunProgram(const wxString& program, std::initializer_list<const char*> args)
{
    wxArrayString a;
    for (const char* s : args)
        a.Add(wxString::FromUTF8(s));
    Result r;
    r.code = -99;
    r.ok = Execute(program, a, r.output, r.code, r.error);
    return r;
}

}  // namespace

TEST(Execute, CapturesOutputAndExitCode)
{
    Result r = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.output.Contains("out\n"));
    EXPECT_TRUE(r.output.Contains("err\n"));
    EXPECT_EQ(r.error, "'/bin/sh' exited with code 3: err") << r.error;

    r = RunProgram("/bin/sh", {"-c", "printf done"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, "done");
    EXPECT_TRUE(r.error.empty());
}

TEST(Execute, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    Result r = RunProgram("/bin/echo", {"a b; touch /tmp/never", "$HOME", "*"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "a b; touch /tmp/never $HOME *\n");

    r = RunProgram("true", {});  // found on PATH
    EXPECT_TRUE(r.ok) << r.error;
}

TEST(Execute, FailuresSayWhatWentWrong)
{
    Result r = RunProgram("/nonexistent/SunOS.init", {"stopmod"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.error, "cannot run '/nonexistent/SunOS.init': No such file or directory") << r.error;

    r = RunProgram("/bin/sh", {"-c", "kill -KILL $$"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_TRUE(r.error.StartsWith("'/bin/sh' was killed by signal 9")) << r.error;

    r = RunProgram("", {});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(Execute, ChildStartsWithNoBlockedSignals)
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    Result r = RunProgram("/bin/sh", {"-c", "grep SigBlk /proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.output.Contains("SigBlk:\t0000000000000000")) << r.output;
}
