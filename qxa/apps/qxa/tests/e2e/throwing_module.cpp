// A Lua C module whose function lets a C++ exception escape, as a faulty
// native module would: the tests of an exception leaving the script thread.
#include <stdexcept>
#include <string>

#include <lua.hpp>

namespace {

int l_raise(lua_State* L)
{
    std::string text = luaL_optstring(L, 1, "raised");
    throw std::runtime_error(text);
}

}  // namespace

extern "C" int luaopen_throwing(lua_State* L)
{
    lua_newtable(L);
    lua_pushcfunction(L, l_raise);
    lua_setfield(L, -2, "raise");
    return 1;
}
