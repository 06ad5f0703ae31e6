/*
 * Creates the application's Lua interpreter and prepares it inside a protected call:
 * CreateInterpreter pushes l_setup_lua with the app as its upvalue, and that function runs
 * SetupLua. SetupLua sets the package paths from the domain variables, binds the CDom object as
 * both the globals "dom" and "dom0", registers the loader and the application API, and builds the
 * global "arg" from the command line. The Lua heap limit comes from the configuration.
 */
#include "qxa.h"
#include "app_api.h"
#include "app_rules.h"
#include "host_trace.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <slb/slb.h>

#include <wx/config.h>

namespace {

// The UTF-8 bytes of `text`, embedded zero bytes included.
std::string _utf8(const wxString& text)
{
    // The length is taken from the buffer, so embedded zero bytes are kept; a constructor that
    // reads up to the first zero would cut the text there.
    wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

const char* const _dom_class = "SLB.Dom";

SLB3::internal::WrappedClassInfo<QxaCore::CDom> _dom_class_info(_dom_class);

// An invariant of the binding: breaking it leaves the Lua state unusable.
void _binding_assert(bool condition, const char* text)
{
    if (!condition) {
        fprintf(stderr, "binding assertion failed: %s\n", text);
        abort();
    }
}

// Registers the class "SLB.Dom" into the metatable at `meta` (the top of the
// stack, just created by luaL_newmetatable).
void _register_dom_class(lua_State* L)
{
    int top0 = lua_gettop(L);
    SLB3::Namespace cls(L, _dom_class);
    // An absolute index stays valid while later pushes move the top of the stack.
    int meta = lua_absindex(L, top0);
    _binding_assert(lua_istable(L, meta), "lua_istable(L, meta_) && \"Invalid metatable\"");
    // Recorded after the namespace is made, so the check below shows whether the metatable setup
    // left the stack balanced.
    int top = lua_gettop(L);

    // Lookups on a CDom userdata fall through "__index" to the namespace table, where Register
    // puts the methods.
    cls.push(L);
    lua_setfield(L, meta, "__index");
    lua_pushstring(L, _dom_class);
    lua_setfield(L, meta, "__class");
    lua_pushcfunction(L, SLB3::internal::DestructorWrapper<QxaCore::CDom>);
    lua_setfield(L, meta, "__gc");

    // Gives the namespace table an empty metatable, then pops the table, so the stack is back at
    // `top`.
    cls.push(L);
    lua_newtable(L);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);

    SLB3::internal::OnClassDefinitionBegins(L, meta);
    SLB3::internal::RegisterInfoClass(L, meta, &_dom_class_info);
    _binding_assert(top == lua_gettop(L), "top == lua_gettop(L) && \"screwed stack at class creation\"");
    SLB3::Wrapper<QxaCore::CDom>::Register(cls);
    SLB3::internal::OnClassDefinitionEnds(L, meta);
}

}  // namespace

int CAgentApp::CreateInterpreter()
{
    // With the application name "qx_agent", the interpreter is named "qx_agent.lua".
    wxString name = wxString::Format("%s.lua", GetAppName());
    m_lua = new QxaCore::CLuaInterpreter(false, name.wc_str(), true);
    m_lua->SetMemoryLimit(ConfiguredLuaMemoryLimit());
    lua_State* L = m_lua->L();
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &CAgentApp::l_setup_lua, 1);
    // Runs the setup as a protected call, so a Lua error raised there comes back as a status and a
    // message on the stack instead of ending the program.
    int status = lua_pcall(L, 0, 0, 0);
    if (status != 0) {
        size_t len = 0;
        const char* text = lua_tolstring(L, -1, &len);
        wxString message = wxString::FromUTF8(text ? text : "", len);
        // Text that is not valid UTF-8 converts to an empty string; Latin-1 maps every byte, so
        // the message is not lost.
        if (message.empty() && len > 0)
            message = wxString(text, wxConvISO8859_1, len);
        ReportScriptError("Error setting up Lua:\n" + message);
    }
    return status;
}

