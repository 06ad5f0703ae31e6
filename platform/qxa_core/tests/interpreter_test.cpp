/*
 * Tests CLuaInterpreter: running chunks from a stream with RunScript, where print output goes,
 * stack handling of arguments and results, error reports with tracebacks, package path setup, a
 * bare state without libraries, and behaviour when memory runs out. _run_code feeds a string
 * through a wxStringInputStream under a chunk name, and that name appears in error locations.
 * Budget and _limited_alloc wrap the state's own allocator so it fails past a byte limit, while a
 * later test uses the interpreter's own cap through SetMemoryLimit. Around runs, the tests compare
 * the stack top with its earlier value: a run consumes its arguments and leaves only the requested
 * results, or nothing on error.
 */
#include <gtest/gtest.h>

#include <lua.hpp>
#include <wx/sstream.h>

#include "qxa_core/qxa_core.h"

using namespace QxaCore;

namespace {

int _run_code(CLuaInterpreter& lua, const std::string& code, int nargs, int nresults, wxOutputStream* out,
              const wxString& name = "script")
{
    wxStringInputStream in(wxString::FromUTF8(code));
    return lua.RunScript(in, nargs, nresults, name, out);
}

// An allocator that refuses to hold more than `limit` bytes, so memory runs
// out inside Lua as it would with the process's memory exhausted.
struct Budget {
    // Bytes currently held through this allocator, starting from the state's usage when it was
    // installed.
    size_t used = 0;
    size_t limit = 0;
    // The state's own allocator, which every block still comes from.
    lua_Alloc inner = nullptr;
    void* innerData = nullptr;
};

// Follows the lua_Alloc contract: nsize 0 frees, anything else allocates or resizes. When ptr is
// null, osize carries an object kind rather than a size, so it counts as 0 old bytes.
void* _limited_alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* budget = static_cast<Budget*>(ud);
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        budget->inner(budget->innerData, ptr, osize, 0);
        budget->used -= old;
        return nullptr;
    }
    // Only growth is checked; shrinking always goes through. For example, with used 100 and limit
    // 150, growing a 40-byte block to 100 asks for 60 more; 160 > 150, so the call fails and the
    // block is left as it was.
    if (nsize > old && budget->used + (nsize - old) > budget->limit)
        return nullptr;
    void* block = budget->inner(budget->innerData, ptr, osize, nsize);
    // The count changes only on success, so a failure inside the inner allocator does not skew it.
    if (block)
        budget->used = budget->used - old + nsize;
    return block;
}

}  // namespace

TEST(Interpreter, PrintGoesToTheGivenStreamWhileTheChunkRuns)
{
    CLuaInterpreter lua(false, "t.lua", true);
    wxString captured;
    wxStringOutputStream out(&captured);
    ASSERT_EQ(
        _run_code(lua,
                  "print(1, 'a', nil, true) print() print(setmetatable({}, {__tostring=function() return 'T' end}))", 0,
                  0, &out),
        0);
    // print separates arguments with tabs and ends each call with a newline. It writes nil and
    // booleans by name and uses __tostring for the table.
    EXPECT_EQ(captured, "1\ta\tnil\ttrue\n\nT\n");
    EXPECT_EQ(lua.GetName(), "t.lua");

    // A nested run with another stream restores the outer one afterwards.
    wxString inner;
    wxStringOutputStream innerOut(&inner);
    captured.clear();
    // Both pointers become upvalues of the C function, so the nested call can reach the
    // interpreter and the inner stream while the outer chunk is running.
    lua_pushlightuserdata(lua.L(), &lua);
    lua_pushlightuserdata(lua.L(), &innerOut);
    lua_pushcclosure(
        lua.L(),
        [](lua_State* L) -> int {
            auto* self = static_cast<CLuaInterpreter*>(lua_touserdata(L, lua_upvalueindex(1)));
            auto* o = static_cast<wxOutputStream*>(lua_touserdata(L, lua_upvalueindex(2)));
            wxStringInputStream in("print('inner')");
            self->RunScript(in, 0, 0, "inner", o);
            return 0;
        },
        2);
    lua_setglobal(lua.L(), "nested");
    ASSERT_EQ(_run_code(lua, "print('before') nested() print('after')", 0, 0, &out), 0);
    // The outer stream gets only the lines printed outside the nested run.
    EXPECT_EQ(captured, "before\nafter\n");
    EXPECT_EQ(inner, "inner\n");
}

TEST(Interpreter, ArgumentsAndResultsUseTheStack)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    int top = lua_gettop(L);
    lua_pushinteger(L, 2);
    lua_pushinteger(L, 3);
    // Two arguments go in and one result is asked for, so 'extra' is dropped and 2 * 3 = 6 is left
    // on top.
    ASSERT_EQ(_run_code(lua, "local a, b = ... return a * b, 'extra'", 2, 1, nullptr), 0);
    ASSERT_EQ(lua_gettop(L), top + 1);
    EXPECT_EQ(lua_tointeger(L, -1), 6);
    lua_pop(L, 1);

    // LUA_MULTRET keeps every result.
    ASSERT_EQ(_run_code(lua, "return 1, 2, 3", 0, LUA_MULTRET, nullptr), 0);
    EXPECT_EQ(lua_gettop(L), top + 3);
    lua_settop(L, top);
    EXPECT_TRUE(lua.GetErrorInfo().empty());
}

