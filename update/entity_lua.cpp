#include "ids.h"
#include "module.h"

namespace update {

namespace {

void pushText(lua_State* L, const std::string& text)
{
    lua_pushlstring(L, text.data(), text.size());
}

void setInteger(lua_State* L, const char* key, int value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void setText(lua_State* L, const char* key, const std::string& text)
{
    pushText(L, text);
    lua_setfield(L, -2, key);
}

void ComponentToString(lua_State* L, const NIMRELAY_EntityItem& entity) { pushText(L, componentString(entity)); }
void EntityToString(lua_State* L, const NIMRELAY_EntityItem& entity) { pushText(L, entityString(entity)); }

void EntityToLua(lua_State* L, const NIMRELAY_EntityItem& entity, bool isProduct)
{
    if (!HasEntityTable(entity)) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, 0, 8);
    setInteger(L, "klass", entity.klass);
    setInteger(L, "type", entity.type);
    setInteger(L, "language", entity.language);
    setInteger(L, "platform", entity.platform);
    setInteger(L, "region", entity.region);
    setInteger(L, "oem", entity.oem);
    setText(L, "version", ConvertVersionFormatZU2UI(entity.klass, entity.type, entity.version));
    if (isProduct)
        ProductToString(L, entity);
    else
        ComponentToString(L, entity);
    lua_setfield(L, -2, "name");
    EntityToString(L, entity);
    lua_setfield(L, -2, "extract");
    if (const char* friendly = EntityFriendlyName(entity)) {
        lua_pushstring(L, friendly);
        lua_setfield(L, -2, "friendly");
    }
}

}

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
    pushText(L, productTemplate(entity));
    pushText(L, productVersion(entity));
    lua_call(L, 2, 1);
}

void ProductToLua(lua_State* L, const NIMRELAY_EntityItem& entity) { EntityToLua(L, entity, true); }
void ComponentToLua(lua_State* L, const NIMRELAY_EntityItem& entity) { EntityToLua(L, entity, false); }

int l_tocomponent(lua_State* L)
{
    NIMRELAY_EntityItem entity;
    if (const char* error = StringToComponent(L, 1, entity))
        return luaL_argerror(L, 1, error);
    ComponentToLua(L, entity);
    return 1;
}

int l_toproduct(lua_State* L)
{
    NIMRELAY_EntityItem entity;
    if (const char* error = StringToComponent(L, 1, entity))
        return luaL_argerror(L, 1, error);
    ProductToString(L, entity);
    return 1;
}

}
