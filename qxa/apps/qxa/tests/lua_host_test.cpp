/*
 * Tests the agent's embedded Lua interpreter as set up from a parsed command line. The LuaHost
 * fixture prefixes each command with a program path inside a temporary folder and a -w work
 * folder, parses it, and then creates the interpreter. _eval runs an expression in that state and
 * returns it as text. The checks cover the arg table, the state's name, the dom global bound to
 * the domain store, SLB class registration, search-path order and loading modules from a zip
 * archive.
 */
#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <slb/slb.h>

#include <qxa_core/domain_keys.h>

#include "app_test_access.h"
#include "test_support.h"

namespace {

// Evaluates `expr` in the agent's Lua state and returns it as text.
std::string _eval(CAgentApp& app, const std::string& expr)
{
    lua_State* L = Inside(app).lua()->L();
    std::string code = "return tostring(" + expr + ")";
    // luaL_dostring leaves either the single result or the error message on the stack. Both
    // branches pop it, so the stack stays balanced across repeated calls. tostring turns nil into
    // 'nil'.
    if (luaL_dostring(L, code.c_str()) != 0) {
        std::string err = lua_tostring(L, -1);
        lua_pop(L, 1);
        return "error: " + err;
    }
    std::string value = lua_tostring(L, -1);
    lua_pop(L, 1);
    return value;
}

// The arg table as "key=value" pairs in key order.
std::string _arg_table(CAgentApp& app)
{
    // All keys are integers and sort numerically, so negative indexes come first.
    return _eval(app, "(function() local keys = {} for k in pairs(arg) do keys[#keys+1] = k end table.sort(keys) "
                      "local out = {} for _, k in ipairs(keys) do out[#out+1] = k .. '=' .. arg[k] end "
                      "return table.concat(out, ' ') end)()");
}

class LuaHost : public ::testing::Test {
protected:
    TempDir dir;
    std::string exe() const { return dir / "qx_agent"; }
    bool Start(ScopedApp& app, std::vector<std::string> words)
    {
        // Every run starts with the program path, -w and the work folder, three words before the
        // test's own.
        std::vector<std::string> all{exe(), "-w", dir / "work"};
        all.insert(all.end(), words.begin(), words.end());
        if (!ParseCommandLine(*app, all))
            return false;
        // Start fails on a parse error or when CreateInterpreter returns nonzero.
        return app->CreateInterpreter() == 0;
    }
};

// Words up to the first '--' get indexes counting back from -1. Index 0 holds the application
// name: 'other' after -a, otherwise qx_agent. Only words after the first '--' get positive
// indexes. That '--' itself is left out, while a second '--' is kept as an ordinary argument.
TEST_F(LuaHost, ArgTableFollowsTheFirstDoubleDash)
{
    struct Case {
        std::vector<std::string> words;
        std::string expected;  // %E is the program path, %W the work folder
    } cases[] = {
        {{"-b"}, "-4=%E -3=-w -2=%W -1=-b 0=qx_agent"},
        {{"-b", "--", "alpha", "beta"}, "-4=%E -3=-w -2=%W -1=-b 0=qx_agent 1=alpha 2=beta"},
        {{"--", "a", "--", "b"}, "-3=%E -2=-w -1=%W 0=qx_agent 1=a 2=-- 3=b"},
        {{"--"}, "-3=%E -2=-w -1=%W 0=qx_agent"},
        {{"-a", "other", "--", "x"}, "-5=%E -4=-w -3=%W -2=-a -1=other 0=other 1=x"},
        {{"--", "h\xC3\xA9llo"}, "-3=%E -2=-w -1=%W 0=qx_agent 1=h\xC3\xA9llo"},
    };
    for (const Case& c : cases) {
        ScopedApp app;
        ASSERT_TRUE(Start(app, c.words));
        std::string expected = c.expected;
        // Substitute the real program path and work folder for the placeholders before comparing.
        expected.replace(expected.find("%E"), 2, exe());
        expected.replace(expected.find("%W"), 2, dir / "work");
        EXPECT_EQ(expected, _arg_table(*app));
    }
}

TEST_F(LuaHost, InterpreterIsNamedAfterTheApplication)
{
    ScopedApp app;
    ASSERT_TRUE(Start(app, {"-a", "other"}));
    EXPECT_EQ("other.lua", Inside(*app).lua()->GetName());
}

TEST_F(LuaHost, DomIsTheStoreAndNeverOwnsIt)
{
    ScopedApp app;
    ASSERT_TRUE(Start(app, {"-d", "sample.key=hello"}));
    // dom and dom0 are the same SLB.Dom object, and a missing key reads as nil.
    EXPECT_EQ("true", _eval(*app, "rawequal(dom, dom0)"));
    EXPECT_EQ("SLB.Dom", _eval(*app, "getmetatable(dom).__class"));
    EXPECT_EQ("hello", _eval(*app, "dom:get('sample.key')"));
    EXPECT_EQ("nil", _eval(*app, "dom:get('no.such.key')"));
    EXPECT_EQ("qx_agent", _eval(*app, "dom:get('app.name')"));

    // dom:set returns no values. A boolean and an integer keep their types through the store and
    // back into Lua.
    EXPECT_EQ("0", _eval(*app, "select('#', dom:set('qxa.HeartbeatNow', true))"));
    EXPECT_EQ("0", _eval(*app, "select('#', dom:set('lua.count', 42))"));
    bool flag = false;
    EXPECT_TRUE(Inside(*app).dom()->Get("qxa.HeartbeatNow", flag));
    EXPECT_TRUE(flag);
    QxaCore::DomValue v;
    ASSERT_TRUE(Inside(*app).dom()->Lookup("lua.count", v));
    EXPECT_EQ(QxaCore::DomValue::Integer, v.type);
    EXPECT_EQ(42, v.number);
    EXPECT_EQ("boolean", _eval(*app, "type(dom:get('qxa.HeartbeatNow'))"));
    EXPECT_EQ("42", _eval(*app, "dom:get('lua.count')"));

    // Dropping both globals and collecting must leave the store usable.
    EXPECT_EQ("0", _eval(*app, "(function() dom = nil dom0 = nil collectgarbage() collectgarbage() return 0 end)()"));
    Inside(*app).dom()->Set("after.gc", "still here");
    EXPECT_EQ("still here", Inside(*app).dom()->Get("after.gc"));
}

TEST_F(LuaHost, DomClassIsRegisteredOnceWithItsInformationRecord)
{
    ScopedApp app;
    ASSERT_TRUE(Start(app, {}));
    lua_State* L = Inside(*app).lua()->L();
    EXPECT_TRUE(SLB3::internal::IsClassDefined(L, "SLB.Dom"));
    const SLB3::BaseInfo* info = SLB3::internal::GetInfoClass(L, "SLB.Dom");
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(3, info->type());
    EXPECT_STREQ("SLB.Dom", info->name());
    EXPECT_EQ(0, info->num_args());
    EXPECT_EQ(nullptr, info->args());
    EXPECT_EQ(nullptr, info->type_returned());

    // The bound object refers to the store held elsewhere (kind 2, policy 0).
    lua_getglobal(L, "dom");
    SLB3::ObjectRecord* record = SLB3::internal::ToRecord(L, -1, "SLB.Dom");
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(static_cast<uint64_t>(0x80000000u), record->header >> 32);
    // The record points at the very store object that the app holds, and uses the class's
    // conversion table.
    EXPECT_EQ(Inside(*app).dom(), record->object);
    EXPECT_EQ(SLB3::internal::GetParentsConversionArray(L, "SLB.Dom"), record->conversions);
    lua_pop(L, 1);

    // A second set-up reuses the registered class and only binds a new record.
    lua_getfield(L, LUA_REGISTRYINDEX, "SLB.Dom");
    const void* meta = lua_topointer(L, -1);
    lua_pop(L, 1);
    lua_pushlightuserdata(L, &*app);
    // l_setup_lua takes the application as its light userdata upvalue.
    lua_pushcclosure(L, &CAgentApp::l_setup_lua, 1);
    ASSERT_EQ(0, lua_pcall(L, 0, 0, 0));
    lua_getfield(L, LUA_REGISTRYINDEX, "SLB.Dom");
    EXPECT_EQ(meta, lua_topointer(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ("SLB.Dom", _eval(*app, "getmetatable(dom).__class"));
}

TEST_F(LuaHost, SearchPathsGoFirst)
{
    ScopedApp app;
    ASSERT_TRUE(Start(app, {"-l", "/mine/?.lua", "-c", "/mine/?.so"}));
    // Position 1 means the given pattern is placed ahead of the defaults. The plain-find flag
    // makes '?' and '.' match literally.
    EXPECT_EQ("1", _eval(*app, "package.path:find('/mine/?.lua', 1, true)"));
    EXPECT_EQ("1", _eval(*app, "package.cpath:find('/mine/?.so', 1, true)"));
}

TEST_F(LuaHost, ModulesLoadFromTheArchiveList)
{
    ScopedApp app;
    WriteZip(dir / "code.qxe", {{"pkg/mod.lua", "return { answer = 42 }"}});
    ASSERT_TRUE(ParseCommandLine(*app, {exe(), "-w", dir / "work"}));
    // The archive list is written straight into the store between parsing and CreateInterpreter.
    // require then finds 'pkg.mod' as pkg/mod.lua inside the archive.
    Inside(*app).dom()->SetWx(QxaCore::DomKey::kLuaZipPath, wxString::FromUTF8((dir / "code.qxe").c_str()));
    ASSERT_EQ(0, app->CreateInterpreter());
    EXPECT_EQ("42", _eval(*app, "require('pkg.mod').answer"));
}

}  // namespace
