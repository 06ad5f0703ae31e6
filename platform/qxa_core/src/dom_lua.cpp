// The methods that Lua code calls on the bound domain store (dom, dom0).
#include <slb/slb.h>

extern "C" {
#include <lauxlib.h>
}

#include "qxa_core/qxa_core.h"

namespace {

QxaCore::CDom* _check_dom(lua_State* L)
{
    SLB3::ObjectRecord* record = SLB3::internal::ToRecord(L, 1, "SLB.Dom");
    if (!record)
        luaL_argerror(L, 1, "SLB.Dom expected");
    auto* dom = static_cast<QxaCore::CDom*>(record->unpack(record));
    if (!dom)
        luaL_argerror(L, 1, "domain store is gone");
    return dom;
}

// dom:get(key) -> string, boolean or integer; nil when unset.
int l_get(lua_State* L)
{
    QxaCore::CDom* dom = _check_dom(L);
    const char* key = luaL_checkstring(L, 2);
    QxaCore::DomValue value;
    if (!dom->Lookup(key, value)) {
        lua_pushnil(L);
        return 1;
    }
    switch (value.type) {
    case QxaCore::DomValue::Bool: lua_pushboolean(L, value.flag); break;
    case QxaCore::DomValue::Integer: lua_pushnumber(L, static_cast<lua_Number>(value.number)); break;
    default: lua_pushlstring(L, value.text.data(), value.text.size()); break;
    }
    return 1;
}

// dom:set(key, value): booleans stay booleans, integral numbers become
// integers, everything else is stored as its text.
int l_set(lua_State* L)
{
    QxaCore::CDom* dom = _check_dom(L);
    const char* key = luaL_checkstring(L, 2);
    switch (lua_type(L, 3)) {
    case LUA_TBOOLEAN: dom->Set(key, lua_toboolean(L, 3) != 0); break;
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, 3);
        int64_t i = static_cast<int64_t>(n);
        if (static_cast<lua_Number>(i) == n)
            dom->SetWx(wxString::FromUTF8(key), i);
        else
            dom->Set(key, std::string(lua_tostring(L, 3)));
        break;
    }
    case LUA_TSTRING: {
        size_t len = 0;
        const char* text = lua_tolstring(L, 3, &len);
        dom->Set(key, std::string(text, len));
        break;
    }
    default: return luaL_argerror(L, 3, "string, number or boolean expected");
    }
    return 0;
}

// dom:keys([prefix]) -> array of the keys that begin with prefix, sorted.
int l_keys(lua_State* L)
{
    QxaCore::CDom* dom = _check_dom(L);
    const char* prefix = luaL_optstring(L, 2, "");
    std::vector<std::string> keys = dom->Keys(prefix);
    lua_createtable(L, static_cast<int>(keys.size()), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        lua_pushlstring(L, keys[i].data(), keys[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

}  // namespace

namespace SLB3 {

template <>
void Wrapper<QxaCore::CDom>::Register(Namespace& cls)
{
    lua_State* L = cls.state();
    lua_pushcfunction(L, l_get);
    cls.setField("get");
    lua_pushcfunction(L, l_set);
    cls.setField("set");
    lua_pushcfunction(L, l_keys);
    cls.setField("keys");
}

}  // namespace SLB3
