/*
 * Converts entities between identifier text and Lua values. Argument strings are parsed into
 * entity structs. An entity becomes either a table of its fields and printed forms, or a product
 * string built by Lua's string.format. A listing calls PushEntityKeys once and passes its index to
 * ProductToLua or ComponentToLua, so every table reuses the same key strings; with an index of 0,
 * fields are set by name instead. l_tocomponent and l_toproduct are the Lua entry points, and both
 * parse their argument the same way.
 */
#include "ids.h"
#include "module.h"

namespace update {

namespace {

void _push_text(lua_State* L, const std::string& text)
{
    lua_pushlstring(L, text.data(), text.size());
}

// Indexed by EntityField, so this order must follow that enum. PushEntityKeys pushes the names in
// this order, and _set_field finds each name at keys + field.
const char* const kFieldNames[kEntityFieldCount] = {"klass", "type",    "language", "platform", "region",
                                                    "oem",   "version", "name",     "extract",  "friendly"};

// Sets field `field` of the table below the value on top: through the names
// pushed by PushEntityKeys at `keys` when given (no name hashed again),
// else by name.
void _set_field(lua_State* L, int keys, EntityField field)
{
    if (keys == 0) {
        lua_setfield(L, -2, kFieldNames[field]);
        return;
    }
    // The stack goes from table, value to table, value, key and then to table, key, value, so
    // rawset at -3 stores into the table and pops both.
    lua_pushvalue(L, keys + field);
    lua_insert(L, -2);
    lua_rawset(L, -3);
}

void _set_integer(lua_State* L, int keys, EntityField field, int value)
{
    lua_pushinteger(L, value);
    _set_field(L, keys, field);
}

void _component_to_string(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    char text[kEntityTextSize];
    lua_pushlstring(L, text, componentText(entity, text));
}
void _entity_to_string(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    char text[kEntityTextSize];
    lua_pushlstring(L, text, entityText(entity, text));
}

void _entity_to_lua(lua_State* L, const NIMRELAY_EntityItem& entity, bool isProduct, int keys)
{
    if (!HasEntityTable(entity)) {
        lua_pushnil(L);
        return;
    }
    const char* friendly = EntityFriendlyName(entity);
    // Preallocates hash slots for the nine fields that are always set, plus one for friendly when
    // the entity has such a name.
    lua_createtable(L, 0, friendly ? 10 : 9);
    _set_integer(L, keys, kFieldKlass, entity.klass);
    _set_integer(L, keys, kFieldType, entity.type);
    _set_integer(L, keys, kFieldLanguage, entity.language);
    _set_integer(L, keys, kFieldPlatform, entity.platform);
    _set_integer(L, keys, kFieldRegion, entity.region);
    _set_integer(L, keys, kFieldOem, entity.oem);
    _push_text(L, ConvertVersionFormatZU2UI(entity.klass, entity.type, entity.version));
    _set_field(L, keys, kFieldVersion);
    // Both branches leave one string on top for the name field: for a product, the text formatted
    // through string.format; for a component, its component text.
    if (isProduct)
        ProductToString(L, entity);
    else
        _component_to_string(L, entity);
    _set_field(L, keys, kFieldName);
    _entity_to_string(L, entity);
    _set_field(L, keys, kFieldExtract);
    if (friendly) {
        lua_pushstring(L, friendly);
        _set_field(L, keys, kFieldFriendly);
    }
}

// Argument 1, an identifier, in the form `push` gives it; raises the argument
// error when it does not parse.
int _convert_identifier(lua_State* L, void (*push)(lua_State*, const NIMRELAY_EntityItem&))
{
    NIMRELAY_EntityItem entity;
    if (const char* error = StringToComponent(L, 1, entity))
        return luaL_argerror(L, 1, error);
    push(L, entity);
    return 1;
}

}  // namespace

const char* StringToComponent(lua_State* L, int index, NIMRELAY_EntityItem& entity)
{
    size_t length = 0;
    // lua_tolstring converts a number argument to a string in place; any other non-string type
    // gives null and so the expected-id error.
    const char* text = lua_tolstring(L, index, &length);
    if (!text)
        return kExpectedIdString;
    return parseEntity(text, length, entity);
}

const char* StringToProduct(lua_State* L, int index, NIMRELAY_Product& product)
{
    // A product parsed from text lists no components; only its entity is filled in.
    product.components = nullptr;
    product.componentCount = 0;
    return StringToComponent(L, index, product.entity);
}

void ProductToString(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    // Calls string.format(template, version), where the template holds one "%s". lua_remove drops
    // the string table so that only the function and its two arguments remain for lua_call.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_remove(L, -2);
    _push_text(L, productTemplate(entity));
    _push_text(L, productVersion(entity));
    lua_call(L, 2, 1);
}

int PushEntityKeys(lua_State* L)
{
    // Raises a Lua error when the stack cannot grow by one slot per field name.
    luaL_checkstack(L, kEntityFieldCount, nullptr);
    for (const char* name : kFieldNames)
        lua_pushstring(L, name);
    // Returns the absolute index of the first name: with a top of 3 before the pushes, the names
    // sit at 4 to 13 and 4 is returned. Being absolute, it stays valid as tables are pushed above
    // it.
    return lua_gettop(L) - kEntityFieldCount + 1;
}

void ProductToLua(lua_State* L, const NIMRELAY_EntityItem& entity, int keys)
{
    _entity_to_lua(L, entity, true, keys);
}
void ComponentToLua(lua_State* L, const NIMRELAY_EntityItem& entity, int keys)
{
    _entity_to_lua(L, entity, false, keys);
}

namespace {

// ComponentToLua has a third, defaulted parameter, so it cannot bind to the two-parameter pointer
// that _convert_identifier takes; this wrapper bridges the two.
void _component_to_lua(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    ComponentToLua(L, entity);
}

}  // namespace

int l_tocomponent(lua_State* L)
{
    return _convert_identifier(L, _component_to_lua);
}

int l_toproduct(lua_State* L)
{
    // Parses the same way as l_tocomponent but returns the product string instead of a table.
    return _convert_identifier(L, ProductToString);
}

}  // namespace update
