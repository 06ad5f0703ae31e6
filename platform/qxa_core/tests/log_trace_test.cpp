/*
 * Tests the disk log, tracing and the AppendToFile helper behind them. The DiskLog fixture sets
 * the application name and work folder in a fresh root and installs a CLog2Disk as the active
 * wxLog target at Info level with verbose output. Its TearDown deletes that target and restores
 * the previous target and timestamp format; lines go to <app.name>.log under the work folder. The
 * tests check the layout of each line and that forked processes append whole lines. They check
 * that modules listed in app.trace or app.trace+ are traced into <app.name>.trace, and that
 * AppendToFile refuses links, a FIFO or a folder at the path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>

#include "internal.h"
#include "test_support.h"

using namespace QxaCore;
using testsupport::RootDom;
using testsupport::TempDir;

namespace {

// Splits on newlines and drops any text after the last one, so a torn final line is not counted.
std::vector<std::string> _lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Installs the disk log for one test and restores the previous target.
class DiskLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dom->Set("app.name", "qxtest");
        dom->Set("app.path.work", tmp.path());
        // SetActiveTarget returns the old target, which is kept so TearDown can put it back.
        previous = wxLog::SetActiveTarget(new CLog2Disk);
        stamp = wxLog::GetTimestamp();
        wxLog::SetLogLevel(wxLOG_Info);
        wxLog::SetVerbose(true);
    }
    void TearDown() override
    {
        // Setting the previous target hands back this fixture's CLog2Disk, which is deleted here.
        delete wxLog::SetActiveTarget(previous);
        wxLog::SetTimestamp(stamp);
    }

    TempDir tmp;
    RootDom dom;
    wxLog* previous = nullptr;
    wxString stamp;
};

}  // namespace

TEST_F(DiskLog, LinesCarryTimeProcessAndLevel)
{
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    wxLogError("first %d", 1);
    wxLogWarning("second");
    wxLogVerbose("third");
    // Debug lies below the Info level set in SetUp, so only four lines are written.
    wxLogDebug("dropped at level Info");
    wxLog::SetTimestamp("<%Y>");
    wxLogMessage("fourth");

    std::vector<std::string> lines = _lines(testsupport::ReadFile(tmp / "qxtest.log"));
    ASSERT_EQ(lines.size(), 4u);
    std::string pid = "[" + std::to_string(::getpid()) + "] ";
    const char* ends[] = {"Error: first 1", "Warning: second", "Info: third"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(lines[i].size(), 20u);
        // With the stamp format YYYY-MM-DD HH:MM:SS, index 4 is the first dash and index 19 is the
        // space after the 19-character stamp, so the pid part starts at 20.
        EXPECT_EQ(lines[i][4], '-') << lines[i];
        EXPECT_EQ(lines[i][19], ' ') << lines[i];
        EXPECT_EQ(lines[i].substr(20), pid + ends[i]);
    }
    EXPECT_EQ(lines[3].substr(0, 1), "<");
    // "<%Y>" expands to six characters, so after one space the rest starts at 7.
    EXPECT_EQ(lines[3].substr(7), pid + "Message: fourth");
}

TEST_F(DiskLog, SeveralProcessesAppendWholeLines)
{
    // Without timestamps, each line ends with 100 x's, which makes torn or merged lines easy to
    // spot.
    wxLog::DisableTimestamp();
    const int kChildren = 4, kLines = 200;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        // Each child logs through the target it inherited from fork, so all four append to the
        // same file at once.
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i)
                wxLogMessage("child %d line %d %s", c, i, std::string(100, 'x'));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = _lines(testsupport::ReadFile(tmp / "qxtest.log"));
    // Exactly 4 × 200 = 800 lines, each ending in the full run of x's, means no line was split or
    // interleaved.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kChildren * kLines));
    for (const std::string& line : lines)
        EXPECT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x')) << line;
}

TEST(Trace, ModulesNamedInEitherListAreTraced)
{
    TempDir tmp;
    RootDom dom;
    // With no trace keys set, nothing is traced.
    EXPECT_FALSE(LogTraceIsEnabled("Appl"));
    dom->Set("app.name", "qxtest");
    dom->Set("app.path.work", tmp.path());
    dom->Set("app.trace", "Cmd,Srvc");
    dom->Set("app.trace+", "Appl, qxa.Heartbeat");
    EXPECT_TRUE(LogTraceIsEnabled("Appl"));
    EXPECT_TRUE(LogTraceIsEnabled("Cmd"));
    EXPECT_TRUE(LogTraceIsEnabled("qxa.Heartbeat"));
    // Names match whole, so App does not match the listed Appl; the space after the comma in
    // app.trace+ does not stop qxa.Heartbeat from matching.
    EXPECT_FALSE(LogTraceIsEnabled("App"));

    LogTrace("Appl", "/src/qxa/apps/qxa/qxa.cpp", 321, "RunChunk", "Running chunk 'qx_agent'");
    LogTrace("Other", "x.cpp", 1, "f", "not traced");
    std::vector<std::string> lines = _lines(testsupport::ReadFile(tmp / "qxtest.trace"));
    ASSERT_EQ(lines.size(), 1u);
    // The pid appears in brackets, followed by a colon.
    EXPECT_NE(lines[0].find("[" + std::to_string(::getpid()) + ":"), std::string::npos) << lines[0];
    // The line ends with the module, the source file without its folders, the line number, the
    // function and the text.
    std::string tail = " Appl qxa.cpp:321 RunChunk: Running chunk 'qx_agent'";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(lines[0][23], ' ') << lines[0];  // "YYYY-MM-DD HH:MM:SS.mmm "
}

// What may sit at the name of the log, the trace or the events file when
// someone planted it: the line is refused (the callers then write it to
// standard error) and the object behind the name is left as it was.
TEST(AppendToFile, PlantedObjectsAreRefusedNotWrittenThrough)
{
    TempDir tmp;
    std::string victim = tmp / "victim";
    struct Case {
        const char* what;
        int (*plant)(const std::string& victim, const std::string& at);
        bool written;
    } cases[] = {
        {"a regular file", [](const std::string&, const std::string&) { return 0; }, true},
        {"a symbolic link",
         [](const std::string& v, const std::string& at) { return ::symlink(v.c_str(), at.c_str()); }, false},
        {"a hard link", [](const std::string& v, const std::string& at) { return ::link(v.c_str(), at.c_str()); },
         false},
        {"a FIFO", [](const std::string&, const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, false},
        {"a folder", [](const std::string&, const std::string& at) { return ::mkdir(at.c_str(), 0700); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::WriteFile(victim, "precious\n");
        // A distinct name for each case keeps one case's planted object from affecting the next.
        std::string at = tmp / "planted" + std::to_string(++n) + ".log";
        ASSERT_EQ(c.plant(victim, at), 0);
        // Only the plain regular file is written; every other case returns false, and the victim
        // stays unchanged either way.
        EXPECT_EQ(detail::AppendToFile(at, "line\n"), c.written);
        EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
        if (c.written) {
            EXPECT_EQ(testsupport::ReadFile(at), "line\n");
        }
    }
}
