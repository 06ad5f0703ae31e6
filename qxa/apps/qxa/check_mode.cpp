// The check mode: everything a start would read (command line, configuration,
// archive list, Lua modules, the application module) judged without running
// any of the application's code. Problems go to standard error and the log,
// the verdict to standard output.
#include "qxa.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <wx/log.h>

#include "search_path_rules.h"

namespace {

// sysexits' statuses for what the check found.
const int kDataStatus = 65;     // EX_DATAERR: code that does not compile
const int kNoInputStatus = 66;  // EX_NOINPUT: no application module
const int kConfigStatus = 78;   // EX_CONFIG: the configuration

// While the check runs, every warning and error logged (the archive list's,
// the loader's, the check's own) is also shown on standard error.
class CCheckLog : public wxLog {
public:
    CCheckLog() : m_next(wxLog::GetActiveTarget()) { wxLog::SetActiveTarget(this); }
    ~CCheckLog() override { wxLog::SetActiveTarget(m_next); }
    CCheckLog(const CCheckLog&) = delete;
    CCheckLog& operator=(const CCheckLog&) = delete;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        if (level <= wxLOG_Warning) {
            const wxScopedCharBuffer bytes = msg.utf8_str();
            fprintf(stderr, "%s: %s\n", level == wxLOG_Warning ? "warning" : "error", bytes.data());
            fflush(stderr);
        }
        if (m_next)
            m_next->LogRecord(level, msg, info);
    }

private:
    wxLog* m_next;
};

// Looks for the module named by argument 1 as require would, without
// running it: true and where it was found, or false and the places tried.
// An error of a searcher (a module that does not compile) is raised.
int l_find_module(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    luaL_checktype(L, -1, LUA_TTABLE);
    const int searchers = lua_gettop(L);
    lua_pushliteral(L, "");
    const int tried = lua_gettop(L);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, searchers, i);
        if (lua_isnil(L, -1))
            break;
        lua_pushstring(L, name);
        lua_call(L, 1, 2);
        if (lua_isfunction(L, -2)) {
            lua_pushboolean(L, 1);
            if (lua_type(L, -2) == LUA_TSTRING)
                lua_pushvalue(L, -2);
            else
                lua_pushliteral(L, "?");
            return 2;
        }
        lua_pop(L, 1);
        if (lua_isstring(L, -1)) {
            lua_pushvalue(L, tried);
            lua_insert(L, -2);
            lua_concat(L, 2);
            lua_replace(L, tried);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pushboolean(L, 0);
    lua_pushvalue(L, tried);
    return 2;
}

}  // namespace

int CAgentApp::CompileArchiveModules(size_t& archives, size_t& modules)
{
    lua_State* L = m_lua->L();
    std::vector<wxString> paths;
    Tokenize(paths, m_dom->GetWxString(QxaCore::DomKey::kLuaZipPath), L";");
    int failures = 0;
    auto fail = [&failures](const wxString& text) {
        wxLogError("%s", text);
        ++failures;
    };
    archives = 0;
    modules = 0;
    for (const wxString& path : paths) {
        const std::string archive = path.utf8_string();
        std::string error;
        const bool read = QxaCore::ReadArchiveEntries(
            archive, ".lua",
            [&](const std::string& entry, const std::string& data, const std::string& problem) {
                if (!problem.empty()) {
                    fail(wxString::FromUTF8(archive + "/" + entry + ": cannot be read: " + problem));
                    return;
                }
                // Named as the loader names it, so messages point where a run's would.
                const std::string chunk = "@" + archive + "/" + entry;
                if (luaL_loadbufferx(L, data.data(), data.size(), chunk.c_str(), nullptr) != LUA_OK)
                    fail(wxString::FromUTF8(lua_tostring(L, -1)));
                else
                    ++modules;
                lua_pop(L, 1);
            },
            error);
        if (read)
            ++archives;
        else
            fail(wxString::FromUTF8(archive + ": not a readable archive: " + error));
    }
    return failures;
}

int CAgentApp::FindAppModule(wxString& where)
{
    lua_State* L = m_lua->L();
    const std::string name = GetAppName().utf8_string();
    lua_pushcfunction(L, l_find_module);
    lua_pushlstring(L, name.data(), name.size());
    if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
        wxLogError("%s", wxString::FromUTF8(lua_tostring(L, -1)));
        lua_pop(L, 1);
        return kDataStatus;
    }
    const bool found = lua_toboolean(L, -2);
    const wxString text = wxString::FromUTF8(lua_tostring(L, -1));
    lua_pop(L, 2);
    if (found) {
        where = text;
        return 0;
    }
    const wxString report =
        NoteMissingCoreArchives("module '" + GetAppName() + "' not found:" + text, m_missingCoreArchives);
    wxLogError("%s", report);
    return kNoInputStatus;
}

int CAgentApp::RunCheck()
{
    int status = m_configErrors > 0 ? kConfigStatus : 0;
    size_t archives = 0;
    size_t modules = 0;
    int codeErrors = 0;
    int found = 0;
    wxString where;
    {
        CCheckLog shown;
        // As a start builds it, without installing the packages (which would
        // write beside the executable).
        ExpandZippath();
        if (CreateInterpreter() != 0)
            return kDataStatus;
        codeErrors = CompileArchiveModules(archives, modules);
        found = FindAppModule(where);
    }
    if (status == 0 && codeErrors > 0)
        status = kDataStatus;
    if (status == 0)
        status = found;

    wxString verdict = wxString::Format("%zu archives, %zu Lua modules compiled", archives, modules);
    if (status == 0) {
        verdict = "Check passed: " + verdict + "; application module '" + GetAppName() + "' found in " + where;
    } else {
        verdict = wxString::Format("Check failed (status %d): ", status) + verdict;
        if (m_configErrors > 0)
            verdict << wxString::Format("; %d configuration error%s", m_configErrors, m_configErrors == 1 ? "" : "s");
        if (codeErrors > 0)
            verdict << wxString::Format("; %d problem%s in Lua code", codeErrors, codeErrors == 1 ? "" : "s");
        if (found == kNoInputStatus)
            verdict << "; application module '" << GetAppName() << "' not found";
        else if (found != 0)
            verdict << "; application module '" << GetAppName() << "' does not load";
    }
    printf("%s\n", static_cast<const char*>(verdict.utf8_str()));
    fflush(stdout);
    if (status == 0)
        wxLogMessage("%s", verdict);
    else
        wxLogError("%s", verdict);
    return status;
}
