/*
 * Runs Lua chunks read from wx input streams, in a state whose allocations pass through a counting
 * LuaMemory that may be capped. The constructor builds the state, replaces print with a closure
 * that writes to the stream given to the current RunScript call (stdout when none), and saves the
 * default package paths so SetPackagePaths can put its own directories in front of them. RunScript
 * loads the chunk, places a traceback handler under it and its arguments, and calls it protected.
 * Fail turns any error into m_errorInfo and clears the stack back to where the arguments began;
 * memory errors first free memory before any text is built.
 */
#include "qxa_core/qxa_core.h"

#include <cstdio>
#include <new>

#include <lua.hpp>

#include "internal.h"
#include "lua_heap.h"
#include "lua_memory.h"

namespace QxaCore {

// Gives l_print, a free function, a way to read the interpreter's m_out.
struct InterpreterAccess {
    static wxOutputStream* Output(const CLuaInterpreter* lua) { return lua->m_out; }
};

namespace {

void _write_output(wxOutputStream* out, const char* data, size_t size)
{
    if (out) {
        out->Write(data, size);
    } else {
        std::fwrite(data, 1, size, stdout);
        std::fflush(stdout);
    }
}

// print() that writes to the interpreter's current output stream.
int l_print(lua_State* L)
{
    // The interpreter was bound as the closure's only upvalue when the constructor installed
    // print.
    auto* lua = static_cast<CLuaInterpreter*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = lua_gettop(L);
    // Each argument can need a tab and its converted text on the stack at once, plus tostring and
    // the newline: for 3 arguments, 8 slots.
    luaL_checkstack(L, 2 * n + 2, "too many arguments to print");
    lua_getglobal(L, "tostring");
    int pieces = 0;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) {
            lua_pushliteral(L, "\t");
            ++pieces;
        }
        // tostring sits just above the arguments, at index n + 1.
        lua_pushvalue(L, n + 1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1))
            return luaL_error(L, "'tostring' must return a string to 'print'");
        ++pieces;
    }
    lua_pushliteral(L, "\n");
    // Joins the tabs, texts and newline into one string, so each print is a single write; with 2
    // arguments that is text, tab, text and newline, 4 values.
    lua_concat(L, pieces + 1);
    size_t size = 0;
    const char* line = lua_tolstring(L, -1, &size);
    _write_output(InterpreterAccess::Output(lua), line, size);
    return 0;
}

// Error texts longer than this are cut: a text of many megabytes only costs
// memory on the way out, several copies of it, and nobody reads it whole.
const size_t kMaxErrorText = 64 * 1024;

// The length of a cut of `text` to at most `limit` bytes that does not split
// a UTF-8 sequence.
size_t _cut_length(const char* text, size_t size, size_t limit)
{
    if (size <= limit)
        return size;
    size_t cut = limit;
    // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut
    // falls just before the lead byte of the sequence it would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Message handler: the error text followed by the stack traceback.
int l_traceback(lua_State* L)
{
    size_t size = 0;
    const char* msg = lua_tolstring(L, 1, &size);
    if (msg && size > kMaxErrorText) {
        lua_pushlstring(L, msg, _cut_length(msg, size, kMaxErrorText));
        lua_pushliteral(L, " ... (error text cut)");
        lua_concat(L, 2);
        msg = lua_tostring(L, -1);
    }
    // A non-string error uses its __tostring result if that gives a string; otherwise only its
    // type is named.
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            msg = lua_tostring(L, -1);
        else
            msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    // Level 1 starts the trace at the function that raised the error, not at this handler.
    luaL_traceback(L, L, msg, 1);
    return 1;
}

struct StreamReader {
    wxInputStream* in;
    char buffer[8192];
    bool failed = false;
};

const char* _read_stream(lua_State*, void* data, size_t* size)
{
    auto* r = static_cast<StreamReader*>(data);
    *size = 0;
    // failed is sticky: after one read error, every later call ends the chunk.
    if (r->failed || r->in->Eof())
        return nullptr;
    r->in->Read(r->buffer, sizeof r->buffer);
    *size = r->in->LastRead();
    wxStreamError err = r->in->GetLastError();
    // The bytes of a failed read are discarded and the chunk ends; RunScript then reports the
    // failure even if the truncated chunk still compiles.
    if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) {
        r->failed = true;
        *size = 0;
    }
    // A null return tells lua_load the chunk has ended.
    return *size ? r->buffer : nullptr;
}

