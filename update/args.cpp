/*
 * Turns Lua arguments into the NIMRELAY library's C records (products, sources with their proxies,
 * context options) and carries the library's events back into Lua handlers. The converters return
 * null on success and an error text otherwise, and that text may live on the Lua stack.
 * LuaToProducts frees its array on failure, while LuaToSources leaves the partly filled array and
 * its count for DestroySources. ContextOptions subscribes Callback for every event named in the
 * options table. Each event then reaches Callback with the lua_State, and Callback looks the
 * handler up by name in the table at kOptionsIndex.
 */
#include "module.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace update {

// The name at position i is the option key that subscribes to event type i, and also the key under
// which that type's handler is looked up.
const char* const events[NIMRELAY_EVENT_COUNT] = {"download",     "progress",      "removebegin",
                                                  "removefailed", "downloadbegin", "downloadend"};

const char* eventName(int type)
{
    // Types outside the table map to "unknown", which _apply_option accepts as a key, so a handler
    // stored there receives them.
    return type >= 0 && type < NIMRELAY_EVENT_COUNT ? events[type] : "unknown";
}

// Each row gives the option key, the kind of Lua value it takes and the library's option id.
const RelayOption relayOptions[] = {
    {"maxbandwidth", kInteger, NIMRELAY_OPTION_MAX_BANDWIDTH},
    {"buildpatch", kBoolean, NIMRELAY_OPTION_BUILD_PATCH},
    {"maxmerge", kInteger, NIMRELAY_OPTION_MAX_MERGE},
    {"diffcount", kInteger, NIMRELAY_OPTION_DIFF_COUNT},
    {"keepcount", kInteger, NIMRELAY_OPTION_KEEP_COUNT},
    {"httpslevel", kInteger, NIMRELAY_OPTION_HTTPS_LEVEL},
    {"enable_check_file_type_blacklist", kBoolean, NIMRELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST},
    {"file_type_blacklist", kString, NIMRELAY_OPTION_FILE_TYPE_BLACKLIST},
    {"fullverify", kBoolean, NIMRELAY_OPTION_FULL_VERIFY},
};
const size_t relayOptionCount = sizeof relayOptions / sizeof relayOptions[0];

