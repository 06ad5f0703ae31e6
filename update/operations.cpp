/*
 * Binds relay operations to Lua. Each entry point reads the repository, products, sources, options
 * and, for named downloads, a names list into a Request, then runs either the operation or a
 * filtered download. The resulting information becomes one flat Lua table, returned with the
 * numeric status and its text. Reading the arguments and converting the result both run under
 * lua_pcall, so a Lua error partway still reaches _release or NIMRELAY_DestroyData before it is
 * raised again. A kDownload whose options chose a removal mode then calls l_removezu, unless the
 * relay reported NIMRELAY_E_BUSY; l_extract exports a single component to a directory.
 */
#include "filters.h"
#include "ids.h"
#include "module.h"

#include <cstdlib>

namespace update {

namespace {

using Operation = NIMRELAY_Status (*)(NIMRELAY_Context*, const NIMRELAY_Product*, long, const NIMRELAY_Source*, long,
                                      NIMRELAY_Information**);

// Stack slot of the optional names list; l_function pads or truncates the stack to exactly this
// many slots, so positions 1 to 5 are fixed for every call.
constexpr int kNamesIndex = 5;

// Everything an operation builds from its arguments; plain data, so that it
// can be freed after a Lua error in a protected step.
struct Request {
    NIMRELAY_Context* context;
    NIMRELAY_Product* products;
    int productCount;
    NIMRELAY_Source* sources;
    int sourceCount;
    NIMRELAY_Product* names;
    int nameCount;
    // Removal mode that ContextOptions fills from the options table; it starts as kRemovalPlain
    // and only a value above zero triggers the clean-up.
    int mode;
    // Set only for kNamedDownload; for every other kind argument 5 is never read.
    bool withNames;
};

enum Kind { kListing, kDownload, kNamedDownload };

// Frees all four parts whatever stage reading reached, so after an early failure it runs with the
// nulls and zero counts the Request was built with.
void _release(Request& request)
{
    DestroySources(request.sources, request.sourceCount);
    DestroyProducts(request.products, request.productCount);
    DestroyProducts(request.names, request.nameCount);
    DestroyContext(request.context);
}

// Runs protected with copies of the operation's five arguments and the request
// as argument 6; returns the text of a malformed argument, or nothing.
int l_read_arguments(lua_State* L)
{
    // Argument 6 is the light userdata pushed by l_function; it points at a Request on that C
    // frame, so it is only used within this protected call.
    auto* request = static_cast<Request*>(lua_touserdata(L, 6));
    const char* error = LuaToProducts(L, 2, request->products, request->productCount);
    if (!error)
        error = LuaToSources(L, 3, request->sources, request->sourceCount);
    if (!error)
        error = ContextOptions(L, request->context, request->mode);
    // The names list is optional even for a named download: nil at slot 5 leaves names null and
    // nameCount zero.
    if (!error && request->withNames && !lua_isnoneornil(L, kNamesIndex))
        error = LuaToProducts(L, kNamesIndex, request->names, request->nameCount);
    if (!error)
        return 0;
    // The error text becomes the single result; l_function treats any non-nil result as a
    // malformed argument.
    lua_pushstring(L, error);
    return 1;
}

// With the result table and an entity table on top: stores the entity table
// in the result also under its friendly name, when it has one.
void _add_friendly(lua_State* L, const NIMRELAY_EntityItem& entity)
{
    // When the value on top is not a table, no friendly-name key is added.
    if (!lua_istable(L, -1))
        return;
    if (const char* friendly = EntityFriendlyName(entity)) {
        lua_pushstring(L, friendly);
        // The stack is now result, entity, name, entity copy, so index -4 is the result table.
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
}

// Runs protected with the information as light userdata at index 1 and builds one array of each
// product followed by its components. Example: two products with 2 and 0 components preallocate 3
// + 1 = 4 slots, filled as product 1, component, component, product 2.
int l_information_to_lua(lua_State* L)
{
    auto* information = static_cast<const NIMRELAY_Information*>(lua_touserdata(L, 1));
    long size = 0;
    for (long p = 0; p < information->productCount; ++p)
        size += information->products[p].componentCount + 1;
    const int keys = PushEntityKeys(L);
    lua_createtable(L, static_cast<int>(size), 0);
    lua_Integer position = 0;
    for (long p = 0; p < information->productCount; ++p) {
        const NIMRELAY_Product& product = information->products[p];
        ProductToLua(L, product.entity, keys);
        _add_friendly(L, product.entity);
        // After _add_friendly the stack is back to result then entity, so the entity goes to the
        // next array position.
        lua_rawseti(L, -2, static_cast<int>(++position));
        for (long c = 0; c < product.componentCount; ++c) {
            ComponentToLua(L, product.components[c], keys);
            _add_friendly(L, product.components[c]);
            lua_rawseti(L, -2, static_cast<int>(++position));
        }
    }
    return 1;
}

// With a filter, a filtered download; else the operation itself.
NIMRELAY_Status _run(Operation operation, ComponentFilter filter, Request& request, NIMRELAY_Information*& information)
{
    // Listing and whole downloads pass an operation and no filter, while filtered downloads pass a
    // null operation, so the filter alone picks the path.
    if (!filter)
        return operation(request.context, request.products, request.productCount, request.sources, request.sourceCount,
                         &information);
    return filterAndDownload(filter, request.context, request.products, request.productCount, request.sources,
                             request.sourceCount, information, request.names, request.nameCount);
}

void _remove_after_download(lua_State* L, int mode)
{
    // Calls l_removezu(repository), or l_removezu(repository, options.removezu) for
    // kRemovalFiltered; a failed call's error is popped, so the clean-up never changes the
    // operation's results.
    lua_pushcfunction(L, l_removezu);
    lua_pushvalue(L, 1);
    int arguments = 1;
    if (mode == kRemovalFiltered) {
        lua_getfield(L, kOptionsIndex, "removezu");
        ++arguments;
    }
    if (lua_pcall(L, arguments, 0, 0) != LUA_OK)
        lua_pop(L, 1);
}

int l_function(lua_State* L, Operation operation, ComponentFilter filter, Kind kind)
{
    // Fixes the stack at repository, products, sources, options, names so later pushes sit above
    // them and the numbered indices stay valid.
    lua_settop(L, kNamesIndex);
    Request request{nullptr, nullptr, 0, nullptr, 0, nullptr, 0, kRemovalPlain, kind == kNamedDownload};
    // A nonzero count means CreateContext already pushed nil, status and text; those results are
    // returned unchanged.
    if (int pushed = CreateContext(L, request.context))
        return pushed;

    lua_pushcfunction(L, l_read_arguments);
    for (int i = 1; i <= kNamesIndex; ++i)
        lua_pushvalue(L, i);
    lua_pushlightuserdata(L, &request);
    // Five argument copies plus the Request pointer; one result, nil when every argument was read.
    int rc = lua_pcall(L, kNamesIndex + 1, 1, 0);
    // Both a raised error and a returned error text free whatever was partly built before the
    // error is raised again.
    if (rc != LUA_OK || !lua_isnil(L, -1)) {
        _release(request);
        if (rc != LUA_OK)
            return lua_error(L);
        // The text goes through %s so that percent signs inside it are not taken as format
        // directives.
        return luaL_error(L, "%s", lua_tostring(L, -1));
    }
    lua_pop(L, 1);

    NIMRELAY_Information* information = nullptr;
    NIMRELAY_Status status = _run(operation, filter, request, information);
    // Only a positive status with information gives a table; otherwise the result is nil, and the
    // possibly null information is still handed to NIMRELAY_DestroyData.
    if (status > 0 && information) {
        lua_pushcfunction(L, l_information_to_lua);
        lua_pushlightuserdata(L, information);
        // The tables built are all kept: a collection cycle in between would
        // only walk them again and again.
        const bool collecting = lua_gc(L, LUA_GCISRUNNING, 0) != 0;
        lua_gc(L, LUA_GCSTOP, 0);
        rc = lua_pcall(L, 1, 1, 0);
        // The collector's earlier state is restored, so a caller that had stopped it keeps it
        // stopped.
        if (collecting)
            lua_gc(L, LUA_GCRESTART, 0);
        // Freed before rc is checked so that both outcomes release it.
        NIMRELAY_DestroyData(information);
        if (rc != LUA_OK) {
            _release(request);
            return lua_error(L);
        }
    } else {
        NIMRELAY_DestroyData(information);
        lua_pushnil(L);
    }
    lua_pushstatus(L, status);
    _release(request);

    // A download that never got the repository's lock must touch nothing.
    if (kind == kDownload && request.mode > 0 && status != NIMRELAY_E_BUSY)
        _remove_after_download(L, request.mode);
    // The clean-up call leaves the stack as it found it, so the top three values are still table
    // or nil, status and text.
    return 3;
}

}  // namespace

int l_list(lua_State* L)
{
    // Listing has kind kListing and so never triggers the clean-up.
    return l_function(L, NIMRELAY_GetInformation, nullptr, kListing);
}
int l_everything(lua_State* L)
{
    return l_function(L, NIMRELAY_Duplicate, nullptr, kDownload);
}
int l_patterns(lua_State* L)
{
    // Filtered downloads go through filterAndDownload; the null operation is never called.
    return l_function(L, nullptr, onlyPatterns, kDownload);
}
int l_patternsExceptVexo(lua_State* L)
{
    return l_function(L, nullptr, onlyPatternsNoVexo, kDownload);
}
// Named components are what the caller asked for: no clean-up follows them.
int l_components(lua_State* L)
{
    return l_function(L, nullptr, onlyNamedComponents, kNamedDownload);
}

// Arguments are repository, component (or a table holding it under extract), and destination; the
// results are those of dostatus.
int l_extract(lua_State* L)
{
    bool hasNul = false;
    const char* destination = tostringChecked(L, 3, hasNul);
    if (!destination)
        return luaL_argerror(L, 3, "expected destination directory");
    if (hasNul)
        return luaL_argerror(L, 3, "destination directory holds a NUL byte");
    // A table at slot 2 is replaced by its extract field, so it is accepted as well as the
    // component value itself.
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "extract");
        lua_replace(L, 2);
    }
    NIMRELAY_EntityItem component;
    if (const char* error = StringToComponent(L, 2, component))
        return luaL_argerror(L, 2, error);
    NIMRELAY_Context* context = nullptr;
    // Destination and component are checked before the context exists, so a bad argument needs no
    // context teardown.
    if (int pushed = CreateContext(L, context))
        return pushed;
    wchar_t* wide = AtoW(destination);
    NIMRELAY_Status status = NIMRELAY_ExportComponent(context, &component, wide);
    std::free(wide);
    DestroyContext(context);
    return dostatus(L, status);
}

}  // namespace update