std::string _field_text(lua_State* L, const char* table, const char* field)
{
    std::string text;
    lua_getglobal(L, table);
    // Empty when the global or the field is missing, as in a state without the package library.
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, field);
        if (const char* s = lua_tostring(L, -1))
            text = s;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return text;
}

wxString _error_text(lua_State* L, const char* fallback)
{
    size_t size = 0;
    const char* msg = lua_tolstring(L, -1, &size);
    // A non-string error object gets the caller's fallback text.
    if (!msg)
        return fallback;
    // Room for the traceback after a message the handler already cut.
    return detail::FromUtf8(std::string(msg, _cut_length(msg, size, 2 * kMaxErrorText)));
}

std::string _join_path(std::initializer_list<std::string> parts)
{
    std::string joined;
    for (const std::string& part : parts) {
        // An empty part adds no separator.
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += ';';
        joined += part;
    }
    return joined;
}

#if defined(__SANITIZE_ADDRESS__)
#define QXA_LUA_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXA_LUA_PLAIN_MALLOC 1
#endif
#endif

// A state whose memory comes from `memory` (made here): the slab heap, or
// under AddressSanitizer malloc, so that every Lua object keeps its own guard
// zones.
lua_State* _new_state(detail::LuaMemory*& memory)
{
    // Called for errors outside any protected call; it only reports the message, and Lua aborts
    // the process once it returns.
    auto panic = [](lua_State* state) {
        const char* msg = lua_tostring(state, -1);
        std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : "?");
        return 0;
    };
    memory = new (std::nothrow) detail::LuaMemory;
    if (!memory)
        return nullptr;
#ifndef QXA_LUA_PLAIN_MALLOC
    memory->heap = new (std::nothrow) detail::LuaHeap;
    if (!memory->heap) {
        delete memory;
        memory = nullptr;
        return nullptr;
    }
#endif
    // LuaMemory::Allocate receives `memory` as its user data, so the state's allocations are
    // counted from the first one.
    lua_State* L = lua_newstate(detail::LuaMemory::Allocate, memory);
    if (!L) {
        delete memory;
        memory = nullptr;
        return nullptr;
    }
    // Set only now: allocations made during lua_newstate have no state whose stack could be read.
    memory->L = L;
    lua_atpanic(L, panic);
    return L;
}

}  // namespace

CLuaInterpreter::CLuaInterpreter(bool shared, const wxString& name, bool openLibs) : m_name(name), m_shared(shared)
{
    m_L = _new_state(m_memory);
    if (!m_L) {
        wxLogError("Cannot create the Lua state for %s", name);
        return;
    }
    if (openLibs)
        luaL_openlibs(m_L);
    // print is replaced after the libraries are opened, so the base library's own print cannot
    // overwrite it.
    lua_pushlightuserdata(m_L, this);
    lua_pushcclosure(m_L, l_print, 1);
    lua_setglobal(m_L, "print");
    // Saved before any change, so each SetPackagePaths call builds on the defaults, never on an
    // earlier result.
    m_defaultPath = _field_text(m_L, "package", "path");
    m_defaultCPath = _field_text(m_L, "package", "cpath");
}

CLuaInterpreter::~CLuaInterpreter()
{
    if (m_L)
        lua_close(m_L);
    delete m_memory;
}

void CLuaInterpreter::SetMemoryLimit(size_t bytes)
{
    if (m_memory)
        m_memory->limit = bytes;
}

size_t CLuaInterpreter::GetMemoryLimit() const
{
    return m_memory ? m_memory->limit : 0;
}

size_t CLuaInterpreter::GetMemoryInUse() const
{
    return m_memory ? m_memory->used : 0;
}

