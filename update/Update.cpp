/*
 * Makes up the Lua module "update" around the NIMRELAY library. luaopen_update starts the library
 * once per process and returns a table of the functions in r_update. startup, shutdown, version
 * and ok are defined here, and most report the library's status through lua_pushstatus.
 */
#include "module.h"

namespace update {

namespace {

int l_startup(lua_State* L)
{
    return dostatus(L, NIMRELAY_Startup(0));
}
int l_shutdown(lua_State* L)
{
    return dostatus(L, NIMRELAY_Shutdown());
}

int l_version(lua_State* L)
{
    NIM_Version version{};
    NIMRELAY_Status status = NIMRELAY_GetVersion(&version);
    // A status of zero or below counts as failure. nil takes the table's place, and the result
    // count stays the same as on success, so callers find the status in the same position.
    if (status <= 0) {
        lua_pushnil(L);
        lua_pushstatus(L, status);
        return 3;
    }
    // Room is reserved for five fields: the four numbers and "string".
    lua_createtable(L, 0, 5);
    const lua_Integer parts[] = {static_cast<lua_Integer>(version.major), static_cast<lua_Integer>(version.minor),
                                 static_cast<lua_Integer>(version.build), static_cast<lua_Integer>(version.revision)};
    const char* names[] = {"major", "minor", "build", "revision"};
    for (int i = 0; i < 4; ++i) {
        lua_pushinteger(L, parts[i]);
        lua_setfield(L, -2, names[i]);
    }
    // The text form uses major.minor.build and leaves out the revision.
    lua_pushfstring(L, "%d.%d.%d", static_cast<int>(version.major), static_cast<int>(version.minor),
                    static_cast<int>(version.build));
    lua_setfield(L, -2, "string");
    lua_pushstatus(L, status);
    return 3;
}

int l_ok(lua_State* L)
{
    // A status counts as success only when it is positive. lua_isnumber also accepts numeric
    // strings, and the cast keeps only the low 32 bits of a larger integer.
    bool ok = lua_isnumber(L, 1) && static_cast<int32_t>(lua_tointeger(L, 1)) > 0;
    lua_pushboolean(L, ok);
    return 1;
}

// The sentinel entry ends the list for luaL_setfuncs.
const luaL_Reg r_update[] = {
    {"startup", l_startup},
    {"shutdown", l_shutdown},
    {"version", l_version},
    {"tocomponent", l_tocomponent},
    {"toproduct", l_toproduct},
    {"extract", l_extract},
    {"removezu", l_removezu},
    {"list", l_list},
    {"everything", l_everything},
    {"patterns", l_patterns},
    {"patternsExceptVexo", l_patternsExceptVexo},
    {"components", l_components},
    {"ok", l_ok},
    {nullptr, nullptr},
};

}  // namespace

}  // namespace update

extern "C" __attribute__((visibility("default"))) int luaopen_update(lua_State* L)
{
    // The library is started once per process, at the first load, whatever the outcome.
    static int startup = 0;
    if (startup == 0) {
        NIMRELAY_Startup(0);
        startup = 1;
    }
    // The size hint counts the entries without the sentinel.
    lua_createtable(L, 0, static_cast<int>(sizeof update::r_update / sizeof update::r_update[0]) - 1);
    luaL_setfuncs(L, update::r_update, 0);
    return 1;
}