namespace {

// The field's text widened into wide (null without a string form); an error
// text when it holds a NUL byte.
const char* _field_as_wide(lua_State* L, int table, const char* key, const char* what, wchar_t*& wide)
{
    // The field is popped before any error is pushed, so a failure leaves exactly one new value,
    // the message.
    lua_getfield(L, table, key);
    bool hasNul = false;
    const char* text = tostringChecked(L, -1, hasNul);
    if (hasNul) {
        lua_pop(L, 1);
        return lua_pushfstring(L, "%s holds a NUL byte", what);
    }
    wide = AtoW(text);
    lua_pop(L, 1);
    return nullptr;
}

// lua_tonumberx also takes numeric strings, and fractions are cut off: "8080" and 8080.9 both give
// 8080, while 0 and 70000 give 0.
uint16_t _port_of(lua_State* L, int proxy)
{
    lua_getfield(L, proxy, "port");
    int isNumber = 0;
    lua_Number port = lua_tonumberx(L, -1, &isNumber);
    lua_pop(L, 1);
    // A port that does not fit is 0, which the relay refuses, rather than
    // the other port its low 16 bits would name.
    if (!isNumber || !std::isfinite(port))
        return 0;
    double whole = std::trunc(port);
    return whole >= 1 && whole <= 65535 ? static_cast<uint16_t>(whole) : 0;
}

const char* _read_proxy(lua_State* L, int proxy, NIMRELAY_Proxy& record)
{
    lua_getfield(L, proxy, "type");
    int isNumber = 0;
    lua_Number type = lua_tonumberx(L, -1, &isNumber);
    lua_pop(L, 1);
    // Only a number other than zero selects SOCKS5. A missing or non-numeric type selects HTTP.
    record.type = isNumber && type != 0 ? NIMRELAY_PROXY_SOCKS5 : NIMRELAY_PROXY_HTTP;
    record.port = _port_of(L, proxy);
    // The reads stop at the first error. Fields read before it keep their allocations in `record`,
    // which DestroySources frees.
    const char* error = _field_as_wide(L, proxy, "host", "proxy host", record.host);
    if (!error)
        error = _field_as_wide(L, proxy, "user", "proxy user", record.user);
    if (!error)
        error = _field_as_wide(L, proxy, "password", "proxy password", record.password);
    return error;
}

NIMRELAY_Source* _allocate_sources(size_t count)
{
    // One zeroed block holds `count` sources followed by `count` proxies, so every url and proxy
    // pointer starts null. _proxies_of finds the proxies just past the sources, and one free
    // releases both.
    return static_cast<NIMRELAY_Source*>(std::calloc(count, sizeof(NIMRELAY_Source) + sizeof(NIMRELAY_Proxy)));
}

NIMRELAY_Proxy* _proxies_of(NIMRELAY_Source* sources, int count)
{
    return reinterpret_cast<NIMRELAY_Proxy*>(sources + count);
}

wchar_t* _decode_locale_text(const char* text)
{
    // A null destination only measures the text. A sequence the current locale cannot decode
    // yields -1, which becomes an empty wide string: "abc" measures 3 and gets 4 zeroed wide
    // characters.
    size_t length = std::mbstowcs(nullptr, text, 0);
    if (length == static_cast<size_t>(-1))
        length = 0;
    auto* wide = static_cast<wchar_t*>(std::calloc(length + 1, sizeof(wchar_t)));
    if (wide && length > 0)
        std::mbstowcs(wide, text, length + 1);
    return wide;
}

// Value at valueIndex, option name in hand; null when applied.
const char* _apply_option(lua_State* L, NIMRELAY_Context* context, const char* name, int valueIndex, int& mode)
{
    // Names are looked up in this order: event names, relay options, then zu, removezu and
    // unknown.
    for (int type = 0; type < NIMRELAY_EVENT_COUNT; ++type) {
        if (std::strcmp(name, events[type]) != 0)
            continue;
        if (!lua_isfunction(L, valueIndex))
            return lua_pushfstring(L, "%s must be a function", name);
        // Only the subscription is made. The handler itself is found by name in the options table
        // each time an event arrives.
        NIMRELAY_SubscribeEvent(context, type, Callback, L);
        return nullptr;
    }
    for (const RelayOption& option : relayOptions) {
        if (std::strcmp(name, option.name) != 0)
            continue;
        switch (option.kind) {
        case kInteger: {
            int isInteger = 0;
            // Integral floats and numeric strings are accepted, so 3.0 is taken and 3.5 is
            // refused.
            lua_Integer value = lua_tointegerx(L, valueIndex, &isInteger);
            if (!isInteger)
                return lua_pushfstring(L, "%s must be a integer", name);
            NIMRELAY_SetOption(context, option.id, static_cast<long>(value));
            return nullptr;
        }
        case kBoolean:
            // Only real booleans count, so the numbers 0 and 1 are refused.
            if (!lua_isboolean(L, valueIndex))
                return lua_pushfstring(L, "%s must be a boolean", name);
            NIMRELAY_SetOption(context, option.id, lua_toboolean(L, valueIndex) ? 1 : 0);
            return nullptr;
        case kString: {
            if (!lua_isstring(L, valueIndex))
                return lua_pushfstring(L, "%s must be a string", name);
            // The conversion works on a copy, so the slot at valueIndex keeps its original value.
            lua_pushvalue(L, valueIndex);
            bool hasNul = false;
            const char* text = tostringChecked(L, -1, hasNul);
            if (hasNul)
                return lua_pushfstring(L, "%s holds a NUL byte", name);
            // This text is decoded through the current locale, unlike source and proxy fields,
            // which go through AtoW.
            wchar_t* wide = _decode_locale_text(text);
            lua_pop(L, 1);
            // A null result, possible only when calloc fails, leaves the option unset without
            // reporting an error.
            if (wide)
                NIMRELAY_SetStringOption(context, option.id, wide);
            std::free(wide);
            return nullptr;
        }
        }
    }
    if (std::strcmp(name, "zu") == 0) {
        if (!lua_isboolean(L, valueIndex))
            return "zu must be boolean";
        // true sets kRemovalOff, and false takes the absolute value of the current mode. removezu
        // reads `mode` as zu left it, so the outcome depends on whether lua_next reached zu first.
        mode = lua_toboolean(L, valueIndex) ? kRemovalOff : std::abs(mode);
        return nullptr;
    }
    if (std::strcmp(name, "removezu") == 0) {
        if (!lua_isfunction(L, valueIndex))
            return "removezu must be a function";
        mode = mode == kRemovalOff ? kRemovalFilterOff : kRemovalFiltered;
        return nullptr;
    }
    // "unknown" is accepted so a handler for out-of-range event types can sit in the table. No
    // subscription is made for it.
    if (std::strcmp(name, "unknown") == 0)
        return lua_isfunction(L, valueIndex) ? nullptr : "unknown must be a function";
    return lua_pushfstring(L, "%s is not a valid option", name);
}

// Callback passes this to l_deliver_event as light userdata, and the handler's answer comes back
// in `answer`, which starts at 1.
struct EventCall {
    int type;
    const NIMRELAY_EventMessage* message;
    int answer;
};

// Runs protected: argument 1 the text. Hands it to qxa.log("error", text)
// when the application API is there (the agent preloads it), and returns
// whether it did.
int l_log_to_app(lua_State* L)
{
    // The registry's _LOADED table holds the modules already required. require runs only when a
    // preload loader for qxa exists. Errors from require or from log escape this function, but it
    // runs under lua_pcall, where they become a failed call.
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, "qxa");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_getglobal(L, "package");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "preload");
            if (lua_istable(L, -1))
                lua_getfield(L, -1, "qxa");
        }
        if (!lua_isfunction(L, -1)) {
            lua_pushboolean(L, 0);
            return 1;
        }
        lua_getglobal(L, "require");
        lua_pushliteral(L, "qxa");
        lua_call(L, 1, 1);
    }
    if (lua_istable(L, -1))
        lua_getfield(L, -1, "log");
    if (!lua_isfunction(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushliteral(L, "error");
    lua_pushvalue(L, 1);
    lua_call(L, 2, 0);
    lua_pushboolean(L, 1);
    return 1;
}

// An error raised by the handler of `event` (on top of the stack) is
// written to the agent's log, or to standard error where there is none:
// otherwise a broken handler goes unnoticed, since the download goes on.
void _report_handler_error(lua_State* L, const char* event)
{
    // lua_isstring is also true for numbers, which are shown as text. Any other value is described
    // by its type name.
    const char* message = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
    if (message)
        lua_pushfstring(L, "update: the %s event handler failed: %s", event, message);
    else
        lua_pushfstring(L, "update: the %s event handler failed (error object is a %s value)", event,
                        luaL_typename(L, -1));
    int text = lua_gettop(L);
    lua_pushcfunction(L, l_log_to_app);
    lua_pushvalue(L, text);
    // When the call fails, or returns false because the application API is absent, the message
    // goes to standard error instead.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK || !lua_toboolean(L, -1)) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, text));
        std::fflush(stderr);
    }
    // Both the message and the function's result are dropped, and the handler's error object is
    // left on top, where l_deliver_event reads it as the answer.
    lua_settop(L, text - 1);
}

