#include "module.h"

#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace update {

namespace {

const char* const kEmptyServerIni = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";

bool endsWith(const char* text, size_t length, const char* tail)
{
    size_t tailLength = std::strlen(tail);
    return length >= tailLength && std::memcmp(text + length - tailLength, tail, tailLength) == 0;
}

// Merged packages stay, and so does anything too short to be a package name.
bool isRemovablePackage(const char* name)
{
    size_t length = std::strlen(name);
    return length > 10 && endsWith(name, length, ".zip") && !endsWith(name, length, "_merged.zip");
}

// Calls io.open(path, mode) and leaves its first result on the stack.
void openFile(lua_State* L, int io, int path, const char* mode)
{
    lua_getfield(L, io, "open");
    lua_pushvalue(L, path);
    lua_pushstring(L, mode);
    lua_call(L, 2, 1);
}

void closeFile(lua_State* L, int io, int file)
{
    lua_getfield(L, io, "close");
    lua_pushvalue(L, file);
    lua_call(L, 1, 0);
}

// True when the filter wants the package kept; an error in it keeps it too.
bool keptByFilter(lua_State* L, const char* package)
{
    lua_pushvalue(L, 2);
    lua_pushstring(L, package);
    bool keep = lua_pcall(L, 1, 1, 0) != LUA_OK || lua_toboolean(L, -1);
    lua_pop(L, 1);
    return keep;
}

}

int l_removezu(lua_State* L)
{
    size_t length = 0;
    const char* repository = lua_tolstring(L, 1, &length);
    if (!repository)
        return luaL_argerror(L, 1, "expected repository path");
    bool filtered = !lua_isnoneornil(L, 2);
    if (filtered && !lua_isfunction(L, 2))
        return luaL_argerror(L, 2, "expected function");
    const char* separator = length > 0 && repository[length - 1] == '/' ? "" : "/";

    lua_getglobal(L, "io");
    int io = lua_gettop(L);
    lua_pushfstring(L, "%s%sserver.ini", repository, separator);
    int serverIni = lua_gettop(L);
    openFile(L, io, serverIni, "r");
    if (lua_isnil(L, -1)) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s is not a repository", repository);
        return 2;
    }
    closeFile(L, io, lua_gettop(L));
    lua_settop(L, serverIni);
    openFile(L, io, serverIni, "w");
    if (!lua_isnil(L, -1)) {
        int file = lua_gettop(L);
        lua_getfield(L, file, "write");
        lua_pushvalue(L, file);
        lua_pushstring(L, kEmptyServerIni);
        lua_call(L, 2, 0);
        closeFile(L, io, file);
    }
    lua_settop(L, serverIni);

    const char* packages = lua_pushfstring(L, "%s%spackages", repository, separator);
    DIR* directory = opendir(packages);
    if (!directory) {
        lua_pushboolean(L, 1);
        return 1;
    }
    while (const dirent* entry = readdir(directory)) {
        if (!isRemovablePackage(entry->d_name))
            continue;
        const char* package = lua_pushfstring(L, "%s%s%s", packages, "/", entry->d_name);
        if (!filtered || !keptByFilter(L, package))
            ::unlink(package);
        lua_pop(L, 1);
    }
    closedir(directory);
    lua_pushboolean(L, 1);
    return 1;
}

}