size_t CAgentApp::ConfiguredLuaMemoryLimit()
{
    wxConfigBase* config = wxConfigBase::Get(false);
    wxString text;
    // Returns 0, meaning no cap, when there is no configuration object or the key is not set.
    if (!config || !config->Read(kLuaMemoryLimitKey, &text))
        return 0;
    uint64_t bytes = 0;
    if (!LuaMemoryLimitBytes(text, &bytes)) {
        wxLogWarning("Ignoring %s=%s: not a whole number of MiB from 0 to %llu; the Lua heap has no cap",
                     kLuaMemoryLimitKey, text, static_cast<unsigned long long>(kMaxLuaMemoryLimitMB));
        return 0;
    }
    if (bytes)
        QXA_TRACE("Lua heap capped at %s MiB", text);
    return static_cast<size_t>(bytes);
}

int CAgentApp::l_setup_lua(lua_State* L)
{
    auto* pThis = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
    wxASSERT_MSG(pThis && (L == pThis->m_lua->L()), "pThis && (L == pThis->L())");
    pThis->SetupLua();
    return 0;
}

int CAgentApp::SetupLua()
{
    lua_State* L = m_lua->L();
    luaL_checkversion(L);

    std::string bin = m_dom ? m_dom->Get(QxaCore::DomKey::kPathBin) : std::string();
    std::string path = m_dom ? m_dom->Get(QxaCore::DomKey::kLuaPath) : std::string();
    std::string cpath = m_dom ? m_dom->Get(QxaCore::DomKey::kLuaCPath) : std::string();
    m_lua->SetPackagePaths(bin.c_str(), path.c_str(), cpath.c_str());

    if (!m_dom) {
        lua_pushnil(L);
    } else {
        // luaL_newmetatable pushes the metatable either way; it returns nonzero only when it
        // created it, so the class is registered once per state.
        if (luaL_newmetatable(L, _dom_class))
            _register_dom_class(L);
        auto* record = static_cast<SLB3::ObjectRecord*>(lua_newuserdata(L, sizeof(SLB3::ObjectRecord)));
        record->header = SLB3::MakeHeader(SLB3::KindReference, 0);
        record->className = _dom_class;
        record->unpack = &SLB3::policy::Default::Implementation<QxaCore::CDom>::Unpack;
        record->conversions = SLB3::internal::GetParentsConversionArray(L, _dom_class);
        record->object = m_dom;
        // Moves the userdata below the metatable; lua_setmetatable then pops the metatable and
        // leaves the userdata on top.
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
    }
    // The copy lets both globals name the same value: "dom0" takes the copy, "dom" the original.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");

    m_dom->RegisterLoader(L);
    RegisterAppApi(L, &m_control);

    // The raw bytes of the command line when the entry point kept them (the
    // program), else the framework's copy (in-process tests).
    std::vector<std::string> words;
    if (s_rawArgv) {
        for (int i = 0; i < s_rawArgc; ++i)
            words.emplace_back(s_rawArgv[i]);
    } else {
        for (int i = 0; i < argc; ++i)
            words.push_back(_utf8(argv[i]));
    }
    int count = static_cast<int>(words.size());
    int k = count;
    // `k` is the index of the first "--", or `count` when there is none.
    for (int i = 0; i < count; ++i) {
        if (words[i] == "--") {
            k = i;
            break;
        }
    }
    luaL_checkstack(L, count, "too many arguments to script");
    lua_createtable(L, count, 0);
    std::string appName = _utf8(GetAppName());
    // Words get the index i - k and the "--" itself is replaced by the application name at 0; for
    // "qxa -a x -- p1", arg[-3] to arg[-1] are "qxa", "-a" and "x", arg[0] is the name, and arg[1]
    // is "p1".
    for (int i = 0; i < count; ++i) {
        if (i == k)
            lua_pushlstring(L, appName.data(), appName.size());
        else
            lua_pushlstring(L, words[i].data(), words[i].size());
        lua_rawseti(L, -2, i - k);
    }
    // Without "--", every word has a negative index, so for "qxa -b", arg[-2] is "qxa" and arg[-1]
    // is "-b"; the name is then put at 0.
    if (k == count) {
        lua_pushlstring(L, appName.data(), appName.size());
        lua_rawseti(L, -2, 0);
    }
    lua_setglobal(L, "arg");
    return 0;
}
