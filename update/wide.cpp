/*
 * Converts between Lua byte strings and the relay's wide strings without a locale: widening
 * sign-extends each byte, and narrowing keeps each value below 128 as its low byte and writes '?'
 * for the rest.
 */
#include "module.h"

#include <cstdlib>
#include <cstring>

namespace update {

wchar_t* AtoW(const char* text)
{
    if (!text)
        return nullptr;
    size_t length = std::strlen(text);
    // The caller frees the result with free.
    auto* wide = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (!wide)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<signed char>(text[i]));
    wide[length] = L'\0';
    return wide;
}

const char* tostringChecked(lua_State* L, int index, bool& hasNul)
{
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    // A NUL inside the string makes strlen stop short of Lua's length.
    hasNul = text && std::strlen(text) != length;
    return text;
}

void pushstringWtoA(lua_State* L, const wchar_t* text)
{
    if (!text) {
        lua_pushnil(L);
        return;
    }
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (const wchar_t* p = text; *p; ++p)
        luaL_addchar(&buffer, *p < 128 ? static_cast<char>(*p & 0xFF) : '?');
    luaL_pushresult(&buffer);
}

}  // namespace update
