/*
 * Implements the Lua-state side of class registration. Table keeps a Lua table alive through a
 * registry reference, and Namespace stores functions into that table by name. The internal
 * functions keep two tables in the registry of each state, both keyed by the "__class" string of a
 * class metatable: one maps the class to its info pointer, the other maps it to whether its
 * definition has ended. A definition begins (flag false), registers its info, then ends (flag
 * true). ToRecord checks a userdata's size and its metatable's class name before handing out the
 * record.
 */
#include "slb/slb.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
}

namespace SLB3 {

namespace {

const char* const _info_key = "SLB.Info";
const char* const _defined_key = "SLB.Defined";

// registry[key] as a table, created on first use; left on the stack.
void _push_registry_table(lua_State* L, const char* key)
{
    // The table is made on first use; pushvalue leaves a copy on the stack, because setfield pops
    // the one it stores.
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, key);
    }
}

const char* _class_name(lua_State* L, int meta)
{
    lua_getfield(L, meta, "__class");
    // Yields null when "__class" is missing or is neither a string nor a number, and callers then
    // record nothing.
    const char* name = lua_tostring(L, -1);
    lua_pop(L, 1);
    return name;
}

// Records whether the definition of the class of the metatable at `meta` has
// ended; a metatable without "__class" records nothing.
void _mark_defined(lua_State* L, int meta, bool defined)
{
    // Made absolute because the pushes that follow would shift a relative index such as -1.
    meta = lua_absindex(L, meta);
    const char* name = _class_name(L, meta);
    if (!name)
        return;
    _push_registry_table(L, _defined_key);
    lua_pushboolean(L, defined);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

}  // namespace

Table::Table(lua_State* L) : m_L(L)
{
    lua_newtable(L);
    // luaL_ref pops the new table, so the constructor leaves the stack as it found it.
    m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

Table::~Table()
{
    // Uses the stored state, so a Table must not outlive its lua_State.
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_ref);
}

void Table::push(lua_State* L) const
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
}

Namespace::Namespace(lua_State* L, const char* name) : Table(L), m_name(name) {}

void Namespace::setField(const char* field)
{
    lua_State* L = state();
    push(L);
    // The stack goes from [fn, table] to [table, fn]; setfield then pops fn, and the final pop
    // drops the table.
    lua_insert(L, -2);
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

namespace internal {

void OnClassDefinitionBegins(lua_State* L, int meta)
{
    _mark_defined(L, meta, false);
}

void RegisterInfoClass(lua_State* L, int meta, const BaseInfo* info)
{
    meta = lua_absindex(L, meta);
    const char* name = _class_name(L, meta);
    if (!name)
        return;
    _push_registry_table(L, _info_key);
    // A light userdata: the registry does not own the info, so the caller keeps it alive for as
    // long as the state uses it.
    lua_pushlightuserdata(L, const_cast<BaseInfo*>(info));
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void OnClassDefinitionEnds(lua_State* L, int meta)
{
    _mark_defined(L, meta, true);
}

const ConversionFn* GetParentsConversionArray(lua_State*, const char* className)
{
    // Classes registered here have no parents: an empty, null-terminated array
    // per class name, stable for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::vector<ConversionFn>> arrays;
    std::lock_guard<std::mutex> guard(lock);
    auto& array = arrays[className ? className : ""];
    if (array.empty())
        array.push_back(nullptr);
    // The pointer stays valid: map nodes never move, and each vector is only pushed to while it is
    // empty.
    return array.data();
}

const BaseInfo* GetInfoClass(lua_State* L, const char* className)
{
    _push_registry_table(L, _info_key);
    lua_getfield(L, -1, className);
    // lua_touserdata gives null for a nil field, so a class never registered yields null.
    auto* info = static_cast<const BaseInfo*>(lua_touserdata(L, -1));
    lua_pop(L, 2);
    return info;
}

bool IsClassDefined(lua_State* L, const char* className)
{
    _push_registry_table(L, _defined_key);
    lua_getfield(L, -1, className);
    // A missing entry reads as nil, which is false, the same as a definition that began but never
    // ended.
    bool defined = lua_toboolean(L, -1) != 0;
    lua_pop(L, 2);
    return defined;
}

ObjectRecord* ToRecord(lua_State* L, int index, const char* className)
{
    // The length check rejects userdata of any other size before the cast.
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(ObjectRecord))
        return nullptr;
    if (!lua_getmetatable(L, index))
        return nullptr;
    lua_getfield(L, -1, "__class");
    const char* name = lua_tostring(L, -1);
    bool match = name && std::strcmp(name, className) == 0;
    // Pops the "__class" value and the metatable.
    lua_pop(L, 2);
    return match ? static_cast<ObjectRecord*>(lua_touserdata(L, index)) : nullptr;
}

}  // namespace internal
}  // namespace SLB3
