// What the real program refuses before it runs anything of the
// application: an application name that is not a plain file name, a work
// directory others may write however it was named, and configuration
// values it cannot use; and what it only warns about.
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

// Writes "init-ran" beside the program when its init runs.
const char* const kMarkingApp =
    "return { init = function() local f = assert(io.open(dom:get('app.path.bin') .. '/init-ran', 'w')) f:close() "
    "return 0 end, main = function() return 0 end }";

// Every test gets a module whose init leaves init-ran beside the program and a work folder made
// before the run, so a refused start shows up as a missing init-ran file.
class StartChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst.AddAppModule("qx_agent", kMarkingApp);
        // The mode 0700 keeps the work folder private to its owner; the umask can only narrow this
        // mode.
        ASSERT_EQ(mkdir(Work().c_str(), 0700), 0);
    }
    std::string Work() const { return inst.path("work"); }
    // True only once kMarkingApp's init has run, since only that init creates the file.
    bool InitRan() const { return FileExists(inst.path("init-ran")); }

    Installation inst;
};

TEST_F(StartChecks, RefusedBeforeAnythingRuns)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "-w <work>"
        std::string ini;                // the work directory's qx_agent.ini; empty: none
        int status;
        std::string message;  // on standard error; "<work>" and "<inst>" stand for the folders
    } cases[] = {
        {"application name leaving the folder",
         {"-a", "../x"},
         "",
         2,
         "Application name '../x' is not a plain file name (it holds '/'); refusing it"},
        {"application name '..'",
         {"-a", ".."},
         "",
         2,
         "Application name '..' is not a plain file name (it holds '..'); refusing it"},
        {"application name with a control character",
         {"-a", "x\ny"},
         "",
         2,
         "Application name 'x\\x0ay' is not a plain file name (it holds a control character); refusing it"},
        {"application name as a domain variable",
         {"-d", "app.name=../../x"},
         "",
         2,
         "Application name '../../x' is not a plain file name (it holds '/'); refusing it"},
        {"work directory as a domain variable, writable by all",
         {"-d", "app.path.work=<inst>/open"},
         "",
         255,
         "Work directory '<inst>/open' can be written by other users (mode 0777); refusing to use it"},
        {"stop timeout not a number",
         {},
         "Trace=Appl\nStopTimeout=abc\n",
         78,
         "<work>/qx_agent.ini:2: error: StopTimeout = 'abc' is not a whole number; allowed: 1 to 86400 seconds "
         "(default 30)"},
        {"start timeout zero",
         {},
         "StartTimeout=0\n",
         78,
         "<work>/qx_agent.ini:1: error: StartTimeout = '0' is out of range; allowed: 1 to 86400 seconds (default 30)"},
        {"stop timeout past a day",
         {},
         "StopTimeout = 86401\n",
         78,
         "<work>/qx_agent.ini:1: error: StopTimeout = '86401' is out of range"},
        {"Lua heap cap not a number",
         {},
         "LuaMemoryLimitMB=16M\n",
         78,
         "<work>/qx_agent.ini:1: error: LuaMemoryLimitMB = '16M' is not a whole number; allowed: 0 to 1048576 MiB "
         "(default 0)"},
        {"Lua heap cap negative",
         {},
         "LuaMemoryLimitMB=-1\n",
         78,
         "<work>/qx_agent.ini:1: error: LuaMemoryLimitMB = '-1' is out of range"},
        {"bad value in background mode: the launcher refuses",
         {"-b"},
         "StartTimeout=soon\n",
         78,
         "<work>/qx_agent.ini:1: error: StartTimeout = 'soon' is not a whole number"},
    };
    ASSERT_EQ(mkdir(inst.path("open").c_str(), 0777), 0);
    // mkdir's mode passes through the umask, so chmod sets 0777 afterwards to get a folder other
    // users may write, as the work-folder case needs.
    ASSERT_EQ(chmod(inst.path("open").c_str(), 0777), 0);
    // Replaces every <work> and <inst> mark with the real folder, searching again from the start
    // after each replacement; for example, "<inst>/open" becomes inst.dir() + "/open".
    auto fill = [&](std::string text) {
        for (const auto& [mark, folder] :
             {std::pair<std::string, std::string>{"<work>", Work()}, {"<inst>", inst.dir()}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), folder);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's ini is removed, so a case with an empty ini runs without one.
        std::remove((Work() + "/qx_agent.ini").c_str());
        if (!c.ini.empty())
            WriteFile(Work() + "/qx_agent.ini", c.ini);
        std::vector<std::string> args{"-w", Work()};
        for (const std::string& arg : c.args)
            args.push_back(fill(arg));
        // QXA_TEST_PID_DIR points the pid file into the installation folder, so the pid-file check
        // below looks in the right place.
        RunResult r = inst.Run(args, {{"QXA_TEST_PID_DIR", inst.dir()}}, 20);
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited) << r.waitStatus;
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_TRUE(Contains(r.err, fill(c.message))) << r.err;
        EXPECT_FALSE(InitRan());
        EXPECT_FALSE(FileExists(inst.path("qx_agent.pid")));
        // Nothing was written where a refused name or folder points.
        EXPECT_FALSE(FileExists(inst.path("x.log")));
        // A refused name such as ../x must leave no log file either inside the installation or one
        // folder above it.
        EXPECT_FALSE(FileExists(inst.dir() + "/../x.log"));
        EXPECT_FALSE(FileExists(inst.path("open/qx_agent.log")));
        // Status 78 marks the configuration errors, which are also written to the log.
        if (c.status == 78) {
            // The log line carries its level in front instead.
            std::string logged = fill(c.message);
            // 7 is the length of "error: ". For example, "<work>/qx_agent.ini:1: error:
            // StartTimeout ..." is expected in the log as "Error: <work>/qx_agent.ini:1:
            // StartTimeout ...".
            logged.erase(logged.find("error: "), 7);
            EXPECT_TRUE(Contains(ReadFile(Work() + "/qx_agent.log"), "Error: " + logged)) << "logged too";
        }
    }
}

