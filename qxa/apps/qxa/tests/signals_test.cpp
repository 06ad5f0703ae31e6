#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "agent_fixture.h"

namespace {

class Signals : public AgentFolderTest {
protected:
    void SetUp() override
    {
        AgentFolderTest::SetUp();
        app->m_dom->Set("app.name", "qx_agent");
        app->m_dom->Set("app.trace", "Appl");
    }
    std::string Trace() const { return ReadFile(work + "/qx_agent.trace"); }
};

template <class T>
void Describe(CAgentApp& app, T value)
{
    try {
        throw value;
    } catch (...) {
        app.OnUnhandledException();
    }
}

TEST_F(Signals, EscapedExceptionsAreDescribed)
{
    Describe(*app, 7);
    Describe(*app, 8u);
    Describe(*app, -9L);
    Describe(*app, 10UL);
    Describe(*app, -11LL);
    Describe(*app, 12ULL);
    Describe(*app, "text");
    Describe(*app, L"wide");
    Describe(*app, std::runtime_error("went wrong"));
    Describe(*app, 1.5);
    std::string trace = Trace();
    for (const char* desc :
         {"int exception 7", "unsigned int exception 8", "long exception -9", "unsigned long exception 10",
          "long long exception -11", "unsigned long long exception 12", "char * exception 'text'",
          "wchar_t * exception 'wide'",
          "std::exception of type \"St13runtime_error\", what() = \"went wrong\"", "<unknown exception>"}) {
        EXPECT_NE(std::string::npos,
                  trace.find(std::string("OnUnhandledException() - caught unhandled ") + desc + ", terminating app."))
            << desc << "\n" << trace;
    }
    EXPECT_NE(std::string::npos, trace.find("OnUnhandledException()\n")) << trace;
}

TEST_F(Signals, FipsModeOffForEmptyAndZero)
{
    for (const char* mode : {"", "0"}) {
        unlink((work + "/qx_agent.trace").c_str());
        app->m_dom->Set("app.fipsmode", mode);
        EXPECT_TRUE(app->SetupFipsMode());
        EXPECT_NE(std::string::npos, Trace().find("FIPS mode is OFF")) << mode;
    }
}

TEST_F(Signals, FipsModeRequestedByAnyOtherTextWarnsWithoutProvider)
{
    app->m_dom->Set("app.path.lib", "/opt/qx_agent/lib");
    for (const char* mode : {"1", "false", "off"}) {
        unsetenv("OPENSSL_ENGINES");
        app->m_dom->Set("app.fipsmode", mode);
        LogCapture log;
        // No FIPS provider is installed here: the agent warns and runs on.
        EXPECT_TRUE(app->SetupFipsMode()) << mode;
        ASSERT_NE(nullptr, getenv("OPENSSL_ENGINES"));
        EXPECT_STREQ("/opt/qx_agent/engines", getenv("OPENSSL_ENGINES"));
        std::vector<std::string> warnings = log.at(wxLOG_Warning);
        ASSERT_EQ(1u, warnings.size()) << mode;
        EXPECT_EQ(0u, warnings[0].rfind("Tried to enter FIPS mode but failed: ", 0)) << warnings[0];
        std::vector<std::string> info = log.at(wxLOG_Info);
        ASSERT_EQ(1u, info.size());
        EXPECT_EQ("OPENSSL_ENGINES = /opt/qx_agent/engines", info[0]);
    }
}

TEST(SignalHandler, InterruptAndTerminateEndTheProcessWithZero)
{
    struct Case {
        int sig;
        bool ends;
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGUSR1, false}, {SIGALRM, false}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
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
