#include "module.h"

#include <cstdlib>
#include <cstring>

namespace update {

namespace {

struct Removal {
    lua_State* L;
    const char* packages;  // the folder as the caller spelt it
};

// True when the filter (argument 2) wants the package kept; an error in it
// keeps it too.
int _kept_by_filter(const wchar_t* name, void* user)
{
    auto* removal = static_cast<Removal*>(user);
    lua_State* L = removal->L;
    int top = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_pushstring(L, removal->packages);
    pushstringWtoA(L, name);
    lua_concat(L, 2);
    bool keep = lua_pcall(L, 1, 1, 0) != LUA_OK || lua_toboolean(L, -1);
    lua_settop(L, top);
    return keep ? 1 : 0;
}

}  // namespace

// The relay does the work under the repository's lock, so that a clean-up
// never races a download, and follows no link.
int l_removezu(lua_State* L)
{
    bool hasNul = false;
    const char* repository = tostringChecked(L, 1, hasNul);
    if (!repository)
        return luaL_argerror(L, 1, "expected repository path");
    if (hasNul)
        return luaL_argerror(L, 1, "repository path holds a NUL byte");
    size_t length = std::strlen(repository);
    bool filtered = !lua_isnoneornil(L, 2);
    if (filtered && !lua_isfunction(L, 2))
        return luaL_argerror(L, 2, "expected function");
    const char* separator = length > 0 && repository[length - 1] == '/' ? "" : "/";
    Removal removal{L, lua_pushfstring(L, "%s%spackages/", repository, separator)};

    wchar_t* wide = AtoW(repository);
    NIMRELAY_Status status = NIMRELAY_RemovePackages(wide, filtered ? _kept_by_filter : nullptr, &removal);
    std::free(wide);
    if (status > 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    if (status == NIMRELAY_E_NOT_REPOSITORY) {
        lua_pushfstring(L, "%s is not a repository", repository);
    } else {
        lua_pushfstring(L, "%s: ", repository);
        lua_pushstatus(L, status);
        lua_remove(L, -2);
        lua_concat(L, 2);
    }
    return 2;
}

}  // namespace update
