#include "ids.h"
#include "module.h"

namespace update {

namespace {

void _push_text(lua_State* L, const std::string& text)
{
    lua_pushlstring(L, text.data(), text.size());
}

void _set_integer(lua_State* L, const char* key, int value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void _set_text(lua_State* L, const char* key, const std::string& text)
{
    _push_text(L, text);
    lua_setfield(L, -2, key);
}

void _component_to_string(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    _push_text(L, componentString(entity));
}
void _entity_to_string(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    _push_text(L, entityString(entity));
}

void _entity_to_lua(lua_State* L, const NIMRELAY_EntityItem& entity, bool isProduct)
{
    if (!HasEntityTable(entity)) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, 0, 8);
    _set_integer(L, "klass", entity.klass);
    _set_integer(L, "type", entity.type);
    _set_integer(L, "language", entity.language);
    _set_integer(L, "platform", entity.platform);
    _set_integer(L, "region", entity.region);
    _set_integer(L, "oem", entity.oem);
    _set_text(L, "version", ConvertVersionFormatZU2UI(entity.klass, entity.type, entity.version));
    if (isProduct)
        ProductToString(L, entity);
    else
        _component_to_string(L, entity);
    lua_setfield(L, -2, "name");
    _entity_to_string(L, entity);
    lua_setfield(L, -2, "extract");
    if (const char* friendly = EntityFriendlyName(entity)) {
        lua_pushstring(L, friendly);
        lua_setfield(L, -2, "friendly");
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
    const char* text = lua_tolstring(L, index, &length);
    if (!text)
        return kExpectedIdString;
    return parseEntity(text, length, entity);
}

const char* StringToProduct(lua_State* L, int index, NIMRELAY_Product& product)
{
    product.components = nullptr;
    product.componentCount = 0;
    return StringToComponent(L, index, product.entity);
}

void ProductToString(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_remove(L, -2);
    _push_text(L, productTemplate(entity));
    _push_text(L, productVersion(entity));
    lua_call(L, 2, 1);
}

void ProductToLua(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    _entity_to_lua(L, entity, true);
}
void ComponentToLua(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    _entity_to_lua(L, entity, false);
}

int l_tocomponent(lua_State* L)
{
    return _convert_identifier(L, ComponentToLua);
}

int l_toproduct(lua_State* L)
{
    return _convert_identifier(L, ProductToString);
}

}  // namespace update
