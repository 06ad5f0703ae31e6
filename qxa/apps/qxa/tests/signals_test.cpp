/*
 * Tests three things: how the agent reports an exception that escaped to the top, how it sets up
 * FIPS mode from its configuration, and how its signal handler ends the process. The fixture names
 * the agent and sets the trace option before each test, so every check can read the trace file
 * back from the work folder. Cases that abort or exit run in a forked child, so only the child
 * dies. The parent waits for the child and judges its wait status, the trace and a standard-error
 * file the child wrote.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qxa_core/domain_keys.h>

#include "agent_fixture.h"
#include "app_test_access.h"
#include "signals.h"

namespace {

class Signals : public AgentFolderTest {
protected:
    void SetUp() override
    {
        AgentFolderTest::SetUp();
        // The trace file read by Trace() is named after this agent name.
        Inside(*app).dom()->Set(QxaCore::DomKey::kName, "qx_agent");
        Inside(*app).dom()->Set(QxaCore::DomKey::kTrace, "Appl");
    }
    std::string Trace() const { return ReadFile(work + "/qx_agent.trace"); }
};

// The lambda keeps its own copy of `value` and throws it each time it is called, so the thrown
// type is the deduced T. Because T is taken by value, a string literal decays: Thrower("text")
// throws a const char*, which the expected text reports as "char *".
template <class T>
std::function<void()> Thrower(T value)
{
    return [value] { throw value; };
}

// Each case escapes in a child process, which must end with SIGABRT after
// describing the exception in the trace and on standard error.
TEST_F(Signals, EscapedExceptionsAreDescribedAndEndTheProcess)
{
    // Pairs a way to raise an exception with the text the handler must use for it. The double case
    // has no description of its own and must come out as "<unknown exception>".
    struct Case {
        std::function<void()> raise;
        const char* desc;
    } cases[] = {
        {Thrower(7), "int exception 7"},
        {Thrower(8u), "unsigned int exception 8"},
        {Thrower(-9L), "long exception -9"},
        {Thrower(10UL), "unsigned long exception 10"},
        {Thrower(-11LL), "long long exception -11"},
        {Thrower(12ULL), "unsigned long long exception 12"},
        {Thrower("text"), "char * exception 'text'"},
        {Thrower(L"wide"), "wchar_t * exception 'wide'"},
        {Thrower(std::runtime_error("went wrong")),
         "std::exception of type \"St13runtime_error\", what() = \"went wrong\""},
        {Thrower(1.5), "<unknown exception>"},
    };
    for (const Case& c : cases) {
        // Removing the trace first means the checks below only see what this case's child wrote.
        unlink((work + "/qx_agent.trace").c_str());
        std::string errPath = work + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            // The child sends its standard error to a file, which the parent reads at the end of
            // each case.
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);
            try {
                c.raise();
            } catch (...) {
                // The call is made inside the catch block, so there is a current exception for the
                // handler to describe.
                app->OnUnhandledException();
            }
            // This line is reached only if the handler returns. The child then exits with 0, which
            // fails the SIGABRT check. _exit also skips the test framework's teardown in the
            // child.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.desc << ": status " << status;
        std::string trace = Trace();
        EXPECT_NE(std::string::npos, trace.find("OnUnhandledException()\n")) << trace;
        EXPECT_NE(std::string::npos,
                  trace.find(std::string("OnUnhandledException() - caught unhandled ") + c.desc + ", terminating app."))
            << c.desc << "\n"
            << trace;
        std::string err = ReadFile(errPath);
        EXPECT_NE(std::string::npos, err.find(std::string("Unhandled ") + c.desc + "; ending the process\n")) << err;
    }
}

TEST_F(Signals, FipsModeOffForEmptyAndZero)
{
    // Both the empty text and "0" must leave FIPS off and still count as success.
    for (const char* mode : {"", "0"}) {
        unlink((work + "/qx_agent.trace").c_str());
        Inside(*app).dom()->Set(QxaCore::DomKey::kFipsMode, mode);
        EXPECT_TRUE(app->SetupFipsMode());
        EXPECT_NE(std::string::npos, Trace().find("FIPS mode is OFF")) << mode;
    }
}

TEST_F(Signals, FipsModeRequestedByAnyOtherTextWarnsWithoutProvider)
{
    Inside(*app).dom()->Set(QxaCore::DomKey::kPathLib, "/opt/qx_agent/lib");
    // Every other value asks for FIPS, even words like "false" and "off".
    for (const char* mode : {"1", "false", "off"}) {
        // Clearing the variable first shows that SetupFipsMode itself sets it. With a library path
        // of /opt/qx_agent/lib, the expected value is the sibling folder /opt/qx_agent/engines.
        unsetenv("OPENSSL_ENGINES");
        Inside(*app).dom()->Set(QxaCore::DomKey::kFipsMode, mode);
        LogCapture log;
        // No FIPS provider is installed here: the agent warns and runs on.
        EXPECT_TRUE(app->SetupFipsMode()) << mode;
        ASSERT_NE(nullptr, getenv("OPENSSL_ENGINES"));
        EXPECT_STREQ("/opt/qx_agent/engines", getenv("OPENSSL_ENGINES"));
        std::vector<std::string> warnings = log.at(wxLOG_Warning);
        ASSERT_EQ(1u, warnings.size()) << mode;
        // rfind with position 0 returns 0 only when the warning starts with this prefix.
        EXPECT_EQ(0u, warnings[0].rfind("Tried to enter FIPS mode but failed: ", 0)) << warnings[0];
        std::vector<std::string> info = log.at(wxLOG_Info);
        ASSERT_EQ(1u, info.size());
        EXPECT_EQ("OPENSSL_ENGINES = /opt/qx_agent/engines", info[0]);
    }
}

// SIGINT and SIGTERM must make the handler exit with 0. For other signals the handler returns, so
// the child goes on to _exit(42).
TEST(SignalHandler, InterruptAndTerminateEndTheProcessWithZero)
{
    struct Case {
        int sig;
        bool ends;
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGUSR1, false}, {SIGALRM, false}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            // The handler is called directly in the child, not sent as a real signal.
            QxaSignalHandler(c.sig);
            _exit(42);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.ends ? 0 : 42, WEXITSTATUS(status)) << c.sig;
    }
}

}  // namespace
