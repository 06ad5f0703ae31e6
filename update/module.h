// What the parts of the Lua module share. Nothing here raises a Lua error
// unless its comment says so; failures come back as texts or statuses.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "nimrelay/nimrelay.h"

#include <cstddef>
#include <cwchar>

namespace update {

// The options table of a running operation is always its argument 4; event
// handlers are looked up there while the library works.
constexpr int kOptionsIndex = 4;

// Names of the library's event types, indexed by type; other types are "unknown".
extern const char* const events[NIMRELAY_EVENT_COUNT];
const char* eventName(int type);

// wide.cpp
wchar_t* AtoW(const char* text);
// lua_tostring that also tells whether the text holds a NUL byte, which the
// C strings handed to the relay would silently cut: such text is refused.
const char* tostringChecked(lua_State* L, int index, bool& hasNul);
void pushstringWtoA(lua_State* L, const wchar_t* text);

// status.cpp
int dostatus(lua_State* L, NIMRELAY_Status status);
void lua_pushstatus(lua_State* L, NIMRELAY_Status status);
// 0 with a context, else the number of results pushed. Raises the argument
// error #1 when argument 1 is no path.
int CreateContext(lua_State* L, NIMRELAY_Context*& context);
void DestroyContext(NIMRELAY_Context*& context);

// entity_lua.cpp
const char* StringToComponent(lua_State* L, int index, NIMRELAY_EntityItem& entity);
const char* StringToProduct(lua_State* L, int index, NIMRELAY_Product& product);
// Raise when the global string.format is missing.
void ProductToString(lua_State* L, const NIMRELAY_EntityItem& entity);
// The fields of an entity table, in the order PushEntityKeys pushes their names.
enum EntityField {
    kFieldKlass,
    kFieldType,
    kFieldLanguage,
    kFieldPlatform,
    kFieldRegion,
    kFieldOem,
    kFieldVersion,
    kFieldName,
    kFieldExtract,
    kFieldFriendly,
    kEntityFieldCount
};
// Pushes the field names once, for a listing of many entities; the stack index
// of the first, to give to ProductToLua and ComponentToLua.
int PushEntityKeys(lua_State* L);
// An entity's table (nil when it has none); `keys`: from PushEntityKeys, or 0.
void ProductToLua(lua_State* L, const NIMRELAY_EntityItem& entity, int keys = 0);
void ComponentToLua(lua_State* L, const NIMRELAY_EntityItem& entity, int keys = 0);
int l_tocomponent(lua_State* L);
int l_toproduct(lua_State* L);

// args.cpp. The options handed on to the relay, searched in this order: the
// Lua name, how the value is checked and converted, and the relay's option id.
// A new option is a row of relayOptions and one of README's table of options.
enum OptionKind { kInteger, kBoolean, kString };
struct RelayOption {
    const char* name;
    OptionKind kind;
    int id;
};
extern const RelayOption relayOptions[];
extern const size_t relayOptionCount;

// The converters keep what they allocated in their out arguments, so the
// caller frees it whatever happens.
enum RemovalMode { kRemovalOff = 0, kRemovalPlain = 1, kRemovalFiltered = 2, kRemovalFilterOff = -2 };
const char* LuaToProducts(lua_State* L, int index, NIMRELAY_Product*& products, int& count);
const char* LuaToSources(lua_State* L, int index, NIMRELAY_Source*& sources, int& count);
const char* ContextOptions(lua_State* L, NIMRELAY_Context* context, int& mode);
void DestroyProducts(NIMRELAY_Product*& products, int& count);
void DestroySources(NIMRELAY_Source*& sources, int& count);
int Callback(int type, const NIMRELAY_EventMessage* message, void* user);

// operations.cpp
int l_list(lua_State* L);
int l_everything(lua_State* L);
int l_patterns(lua_State* L);
int l_patternsExceptVexo(lua_State* L);
int l_components(lua_State* L);
int l_extract(lua_State* L);

// removezu.cpp
int l_removezu(lua_State* L);

}  // namespace update