// Runs protected: argument 1 the options table, 2 the event.
int l_deliver_event(lua_State* L)
{
    // Without a function under the event's name, `answer` keeps the 1 that Callback set.
    auto* call = static_cast<EventCall*>(lua_touserdata(L, 2));
    const char* name = eventName(call->type);
    lua_getfield(L, 1, name);
    if (!lua_isfunction(L, -1))
        return 0;
    // The event table holds `type` and, when the library sends a message, `total`, `finished` and
    // `information`, the last only when it is present.
    lua_createtable(L, 0, 4);
    lua_pushstring(L, name);
    lua_setfield(L, -2, "type");
    if (const NIMRELAY_EventMessage* message = call->message) {
        lua_pushnumber(L, static_cast<lua_Number>(message->total));
        lua_setfield(L, -2, "total");
        lua_pushnumber(L, static_cast<lua_Number>(message->finished));
        lua_setfield(L, -2, "finished");
        if (message->information) {
            pushstringWtoA(L, message->information);
            lua_setfield(L, -2, "information");
        }
    }
    // One argument and one result, so exactly one value is on top afterwards: the handler's
    // return, or its error object.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK)
        _report_handler_error(L, name);
    // An error's message counts as a true answer.
    call->answer = lua_toboolean(L, -1) ? 0 : 1;
    return 0;
}

}  // namespace

