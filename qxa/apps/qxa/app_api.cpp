/*
 * Builds the "qxa" Lua module, whose C functions reach one CAppControl through a light userdata
 * upvalue. RegisterAppApi places l_open in package.preload as a closure carrying the control
 * pointer. When the script requires the module, l_open builds the table and passes that same
 * pointer to every function as their shared upvalue. _control then reads it back from upvalue 1.
 * Once its arguments pass their checks, each function notes life on the control, directly or
 * through Sleep.
 */
#include "app_api.h"
#include "app_control.h"
#include "app_rules.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <wx/log.h>

namespace {

CAppControl* _control(lua_State* L)
{
    // Upvalue 1 exists only in functions registered by l_open, where luaL_setfuncs gives each of
    // them the pointer.
    return static_cast<CAppControl*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int l_stopping(lua_State* L)
{
    CAppControl* control = _control(L);
    control->NoteLife();
    lua_pushboolean(L, control->StopRequested());
    return 1;
}

int l_sleep(lua_State* L)
{
    double seconds = luaL_checknumber(L, 1);
    // SleepMillis returns -1 for negatives, NaN and anything past a year; 0.0015 s becomes 2 ms.
    int64_t millis = SleepMillis(seconds);
    if (millis < 0)
        return luaL_argerror(L, 1, lua_pushfstring(L, "seconds from 0 to %f expected", kMaxSleepSeconds));
    lua_pushboolean(L, _control(L)->Sleep(L, millis));
    return 1;
}

int l_heartbeat(lua_State* L)
{
    _control(L)->NoteLife();
    return 0;
}

int l_log(lua_State* L)
{
    static const char* const names[] = {"error", "warning", "info", "debug", nullptr};
    // luaL_checkoption raises an error for any other string, so the index always falls on one of
    // the four names.
    const char* name = names[luaL_checkoption(L, 1, nullptr, names)];
    size_t size = 0;
    const char* text = luaL_checklstring(L, 2, &size);
    _control(L)->NoteLife();
    wxLogLevel level = wxLOG_Info;
    // AppLogLevel knows the same four names, so wxLOG_Info is only a starting value that is always
    // replaced.
    AppLogLevel(name, &level);
    if (!wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        return 0;
    bool cut = size > kMaxAppLogBytes;
    if (cut) {
        size = kMaxAppLogBytes;
        // Not inside a UTF-8 sequence.
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
            --size;
    }
    wxString message = wxString::FromUTF8(text, size);
    // FromUTF8 gives an empty string for malformed bytes; reading them as Latin-1 keeps the line
    // from vanishing.
    if (message.empty() && size > 0)
        message = wxString(text, wxConvISO8859_1, size);
    if (cut)
        message += " ... (cut)";
    wxLogGeneric(level, "%s", message);
    return 0;
}

int l_open(lua_State* L)
{
    static const luaL_Reg functions[] = {
        {"stopping", l_stopping}, {"sleep", l_sleep}, {"heartbeat", l_heartbeat}, {"log", l_log}, {nullptr, nullptr},
    };
    luaL_newlibtable(L, functions);
    // The copied pointer becomes the one upvalue that luaL_setfuncs shares among all four
    // functions and then pops.
    lua_pushvalue(L, lua_upvalueindex(1));
    luaL_setfuncs(L, functions, 1);
    return 1;
}

}  // namespace

void RegisterAppApi(lua_State* L, CAppControl* control)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1))
        luaL_error(L, "no package library to preload the module '%s' into", kAppApiModule);
    lua_getfield(L, -1, "preload");
    if (!lua_istable(L, -1))
        luaL_error(L, "no package.preload to preload the module '%s' into", kAppApiModule);
    lua_pushlightuserdata(L, control);
    lua_pushcclosure(L, l_open, 1);
    lua_setfield(L, -2, kAppApiModule);
    // Pops preload and package; lua_setfield has already taken the closure.
    lua_pop(L, 2);
}
