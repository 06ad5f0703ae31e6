#include <gtest/gtest.h>

#include <ostream>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_fixture.h"
#include "app_test_access.h"

namespace {

struct PathCase {
    const char* exe;
    const char* bin;
    const char* lib;
    const char* qv;
};

// A case shows as its executable, also in the name ctest gives it.
void PrintTo(const PathCase& c, std::ostream* out)
{
    *out << c.exe;
}

class InstallPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(InstallPaths, FollowTheExecutable)
{
    const PathCase& c = GetParam();
    ScopedApp app;
    app->SetInstallPaths(c.exe);
    EXPECT_EQ(c.bin, Inside(*app).dom()->Get("app.path.bin"));
    EXPECT_EQ(c.lib, Inside(*app).dom()->Get("app.path.lib"));
    EXPECT_EQ(c.qv, Inside(*app).dom()->Get("app.path.qv"));
    EXPECT_EQ("11.0.0.2580", Inside(*app).dom()->Get("app.version"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallPaths,
    ::testing::Values(PathCase{"/opt/Quorvane/agent/qx_agent", "/opt/Quorvane/agent", "/opt/Quorvane/agent/lib",
                               "/opt/Quorvane"},
                      PathCase{"/opt/qx_agent/qx_agent", "/opt/qx_agent", "/opt/qx_agent/lib", "/opt/qx_agent"},
                      // Found anywhere in the parent path, also inside a longer word.
                      PathCase{"/opt/MyQuorvaneX/agent/qx_agent", "/opt/MyQuorvaneX/agent",
                               "/opt/MyQuorvaneX/agent/lib", "/opt/MyQuorvaneX"},
                      PathCase{"/Quorvane/a/b/qx_agent", "/Quorvane/a/b", "/Quorvane/a/b/lib", "/Quorvane/a"},
                      // Case-sensitive search.
                      PathCase{"/opt/quorvane/agent/qx_agent", "/opt/quorvane/agent", "/opt/quorvane/agent/lib",
                               "/opt/quorvane/agent"},
                      // A one-component directory.
                      PathCase{"/agent/qx_agent", "/agent", "/agent/lib", "/agent"},
                      PathCase{"/opt/x/../Quorvane/./agent/qx_agent", "/opt/Quorvane/agent", "/opt/Quorvane/agent/lib",
                               "/opt/Quorvane"}));

TEST(Cleanup, RunsOncePerProcess)
{
    // Whether or not an earlier test already ran the clean-up, after the first
    // call here a second one must leave SQLite alone: SQLite refuses global
    // configuration only while it is initialised.
    pid_t pid = fork();
    if (pid == 0) {
        CAgentApp::TerminationCleanup();
        sqlite3_initialize();
        CAgentApp::TerminationCleanup();
        _exit(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_MISUSE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the second clean-up shut SQLite down again";
}

TEST(ExitMessage, OnlyForTheDefaultName)
{
    for (bool defaultName : {true, false}) {
        ScopedApp app;
        Inside(*app).defaultName() = defaultName;
        LogCapture log;
        app->OnExit();
        std::vector<std::string> info = log.at(wxLOG_Info);
        bool written = info.size() == 1 && info[0].rfind("QXA 11.0.0.2580 exiting. Run time was 0d 00:00:", 0) == 0;
        EXPECT_EQ(defaultName, written) << (info.empty() ? "" : info[0]);
    }
}

}  // namespace