const char* LuaToProducts(lua_State* L, int index, NIMRELAY_Product*& products, int& count)
{
    products = nullptr;
    count = 0;
    if (lua_istable(L, index)) {
        // lua_rawlen ignores a __len metamethod, while LuaToSources uses lua_len, which calls one.
        size_t n = lua_rawlen(L, index);
        // An empty table is a success with no products and a count of 0.
        if (n == 0)
            return nullptr;
        // `count` is an int, so a longer table is refused before anything is allocated.
        if (n > INT_MAX || !(products = static_cast<NIMRELAY_Product*>(std::calloc(n, sizeof(NIMRELAY_Product)))))
            return "can't allocate product";
        count = static_cast<int>(n);
        for (int i = 0; i < count; ++i) {
            lua_rawgeti(L, index, i + 1);
            const char* error = StringToProduct(L, -1, products[i]);
            lua_pop(L, 1);
            if (error) {
                DestroyProducts(products, count);
                return error;
            }
        }
        return nullptr;
    }
    // lua_isstring is also true for numbers, so a number is taken as a single product's text.
    if (lua_isstring(L, index)) {
        if (!(products = static_cast<NIMRELAY_Product*>(std::calloc(1, sizeof(NIMRELAY_Product)))))
            return "can't allocate product";
        count = 1;
        lua_pushvalue(L, index);
        const char* error = StringToProduct(L, -1, products[0]);
        lua_pop(L, 1);
        if (error)
            DestroyProducts(products, count);
        return error;
    }
    return "expected products";
}

const char* LuaToSources(lua_State* L, int index, NIMRELAY_Source*& sources, int& count)
{
    sources = nullptr;
    count = 0;
    if (lua_isnoneornil(L, index))
        return nullptr;
    // A single string gives one source without a proxy.
    if (lua_isstring(L, index)) {
        if (!(sources = _allocate_sources(1)))
            return "can't allocate source";
        count = 1;
        lua_pushvalue(L, index);
        bool hasNul = false;
        const char* url = tostringChecked(L, -1, hasNul);
        if (hasNul)
            return "source url holds a NUL byte";
        // An error here leaves `sources` allocated with `count` set, for DestroySources to free.
        sources[0].url = AtoW(url);
        lua_pop(L, 1);
        return nullptr;
    }
    if (!lua_istable(L, index))
        return "expected sources";
    // lua_len may call __len. A length that is not an integer reads as 0 and is treated as no
    // sources.
    lua_len(L, index);
    lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    if (n <= 0)
        return nullptr;
    if (n > INT_MAX || !(sources = _allocate_sources(static_cast<size_t>(n))))
        return "can't allocate source";
    count = static_cast<int>(n);
    NIMRELAY_Proxy* proxies = _proxies_of(sources, count);
    for (int i = 0; i < count; ++i) {
        int top = lua_gettop(L);
        lua_rawgeti(L, index, i + 1);
        int element = lua_gettop(L);
        const char* error = nullptr;
        // Elements that are not tables are left with a null url and no proxy, which is not an
        // error. A proxy field that is not a table is ignored.
        if (lua_istable(L, element)) {
            error = _field_as_wide(L, element, "url", "source url", sources[i].url);
            lua_getfield(L, element, "proxy");
            if (!error && lua_istable(L, -1)) {
                // The proxy is linked before it is read, so DestroySources can reach a host or
                // user read before a later field failed.
                sources[i].proxy = &proxies[i];
                error = _read_proxy(L, lua_gettop(L), proxies[i]);
            }
        }
        // The error text may belong to a value at or above top + 1, such as the element, its proxy
        // or a pushed message, so it is copied before those slots are dropped.
        if (error) {
            // The text lives on the stack: kept as the one value above top.
            lua_pushstring(L, error);
            lua_replace(L, top + 1);
            lua_settop(L, top + 1);
            return lua_tostring(L, top + 1);
        }
        lua_settop(L, top);
    }
    return nullptr;
}