void CLuaInterpreter::SetPackagePaths(const char* bin, const char* path, const char* cpath)
{
    if (!m_L)
        return;
    std::string b = bin ? bin : "";
    // Order is the caller's path, then the directories under bin, then the defaults: bin "/opt/x"
    // with no path gives "/opt/x/lua/?.lua;/opt/x/lua/?/init.lua", then ';' and the default path.
    std::string p =
        _join_path({path ? path : "", b.empty() ? "" : b + "/lua/?.lua;" + b + "/lua/?/init.lua", m_defaultPath});
    std::string c =
        _join_path({cpath ? cpath : "", b.empty() ? "" : b + "/lib/?.so;" + b + "/../lib/?.so", m_defaultCPath});
    lua_getglobal(m_L, "package");
    if (!lua_istable(m_L, -1)) {
        lua_pop(m_L, 1);
        wxLogWarning("%s has no package library; search paths not set", m_name);
        return;
    }
    lua_pushlstring(m_L, p.data(), p.size());
    lua_setfield(m_L, -2, "path");
    lua_pushlstring(m_L, c.data(), c.size());
    lua_setfield(m_L, -2, "cpath");
    lua_pop(m_L, 1);
}

int CLuaInterpreter::RunScript(wxInputStream& in, int nargs, int nresults, const wxString& chunkName,
                               wxOutputStream* out)
{
    // Only shared interpreters serialise runs; the lock is recursive, so a run started from inside
    // another on the same thread does not deadlock.
    std::unique_lock<std::recursive_mutex> guard(m_runLock, std::defer_lock);
    if (m_shared)
        guard.lock();
    m_errorInfo.clear();
    if (m_memory)
        m_memory->ForgetFailure();
    // Taken before every run, so Fail has memory to release if the run exhausts it.
    HoldMemoryReserve();
    if (!m_L) {
        m_errorInfo = "no Lua state";
        return LUA_ERRMEM;
    }
    lua_State* L = m_L;
    std::string name = detail::ToUtf8(chunkName);
    // Names starting with '@' or '=' are kept; any other name gets '=' so Lua shows it as given.
    if (name.empty() || (name[0] != '@' && name[0] != '='))
        name = "=" + name;

    // base is the first argument's index; with 2 arguments on a stack of 5, base is 4.
    int base = lua_gettop(L) - nargs + 1;
    StreamReader reader;
    reader.in = &in;
    int status = lua_load(L, _read_stream, &reader, name.c_str(), nullptr);
    // A stream error can still leave a chunk that compiles; it is swapped for an error message so
    // partial code never runs.
    if (status == LUA_OK && reader.failed) {
        lua_pop(L, 1);
        lua_pushfstring(L, "cannot read chunk '%s'", name.c_str() + 1);
        status = LUA_ERRFILE;
    }
    if (status != LUA_OK)
        return Fail(status, base, "");
    // After both inserts the stack reads handler, chunk, arguments from base up, so the handler
    // stays at base during the call.
    lua_insert(L, base);
    lua_pushcfunction(L, l_traceback);
    lua_insert(L, base);

    wxOutputStream* saved = m_out;
    m_out = out;
    status = lua_pcall(L, nargs, nresults, base);
    // Restored whatever the status, so this run's stream does not linger for an outer run's print
    // calls.
    m_out = saved;
    if (out)
        out->Sync();

    if (status != LUA_OK)
        return Fail(status, base, "(error object is not a string)");
    // Removes the handler; the results stay from base upward.
    lua_remove(L, base);
    return LUA_OK;
}

int CLuaInterpreter::Fail(int status, int base, const char* fallback)
{
    if (status == LUA_ERRMEM) {
        // Lua's own text for this case; copying anything now could fail too.
        // What the failed chunk built is garbage once its frame is gone, and
        // the reserve gives the way out (texts, trace, log) room to work.
        lua_settop(m_L, base - 1);
        lua_gc(m_L, LUA_GCCOLLECT, 0);
        ReleaseMemoryReserve();
        m_errorInfo = "not enough memory";
        // These fields describe only this run, because RunScript cleared them before loading.
        if (m_memory && m_memory->failed) {
            if (m_memory->where[0])
                m_errorInfo << " at " << wxString::FromUTF8(m_memory->where);
            if (m_memory->refusedByLimit)
                m_errorInfo << wxString::Format(" (past the Lua heap's cap of %zu MiB)", m_memory->limit >> 20);
        }
        return status;
    }
    // Read before settop, which drops the error object.
    m_errorInfo = _error_text(m_L, fallback);
    lua_settop(m_L, base - 1);
    return status;
}

}  // namespace QxaCore
