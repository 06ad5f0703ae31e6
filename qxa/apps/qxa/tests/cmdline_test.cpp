/*
 * Runs ParseCommandLine on a fresh application for each argument list. It checks which members and
 * domain variables the parse sets, what it writes to standard error, and which files it reads or
 * creates under a temporary folder. By default the fixture adds "-w dir/work", so an ini file
 * written at dir/work/qx_agent.ini beforehand is read by the next Parse.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app_test_access.h"
#include "test_support.h"

namespace {

class CmdLine : public ::testing::Test {
protected:
    TempDir dir;
    // One application at a time: the root domain store is process-wide.
    std::unique_ptr<ScopedApp> m_app;
    // Points at the application of the last Parse; calling it before any Parse dereferences an
    // empty pointer.
    CAgentApp* operator->() { return &**m_app; }

    // The program path passed first; without -w the work directory is derived from it as bin/work.
    std::string exe() const { return dir / "bin/qx_agent"; }
    // Parses `args` after the program path, with the work directory in the
    // temporary folder unless the arguments name one.
    bool Parse(std::vector<std::string> args, bool withWorkdir = true)
    {
        std::vector<std::string> all{exe()};
        if (withWorkdir)
            all.insert(all.end(), {"-w", dir / "work"});
        all.insert(all.end(), args.begin(), args.end());
        // The old application is destroyed before the new one is built. reset(new ScopedApp) alone
        // would construct the new one while the old still exists, with both on the one
        // process-wide store.
        m_app.reset();
        m_app.reset(new ScopedApp);
        return ParseCommandLine(**m_app, all);
    }
    std::string Var(const char* key) const { return app_dom()->Get(key); }
    // Lookup tells an unset key from one set to an empty value, which Get alone does not.
    bool IsSet(const char* key) const
    {
        QxaCore::DomValue v;
        return app_dom()->Lookup(key, v);
    }
    QxaCore::CDom* app_dom() const { return Inside(**m_app).dom(); }
};

TEST_F(CmdLine, OptionsReachTheirMembersAndVariables)
{
    // "@" in the -c, -l and -z patterns is replaced once for each plugin named by -p, and the
    // results are joined by ";". The quotes around the -t value are dropped, and -d splits only at
    // its first "=".
    ASSERT_TRUE(Parse({"-b", "-i", "-e", "/ext", "-p", "x,y", "-c", "/c/@.so", "-l", "/l/@/?.lua", "-z", "/z/@.qxe",
                       "-t", "'Appl,Cmd'", "-d", "a=b=c"}));
    EXPECT_TRUE(Inside(**m_app).background());
    EXPECT_EQ("true", Var("app.background"));
    EXPECT_TRUE(Inside(**m_app).installPlugins());
    EXPECT_EQ("/ext", Inside(**m_app).extensionDir());
    EXPECT_EQ("x,y", Var("app.plugins"));
    EXPECT_EQ("/c/x.so;/c/y.so", Var("app.lua.cpath"));
    EXPECT_EQ("/l/x/?.lua;/l/y/?.lua", Var("app.lua.path"));
    EXPECT_EQ("/z/x.qxe;/z/y.qxe", Inside(**m_app).zipPath());
    EXPECT_EQ("Appl,Cmd", Var("app.trace"));
    EXPECT_EQ("b=c", Var("a"));
    EXPECT_EQ(exe(), Var("app.path.exe"));
    EXPECT_EQ("qx_agent", Var("app.name"));
    EXPECT_TRUE(Inside(**m_app).defaultName());
    EXPECT_EQ(dir / "work", Var("app.path.work"));
    EXPECT_EQ(dir / "work/qx_agent.ini", Var("app.path.ini"));
    // The global configuration path stays fixed whatever the work directory is.
    EXPECT_EQ("/etc/qx_agent.conf", Var("app.path.ini.global"));
}

TEST_F(CmdLine, AbsentOptionsLeaveTheirVariablesUnset)
{
    ASSERT_TRUE(Parse({}));
    EXPECT_FALSE(Inside(**m_app).background());
    EXPECT_FALSE(Inside(**m_app).installPlugins());
    for (const char* key : {"app.background", "app.plugins", "app.lua.cpath", "app.lua.path", "app.trace",
                            "app.mode.unittest", "app.fipsmode"})
        EXPECT_FALSE(IsSet(key)) << key;
    EXPECT_EQ("", Inside(**m_app).zipPath());
    // These two have values even with no options: app.fulldump is "false", and app.trace+ holds a
    // built-in trace list when no ini file sets one.
    EXPECT_EQ("false", Var("app.fulldump"));
    EXPECT_EQ("Appl,Cmd,Srvc,qxa.Heartbeat,qxa.ListenThread,qxa.PluginUtils", Var("app.trace+"));
}

TEST_F(CmdLine, DomainVariableForms)
{
    struct Case {
        const char* value;
        const char* name;
        const char* expected;  // null: rejected
    } cases[] = {{"a=b=c", "a", "b=c"}, {"name=", "name", ""}, {"=x", nullptr, nullptr}, {"x", nullptr, nullptr}};
    // A name must be present before "=". Rejected forms only write a notice to standard error, and
    // Parse still succeeds for every form.
    for (const Case& c : cases) {
        std::string err = CaptureStderr([&] { ASSERT_TRUE(Parse({"-d", c.value})); });
        if (c.expected) {
            EXPECT_EQ(c.expected, Var(c.name));
            EXPECT_EQ("", err);
        } else {
            EXPECT_EQ(std::string("Ignoring invalid domain variable specification '") + c.value +
                          "': expected name=value format\n",
                      err);
        }
    }
}

// A missing script refuses the command line (with the message that names
// it), so neither init nor main runs.
TEST_F(CmdLine, UnitTestScriptMustExistUnlessWildcarded)
{
    std::string script = dir / "t.lua";
    WriteFile(script, "");
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {{script, true},
                 {dir / "t*.lua", true},
                 {dir / "missing?.lua", true},
                 {script + " --pattern Net --junit r.xml", true},
                 {dir / "missing.lua", false}};
    // Patterns with "*" or "?" are accepted without a matching file. A value with options after
    // the script name is accepted too, although no file has that whole name, and the full text is
    // kept in unitTest. Only a plain missing path is refused, with "<value>: not found".
    for (const Case& c : cases) {
        bool parsed = false;
        std::string err = CaptureStderr([&] { parsed = Parse({"-u", c.value}); });
        EXPECT_EQ(c.accepted, parsed) << c.value;
        if (c.accepted) {
            EXPECT_TRUE(IsSet("app.mode.unittest")) << c.value;
            EXPECT_EQ(c.value, std::string(Inside(**m_app).unitTest().utf8_str()));
        }
        EXPECT_EQ(c.accepted ? "" : c.value + ": not found\n", err);
    }
    // -U takes no value and sets app.mode.unittest to "true".
    ASSERT_TRUE(Parse({"-U"}));
    EXPECT_EQ("true", Var("app.mode.unittest"));
}

TEST_F(CmdLine, DefaultWorkDirectoryIsCreatedBesideTheExecutable)
{
    // Without -w the parse creates bin/work itself, with permissions 0700.
    ASSERT_TRUE(Parse({}, false));
    std::string work = dir / "bin/work";
    EXPECT_EQ(work, Var("app.path.work"));
    struct stat st;
    ASSERT_EQ(0, stat(work.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(CmdLine, WorkDirectoryExpandsEnvironmentVariables)
{
    // setenv stays in force for the rest of the process. "$QXA_TEST_ROOT" is expanded and "a/.."
    // collapsed, giving dir/w2.
    setenv("QXA_TEST_ROOT", dir.path().c_str(), 1);
    ASSERT_TRUE(Parse({"-w", "$QXA_TEST_ROOT/a/../w2"}, false));
    EXPECT_EQ(dir / "w2", Var("app.path.work"));
}

TEST_F(CmdLine, AppNameChoosesTraceKeyAndKeepsIniName)
{
    // With -a other, the trace list comes from "other.Trace" rather than "Trace", while the ini
    // file keeps the qx_agent name. FIPSMode is copied as its text, and DumpLevel=2 sets
    // app.fulldump to "true".
    WriteFile(dir / "work/qx_agent.ini", "Trace=Appl\nother.Trace=X,Y\nFIPSMode=1\nDumpLevel=2\n");
    ASSERT_TRUE(Parse({"-a", "other"}));
    EXPECT_FALSE(Inside(**m_app).defaultName());
    EXPECT_EQ("other", Var("app.name"));
    EXPECT_EQ("X,Y", Var("app.trace+"));
    EXPECT_EQ(dir / "work/qx_agent.ini", Var("app.path.ini"));
    EXPECT_EQ("1", Var("app.fipsmode"));
    EXPECT_EQ("true", Var("app.fulldump"));

    // When the named application has no Trace entry of its own, app.trace+ is empty; plain Trace
    // is used only without -a.
    WriteFile(dir / "work/qx_agent.ini", "Trace=Appl\n");
    ASSERT_TRUE(Parse({"-a", "other"}));
    EXPECT_EQ("", Var("app.trace+"));
    ASSERT_TRUE(Parse({}));
    EXPECT_EQ("Appl", Var("app.trace+"));
}

TEST_F(CmdLine, SqliteConfigEntriesNeedIntegerValues)
{
    // Only integer values are stored, negative ones included, and they are stored with the Integer
    // type. "sqlite.configX" counts as well, so no dot is needed after the prefix. Entries under a
    // [group] header are skipped, and DumpLevel=0 leaves app.fulldump "false".
    WriteFile(dir / "work/qx_agent.ini",
              "sqlite.config.memstatus=0\nsqlite.configX=12\nsqlite.config.bad=abc\nsqlite.config.neg=-5\n"
              "DumpLevel=0\n[group]\nsqlite.config.ingroup=3\n");
    ASSERT_TRUE(Parse({}));
    QxaCore::DomValue v;
    ASSERT_TRUE(Inside(**m_app).dom()->Lookup("sqlite.config.memstatus", v));
    EXPECT_EQ(QxaCore::DomValue::Integer, v.type);
    EXPECT_EQ(0, v.number);
    ASSERT_TRUE(Inside(**m_app).dom()->Lookup("sqlite.configX", v));
    EXPECT_EQ(12, v.number);
    ASSERT_TRUE(Inside(**m_app).dom()->Lookup("sqlite.config.neg", v));
    EXPECT_EQ(-5, v.number);
    EXPECT_FALSE(IsSet("sqlite.config.bad"));
    EXPECT_FALSE(IsSet("sqlite.config.ingroup"));
    EXPECT_EQ("false", Var("app.fulldump"));
}

TEST_F(CmdLine, UnknownOptionsRejectTheCommandLine)
{
    EXPECT_FALSE(Parse({"--no-such-option"}));
    // An option that needs a value refuses the command line when the value is missing, as an
    // unknown option does.
    EXPECT_FALSE(Parse({"-a"}));
}

}  // namespace