const char* ContextOptions(lua_State* L, NIMRELAY_Context* context, int& mode)
{
    if (lua_isnoneornil(L, kOptionsIndex))
        return nullptr;
    if (!lua_istable(L, kOptionsIndex))
        return "not a table of options";
    lua_pushnil(L);
    // lua_next leaves the key below the value on each round, and the key must still be there for
    // the next round.
    while (lua_next(L, kOptionsIndex)) {
        int valueIndex = lua_gettop(L);
        // Numeric keys pass this test, so an entry like [1] reaches the lookup as "1" and is
        // refused as an unknown option.
        if (!lua_isstring(L, valueIndex - 1))
            return "options must be named";
        // The key is converted on a copy, because converting the key slot that lua_next reads
        // would break the traversal.
        lua_pushvalue(L, valueIndex - 1);
        bool hasNul = false;
        const char* name = tostringChecked(L, -1, hasNul);
        if (hasNul)
            return lua_pushfstring(L, "%s is not a valid option", name);
        if (const char* error = _apply_option(L, context, name, valueIndex, mode))
            return error;
        // Only the key is kept, so lua_next can continue from it.
        lua_settop(L, valueIndex - 1);
    }
    return nullptr;
}

void DestroyProducts(NIMRELAY_Product*& products, int& count)
{
    // The pointer and count are reset, so a second call only frees null.
    std::free(products);
    products = nullptr;
    count = 0;
}

void DestroySources(NIMRELAY_Source*& sources, int& count)
{
    // The block was zeroed, so pointers of entries never filled are null. The proxies live inside
    // the block and need no free of their own.
    if (sources) {
        for (int i = 0; i < count; ++i) {
            std::free(sources[i].url);
            if (NIMRELAY_Proxy* proxy = sources[i].proxy) {
                std::free(proxy->host);
                std::free(proxy->user);
                std::free(proxy->password);
            }
        }
    }
    std::free(sources);
    sources = nullptr;
    count = 0;
}

// l_deliver_event runs under lua_pcall and reads the options table at kOptionsIndex, so events
// must arrive while that table is still at that index of L. The status of lua_pcall is ignored, so
// a failure that happens before the answer is written returns 1.
int Callback(int type, const NIMRELAY_EventMessage* message, void* user)
{
    auto* L = static_cast<lua_State*>(user);
    int top = lua_gettop(L);
    EventCall call{type, message, 1};
    lua_pushcfunction(L, l_deliver_event);
    lua_pushvalue(L, kOptionsIndex);
    lua_pushlightuserdata(L, &call);
    lua_pcall(L, 2, 0, 0);
    // The stack is put back to its height on entry, so the Lua code running around the library
    // call never sees the values pushed here.
    lua_settop(L, top);
    return call.answer;
}

}  // namespace update