TEST(Interpreter, RuntimeErrorGivesMessageWithTracebackAndCleanStack)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    int top = lua_gettop(L);
    lua_pushinteger(L, 1);
    int status = _run_code(lua, "local function inner() error('boom') end\nlocal function outer() inner() end\nouter()",
                           1, 1, nullptr, "myscript");
    EXPECT_EQ(status, LUA_ERRRUN);
    // The pushed argument is gone, and no result or error object is left behind.
    EXPECT_EQ(lua_gettop(L), top);
    std::string info = lua.GetErrorInfo().ToStdString();
    // The text starts with the chunk name and the line of the error call, followed by the
    // traceback.
    EXPECT_EQ(info.rfind("myscript:1: boom\nstack traceback:", 0), 0u) << info;
    EXPECT_NE(info.find("in function 'inner'"), std::string::npos) << info;
    EXPECT_NE(info.find("myscript:2:"), std::string::npos) << info;

    EXPECT_EQ(_run_code(lua, "error({})", 0, 0, nullptr), LUA_ERRRUN);
    // A non-string error object is described by its type.
    EXPECT_EQ(lua.GetErrorInfo().ToStdString().rfind("(error object is a table value)", 0), 0u);

    EXPECT_EQ(_run_code(lua, "return 0", 0, 1, nullptr), 0);
    EXPECT_TRUE(lua.GetErrorInfo().empty());  // cleared by a successful run
    lua_settop(L, top);
}

TEST(Interpreter, SyntaxErrorIsReportedWithoutRunning)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    int top = lua_gettop(L);
    wxString captured;
    wxStringOutputStream out(&captured);
    // A chunk name that starts with '@' is shown without it, and print('ran') never runs because
    // loading fails first.
    EXPECT_EQ(_run_code(lua, "print('ran') x = = 1", 0, 1, &out, "@mod.lua"), LUA_ERRSYNTAX);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_TRUE(lua.GetErrorInfo().StartsWith("mod.lua:1:")) << lua.GetErrorInfo();
}

TEST(Interpreter, PackagePathsPutTheGivenValuesFirst)
{
    CLuaInterpreter lua(false, "t.lua", true);
    wxString captured;
    wxStringOutputStream out(&captured);
    ASSERT_EQ(_run_code(lua, "print(package.path) print(package.cpath)", 0, 0, &out), 0);
    wxString defaults = captured;

    for (int i = 0; i < 2; ++i)  // a second call does not pile up
        lua.SetPackagePaths("/opt/qx", "/p/?.lua", "/c/?.so");
    captured.clear();
    ASSERT_EQ(_run_code(lua, "print(package.path) print(package.cpath)", 0, 0, &out), 0);
    wxString path = defaults.BeforeFirst('\n'), cpath = defaults.AfterFirst('\n').BeforeFirst('\n');
    // The given value comes first, then two entries under the base folder, then the defaults. For
    // cpath, those entries are the base folder's lib and the sibling ../lib.
    EXPECT_EQ(captured, "/p/?.lua;/opt/qx/lua/?.lua;/opt/qx/lua/?/init.lua;" + path + "\n" +
                            "/c/?.so;/opt/qx/lib/?.so;/opt/qx/../lib/?.so;" + cpath + "\n");

    // An empty or null value adds nothing of its own, but the entries under the base folder still
    // go in.
    lua.SetPackagePaths("/opt/qx", "", nullptr);
    captured.clear();
    ASSERT_EQ(_run_code(lua, "print(package.path) print(package.cpath)", 0, 0, &out), 0);
    EXPECT_EQ(captured, "/opt/qx/lua/?.lua;/opt/qx/lua/?/init.lua;" + path + "\n" +
                            "/opt/qx/lib/?.so;/opt/qx/../lib/?.so;" + cpath + "\n");
}

TEST(Interpreter, WithoutLibrariesTheStateIsBare)
{
    CLuaInterpreter lua(false, "bare.lua", false);
    lua.SetPackagePaths("/bin", "/p", "/c");  // no package library: left alone
    ASSERT_EQ(_run_code(lua, "return string == nil and package == nil and 6 * 7", 0, 1, nullptr), 0);
    EXPECT_EQ(lua_tointeger(lua.L(), -1), 42);
    lua_pop(lua.L(), 1);
}