TEST_F(StartChecks, WarnedAboutButStarted)
{
    // Each ini draws only a warning on standard error, with its path and line, and init still runs
    // with status 0. The last row, with blanks around a number, must draw no warning at all.
    struct Case {
        const char* what;
        std::string ini;
        std::string warning;
    } cases[] = {
        {"misspelt key", "StopTimout=5\n",
         "qx_agent.ini:1: warning: unknown key 'StopTimout' ignored (did you mean 'StopTimeout'?)"},
        {"dump level not a number", "Trace=Appl\nDumpLevel=full\n",
         "qx_agent.ini:2: warning: DumpLevel = 'full' is not a whole number; the default 0 applies"},
        {"line without a value", "StopTimeout 30\n", "qx_agent.ini:1: warning: a line without '=' ignored"},
        {"blanks around a number", "StopTimeout = 45 \n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marker is removed so that each case proves its own init ran.
        std::remove(inst.path("init-ran").c_str());
        WriteFile(Work() + "/qx_agent.ini", c.ini);
        RunResult r = inst.Run({"-w", Work()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(InitRan());
        if (c.warning.empty()) {
            EXPECT_FALSE(Contains(r.err, "warning:")) << r.err;
        } else {
            EXPECT_TRUE(Contains(r.err, Work() + "/" + c.warning)) << r.err;
        }
    }
}

TEST_F(StartChecks, AWorkDirectoryNamedAsDomainVariableIsMadeOwnerOnly)
{
    const std::string named = inst.path("named/work");
    // app.path.work given with -d takes the place of the -w folder: the log is expected in the
    // named folder, which the test never creates itself.
    RunResult r = inst.Run({"-w", Work(), "-d", "app.path.work=" + named});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(InitRan());
    struct stat st;
    ASSERT_EQ(stat(named.c_str(), &st), 0);
    // Only the permission bits are compared; the folder made by the program must be owner-only,
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(FileExists(named + "/qx_agent.log"));
}

}  // namespace
