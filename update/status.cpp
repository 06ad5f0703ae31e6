#include "module.h"

#include <cstdlib>
#include <unistd.h>

namespace update {

namespace {

// Callers expect this file of an older lock to be deleted after each context;
// the relay now locks each repository with a file inside it, so this no
// longer matters to anyone.
const char* const kRelayLockFile = "/dev/shm/sem.nimrelay";

// Room for the details the relay adds to a status message (the URLs that
// failed, the source that served).
constexpr size_t kStatusTextSize = 1024;

}  // namespace

void lua_pushstatus(lua_State* L, NIMRELAY_Status status)
{
    lua_pushinteger(L, status);
    wchar_t message[kStatusTextSize] = {};
    NIMRELAY_GetStatusText(message, kStatusTextSize, status);
    message[kStatusTextSize - 1] = L'\0';
    pushstringWtoA(L, message);
}

int dostatus(lua_State* L, NIMRELAY_Status status)
{
    if (status > 0)
        lua_pushboolean(L, 1);
    else
        lua_pushnil(L);
    lua_pushstatus(L, status);
    return 3;
}

int CreateContext(lua_State* L, NIMRELAY_Context*& context)
{
    context = nullptr;
    bool hasNul = false;
    const char* repository = tostringChecked(L, 1, hasNul);
    if (!repository)
        return luaL_argerror(L, 1, "expected repository path");
    if (hasNul)
        return luaL_argerror(L, 1, "repository path holds a NUL byte");
    wchar_t* wide = AtoW(repository);
    NIMRELAY_Status status = NIMRELAY_CreateContext(&context, wide);
    std::free(wide);
    if (status > 0)
        return 0;
    context = nullptr;
    ::unlink(kRelayLockFile);
    lua_pushnil(L);
    lua_pushstatus(L, status);
    return 3;
}

void DestroyContext(NIMRELAY_Context*& context)
{
    NIMRELAY_DestroyContext(context);
    context = nullptr;
    ::unlink(kRelayLockFile);
}

}  // namespace update