TEST(Interpreter, RunningOutOfMemoryGivesItsStatusAndCollectsTheGarbage)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    Budget budget;
    // LUA_GCCOUNT is in kilobytes, so the starting count is rounded down to whole KiB; the limit
    // then allows 8 MiB more.
    budget.used = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
    size_t start = budget.used;
    budget.limit = start + (8u << 20);
    // The state's own allocator is kept so that blocks still come from it and it can be put back
    // at the end.
    budget.inner = lua_getallocf(L, &budget.innerData);
    lua_setallocf(L, _limited_alloc, &budget);
    int top = lua_gettop(L);

    EXPECT_EQ(_run_code(lua, "local t = {} while true do t[#t + 1] = {} end", 0, 1, nullptr), LUA_ERRMEM);
    EXPECT_EQ(lua.GetErrorInfo(), "not enough memory");
    EXPECT_EQ(lua_gettop(L), top);
    // The failed chunk's tables are collected after the error, so usage falls back to within 1 MiB
    // of the start.
    EXPECT_LT(budget.used, start + (1u << 20)) << "the failed chunk's tables were not collected";

    // Memory a global keeps stays taken (even loading a chunk fails then);
    // the state is still sound once it lets go.
    EXPECT_EQ(_run_code(lua, "kept = {} while true do kept[#kept + 1] = {} end", 0, 1, nullptr), LUA_ERRMEM);
    EXPECT_EQ(lua.GetErrorInfo(), "not enough memory");
    EXPECT_EQ(lua_gettop(L), top);
    // Clearing the global and collecting frees the memory it held, so a small chunk runs again.
    lua_pushnil(L);
    lua_setglobal(L, "kept");
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(_run_code(lua, "return 5", 0, 1, nullptr), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    lua_settop(L, top);
    // The original allocator must be back before the interpreter is destroyed, because budget
    // lives in this stack frame.
    lua_setallocf(L, budget.inner, budget.innerData);
}

TEST(Interpreter, TheMemoryCapFailsAllocationsPastItAndSaysWhere)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    EXPECT_EQ(lua.GetMemoryLimit(), 0u);
    size_t start = lua.GetMemoryInUse();
    // GetMemoryInUse is exact in bytes: the kilobytes from LUA_GCCOUNT times 1024, plus the
    // remainder from LUA_GCCOUNTB.
    EXPECT_EQ(start, static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0));
    // The cap is the current use plus 4 MiB.
    lua.SetMemoryLimit(start + (4u << 20));
    int top = lua_gettop(L);

    // Caught by pcall: the script goes on, and the report is the plain one.
    const char* caught = "local ok, err = pcall(function() local t = {} while true do t[#t + 1] = {} end end)\n"
                         "collectgarbage()\n"
                         "return (not ok and err == 'not enough memory' and #{1, 2, 3} == 3) and 1 or 0";
    EXPECT_EQ(_run_code(lua, caught, 0, 1, nullptr), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 1);
    lua_settop(L, top);
    EXPECT_LE(lua.GetMemoryInUse(), start + (4u << 20));

    // Uncaught: the place in Lua and the cap.
    EXPECT_EQ(_run_code(lua, "local t = {}\nwhile true do t[#t + 1] = {} end", 0, 1, nullptr), LUA_ERRMEM);
    // When the error is uncaught, the report adds the Lua position of the failing allocation and
    // the cap.
    EXPECT_EQ(lua.GetErrorInfo(), "not enough memory at script:2 (past the Lua heap's cap of 4 MiB)");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_LT(lua.GetMemoryInUse(), start + (1u << 20)) << "the failed chunk's tables were collected";

    // A raised cap lets the same work through; no cap at all, too.
    lua.SetMemoryLimit(0);
    // With the limit set to 0 there is no cap, and 200000 tables fit.
    EXPECT_EQ(_run_code(lua, "local t = {} for i = 1, 200000 do t[i] = {} end return #t", 0, 1, nullptr), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 200000);
    lua_settop(L, top);
}

TEST(Interpreter, AHugeErrorMessageIsCutBeforeItsTraceback)
{
    CLuaInterpreter lua(false, "t.lua", true);
    EXPECT_EQ(_run_code(lua, "error(string.rep('x', 1000000))", 0, 1, nullptr), LUA_ERRRUN);
    std::string info = lua.GetErrorInfo().ToStdString();
    // The huge message is cut and marked, and it is still followed by the traceback, which keeps
    // the whole report under 70000 bytes.
    EXPECT_EQ(info.rfind("script:1: xxx", 0), 0u);
    EXPECT_NE(info.find("x ... (error text cut)\nstack traceback:\n"), std::string::npos);
    EXPECT_LT(info.size(), 70000u);

    // A cut never splits a character.
    EXPECT_EQ(_run_code(lua, "error(string.rep('\\195\\169', 100000), 0)", 0, 1, nullptr), LUA_ERRRUN);
    info = lua.GetErrorInfo().utf8_string();
    EXPECT_EQ(info.rfind("\xC3\xA9\xC3\xA9", 0), 0u) << "read back as UTF-8";
    EXPECT_NE(info.find("\xC3\xA9 ... (error text cut)"), std::string::npos);
}
