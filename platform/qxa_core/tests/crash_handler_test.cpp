/*
 * Checks the crash handler by faulting or aborting in a forked child that has called
 * InitCrashHandler, then reading the dump file the child left behind. _crash_child hands back the
 * raw wait status, so each test can confirm that the handler wrote its dump and still let the
 * original signal end the process. The tests look for fixed lines in the dump text: application
 * name, signal, fault address and backtrace. They also check that a memory map appears only when
 * the full flag is set, and that a symbolic link at the dump path is replaced by a regular file
 * rather than followed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

using namespace QxaCore;
using testsupport::TempDir;

namespace {

// Because the pointer is volatile, its value must be read at run time, so the store below really
// faults at address 0, as the first test expects.
int* volatile _nowhere = nullptr;

// A real fault, not the sanitizer's report of one.
__attribute__((no_sanitize("undefined"))) void _write_nowhere()
{
    *_nowhere = 1;
}

// Runs `crash` in a child with the handler installed; gives the wait status.
int _crash_child(const std::string& dump, bool full, void (*crash)())
{
    // Forking keeps the crash and the installed handler inside the child, so the test process
    // itself never takes the signal.
    pid_t pid = ::fork();
    if (pid == 0) {
        InitCrashHandler(dump, "crashy", full);
        // crash() is expected not to return. If it does, _exit(0) gives a normal exit, which the
        // callers' WIFSIGNALED assertions reject. _exit also skips the atexit handlers and stdio
        // buffers copied by fork.
        crash();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(CrashHandler, DumpIsWrittenAndTheSignalStillEndsTheProcess)
{
    TempDir tmp;
    std::string dump = tmp / "crashy.mdmp";
    int status = _crash_child(dump, false, _write_nowhere);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string text = testsupport::ReadFile(dump);
    // The dump names the signal both by number and by name.
    EXPECT_NE(text.find("application: crashy\nsignal: 11 (SIGSEGV)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\naddress: 0x0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
    // Without the full flag, no memory map section is written.
    EXPECT_EQ(text.find("maps:"), std::string::npos);
}

TEST(CrashHandler, FullDumpAddsTheMemoryMap)
{
    TempDir tmp;
    std::string dump = tmp / "crashy.mdmp";
    int status = _crash_child(dump, true, [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string text = testsupport::ReadFile(dump);
    EXPECT_NE(text.find("signal: 6 (SIGABRT)"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmaps:\n"), std::string::npos);
    EXPECT_NE(text.find("[stack]"), std::string::npos);
}

TEST(CrashHandler, ALinkAtTheDumpsNameIsReplacedNotWrittenThrough)
{
    TempDir tmp;
    std::string victim = tmp / "victim";
    testsupport::WriteFile(victim, "precious\n");
    std::string dump = tmp / "crashy.mdmp";
    ASSERT_EQ(::symlink(victim.c_str(), dump.c_str()), 0);
    int status = _crash_child(dump, false, [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(testsupport::ReadFile(dump).find("signal: 6 (SIGABRT)"), std::string::npos);
}
