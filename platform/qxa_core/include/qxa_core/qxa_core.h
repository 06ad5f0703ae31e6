// The agent's core library: domain store, Lua interpreter, threads, trace and
// disk log, archive loader, unzip, processes, pid files, crash handler,
// database start-up and agent events.
#ifndef QXA_CORE_QXA_CORE_H
#define QXA_CORE_QXA_CORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include <wx/arrstr.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/string.h>
#include <wx/thread.h>

struct lua_State;
class wxZipEntry;

namespace QxaCore {

class CAgentEvent;

// One value of the domain store.
struct DomValue {
    enum Type { String, Bool, Integer };
    Type type = String;
    std::string text;    // UTF-8 for String
    bool flag = false;   // for Bool
    int64_t number = 0;  // for Integer
};

// Thread-safe store of named values under dotted keys ("app.path.bin").
// Keys and string values are UTF-8 byte strings; the Wx forms convert.
class CDom {
public:
    // The root store is created once as New(nullptr, nullptr, nullptr, false);
    // it becomes the store that the trace and the disk log read their settings from
    // (a second call gives the same store with *created false). With a parent,
    // gives the parent's child store of that name, made on first use and owned
    // by the parent; `flag` true lets the child answer keys it lacks from the parent.
    static CDom* New(const char* name, CDom* parent, bool* created, bool flag);
    // The root store, or nullptr before it exists / after it was deleted.
    static CDom* Root();
    virtual ~CDom();

    void Set(const std::string& key, const char* value);
    void Set(const std::string& key, const std::string& value);
    void Set(const std::string& key, bool value);
    void SetWx(const wxString& key, const wxString& value);
    void SetWx(const wxString& key, int64_t value);

    // Text form of any value ("true"/"false" for booleans, decimal for integers);
    // empty when unset.
    wxString GetWxString(const wxString& key) const;
    std::string Get(const std::string& key) const;
    // Leaves `value` unchanged when the key is unset; a string value counts as
    // true when it is "1" or "true" (any case). Returns whether the key was set.
    bool Get(const std::string& key, bool& value) const;
    // Typed lookup; false when unset.
    bool Lookup(const std::string& key, DomValue& value) const;
    // Keys beginning with `prefix`, in ascending order.
    std::vector<std::string> Keys(const std::string& prefix) const;
    bool Remove(const std::string& key);

    // "app.path.work"/<plugin>, created (owner-only) when missing; empty while
    // no work directory is known or when `plugin` is not a plain folder name.
    wxString GetPluginWorkdirWx(const wxString& plugin) const;

    // Adds a searcher to package.searchers (right after the preload searcher)
    // that finds "a.b" as a/b.lua or a/b/init.lua inside the archives listed in
    // "app.lua.zippath" (";"-separated, read at each require), first archive
    // first. Each archive's directory is read once per process (again only when
    // the file changes). Chunks are named "@<archive>/<entry>"; a module not
    // found lists "\n\tno file 'a/b.lua' in archive '<archive>'" for each place
    // tried. Registering twice on one state adds nothing. Raises a Lua error
    // when the state has no package library.
    void RegisterLoader(lua_State* L);

    // Appends the event as one line to "agent_events.log" in the work directory.
    bool AgentEventWrite(CAgentEvent& event);

protected:
    CDom() = default;

private:
    bool LookupLocal(const std::string& key, DomValue& value) const;

    mutable std::mutex m_mutex;
    std::map<std::string, DomValue> m_values;
    // A named store made with a parent belongs to it; with `flag` true it
    // answers lookups of keys it lacks from the parent.
    std::string m_name;
    CDom* m_parent = nullptr;
    bool m_inherit = false;
    std::map<std::string, CDom*> m_children;
};

// Base of records whose attributes may be absent ("null"); every attribute
// starts null and is marked present with SetAttributeNull(&attr, false).
class XMLObject {
public:
    virtual ~XMLObject() = default;
    void SetAttributeNull(const void* attribute, bool isNull);
    bool IsAttributeNull(const void* attribute) const;

private:
    // Offsets from the object, so a copy keeps its own marks.
    std::vector<std::ptrdiff_t> m_present;
};

class CAgentEvent : public XMLObject {
public:
    enum Severity { SeverityInfo = 1, SeverityWarning = 2, SeverityError = 3 };
    // 5 (success) gives SeverityInfo, 2 (failure) SeverityError; any other
    // level SeverityWarning.
    static int ToSeverity(int level);

    wxString m_text;
    int64_t m_timeMillis = 0;
    int32_t m_time = 0;
    int32_t m_eventNumber = 0;
    int32_t m_severity = 0;
};

namespace detail {
class LuaHeap;
struct LuaMemory;
}  // namespace detail

// Owns one Lua 5.2 state; `openLibs` opens the standard libraries. With
// `shared` true, RunScript may be called from several threads (one at a time).
class CLuaInterpreter {
public:
    CLuaInterpreter(bool shared, const wxString& name, bool openLibs);
    virtual ~CLuaInterpreter();

    lua_State* L() const { return m_L; }
    const wxString& GetName() const { return m_name; }

    // package.path := path;<bin>/lua/?.lua;<bin>/lua/?/init.lua;<default>
    // package.cpath := cpath;<bin>/lib/?.so;<bin>/../lib/?.so;<default>
    // (null or empty path/cpath are left out).
    void SetPackagePaths(const char* bin, const char* path, const char* cpath);

    // Loads a chunk from `in` under `chunkName` and calls it with `nargs`
    // arguments taken from the stack, keeping `nresults` results on the stack.
    // While it runs, print() writes to `out` (standard output when null).
    // Returns 0 or the Lua status; on failure GetErrorInfo() holds the message
    // and traceback (a message above 64 KiB is cut to that), otherwise it is empty.
    // When memory runs out (LUA_ERRMEM) the garbage is collected before
    // returning, and GetErrorInfo() says where in Lua the last allocation
    // failed ("not enough memory at x.lua:12"), and whether the cap of
    // SetMemoryLimit refused it.
    int RunScript(wxInputStream& in, int nargs, int nresults, const wxString& chunkName, wxOutputStream* out);
    wxString GetErrorInfo() const { return m_errorInfo; }

    // Caps the memory of the Lua state at `bytes` (0: no cap). Past it an
    // allocation fails as when memory runs out: Lua raises "not enough
    // memory", which pcall catches. Counts what the state holds already.
    void SetMemoryLimit(size_t bytes);
    size_t GetMemoryLimit() const;
    // Bytes the Lua state holds now.
    size_t GetMemoryInUse() const;

private:
    // Records the error of a failed load or call whose frame starts at `base`,
    // clears the frame and returns `status`.
    int Fail(int status, int base, const char* fallback);

    lua_State* m_L = nullptr;
    // Where the state's memory comes from (slabs, or plain malloc), its
    // count and its cap.
    detail::LuaMemory* m_memory = nullptr;
    wxString m_name;
    wxString m_errorInfo;
    wxOutputStream* m_out = nullptr;
    // package.path and package.cpath as the state started with.
    std::string m_defaultPath;
    std::string m_defaultCPath;
    // `shared` true: RunScript calls from several threads take turns.
    bool m_shared = false;
    std::recursive_mutex m_runLock;
    friend struct InterpreterAccess;
};

// A framework thread with an exit request and a wake-up. Made with `detached`
// false it is joinable: join() waits for it, and the destructor joins a thread
// nobody joined (delete the object only after its OnRun() has ended).
// `priority` -1 keeps the framework's default. With `autoDelete`, Delete()
// also deletes the object.
class CRunnable : public wxThread {
public:
    CRunnable(bool detached, int priority, bool autoDelete);
    virtual ~CRunnable();

    // Requests exit, interrupts the thread and waits for it; `rc` (optional)
    // receives its exit code.
    virtual void Delete(void** rc);
    virtual wxString GetThreadName() const;
    virtual void Awaken();
    // Sends SigThreadDelete to the thread, interrupting a blocking system call.
    virtual void interrupt();
    virtual void requestExit();
    // Waits up to `ms` milliseconds for Awaken() or requestExit(); returns whether
    // exit was requested. `awakened` (optional) tells whether Awaken() ended the wait.
    virtual bool TestDestroy(unsigned ms, bool* awakened);
    virtual void OnRun() = 0;

    void SetDom(CDom* dom) { m_dom = dom; }
    CDom* GetDom() const { return m_dom; }
    // Creates and runs the thread; `priority` 0..100 (-1: as constructed),
    // `stackSize` 0 = default. `joinable` must match the constructed kind.
    bool start(int priority, bool joinable, unsigned stackSize);
    void join();
    bool exitRequested() const;

    static int SigThreadDelete;

protected:
    ExitCode Entry() override;

    // Also true once an exit was requested, so wx-style loops stop as well.
    bool TestDestroy() override;

private:
    CDom* m_dom = nullptr;
    mutable wxMutex m_lock;
    wxCondition m_wake;
    bool m_exitRequested = false;
    bool m_awakened = false;
    bool m_started = false;
    pthread_t m_tid{};
    bool m_running = false;  // OnRun() is executing; m_tid is valid
    bool m_detached = false;
    bool m_autoDelete = false;
    int m_priority = -1;
    bool m_joining = false;
    bool m_joined = false;
    ExitCode m_exitCode = nullptr;
};

// Trace: a module is traced when it is named in the comma-separated lists
// "app.trace" or "app.trace+" of the root store. Lines go to
// <app.name>.trace in the work directory.
bool LogTraceIsEnabled(const wxString& module);
void LogTrace(const wxString& module, const char* file, int line, const char* function, const wxString& message);

// The framework's log target: <app.name>.log in the work directory
// (standard error while no work directory is known).
class CLog2Disk : public wxLog {
public:
    CLog2Disk();

    // Called with every line's level and text (without time stamp and
    // process id) after it was written, on the thread that logged it; null
    // for none. With a mirror, a line the log file cannot take is not also
    // written to standard error.
    typedef void (*Mirror)(wxLogLevel level, const wxString& text);
    static void SetMirror(Mirror mirror);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
};

// Logs `text` at `level` as a line of process `pid` (the disk log shows that
// id instead of the writer's): for output that another process relays.
void LogForProcess(wxLogLevel level, long pid, const wxString& text);

// On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a small
// dump (signal, thread, backtrace; with `fullDump` also the memory map) to
// `dumpFile` (replacing whatever is at that name, never writing through a
// link), then lets the signal end the process as it would have.
void InitCrashHandler(const wxString& dumpFile, const wxString& appName, bool fullDump);
// Text put before the crash handler's line on standard error (at most 15
// bytes; a journal priority such as "<2>"). Call before any crash can come.
void SetCrashLinePrefix(const char* prefix);

// Owner-only access: 0700 for a directory, 0600 for a file.
bool SecureFileOrDirectory(const wxString& path, bool recursive);

// The recorded process id, 0 when there is none or it is unreadable.
int ReadPidFile(const wxString& path);
// Records the caller's id ("<pid>\n"), written atomically.
bool WritePidFile(const wxString& path);

int64_t TimeNowMillis();

// A block of memory set aside so that the way out after memory ran short
// (error texts, trace and log lines) still finds some. An interpreter holds
// it while it runs chunks and releases it when Lua runs out of memory; the
// host releases it when an exception escapes. Holding again is a no-op while
// held and silently fails while memory is short.
void HoldMemoryReserve();
void ReleaseMemoryReserve();

// Runs `program` with `arguments` (no shell) in a process group of its own;
// captures standard output and error into `output` and the exit code into
// `exitCode`. True when it ran and exited with 0; otherwise `errorText` says
// what failed. Returns once the program has ended: output that something it
// left running keeps open is read for at most half a second more. With
// `timeoutMillis` not negative, a program still running after that long is
// killed with its process group (exit code 137).
bool Execute(const wxString& program, const wxArrayString& arguments, wxString& output, int& exitCode,
             wxString& errorText, int timeoutMillis = -1);

// Per-entry callback: true writes the entry to `destPath`, false skips it.
// It is first called once with a null entry (and `destPath` holding the
// destination folder): false there cancels the pass.
typedef bool (*UnzipCallback)(void* context, wxZipEntry* entry, wxString* destPath);
// Caps that stop an archive before it is unpacked: unpacked bytes of one
// entry, of the whole archive, and the number of entries.
const uint64_t UNZIP_MAX_ENTRY_BYTES = 256ull << 20;
const uint64_t UNZIP_MAX_ARCHIVE_BYTES = 1ull << 30;
const size_t UNZIP_MAX_ENTRIES = 10000;

// Unpacks `zipFile` under `destDir`, all or nothing (a null callback writes
// every entry). Every entry is checked first: its name (absolute names, names
// leaving `destDir` or holding control characters are refused), its type
// (links, pipes, devices are refused), its declared size against the caps,
// and what stands in its way below `destDir` (a folder, a link among the
// folders, another file system). Each refusal is logged with the archive and
// the entry. The entries are then unpacked whole into a staging folder inside
// `destDir`, each checked against its size and checksum and never written past
// its declared size, and finally renamed into place; a failure at any step
// leaves `destDir` as it was. Nothing below `destDir` is reached through a
// symbolic link. False for a refused, unreadable, damaged or failed archive.
bool Unzip(const wxString& zipFile, const wxString& destDir, UnzipCallback callback, void* context);
// Reads every entry of the zip archive of Lua code `archive` whose name ends
// in `suffix`, in the archive's order, as the archive loader reads a module
// (the same checks and limits; nothing is kept): `visit` gets the entry's
// name and its bytes, or empty bytes and why the entry cannot be read. False,
// with `error`, when the archive itself cannot be read.
typedef std::function<void(const std::string& entry, const std::string& data, const std::string& problem)>
    ArchiveEntryVisitor;
bool ReadArchiveEntries(const std::string& archive, const std::string& suffix, const ArchiveEntryVisitor& visit,
                        std::string& error);
// Finishes what an interrupted Unzip left in `destDir`: changes it had begun
// are undone and its staging folder is removed (both logged). True when
// nothing was left.
bool RecoverUnzip(const wxString& destDir);
// Deletes the file or link at `relative` below `dir` without following links
// on the way; folders are left alone.
bool RemoveFileBelow(const wxString& dir, const wxString& relative);

// OpenSSL per-thread state: set up after the library's initialisation and
// released before its clean-up. OpenSSL 3 locks for itself, so set-up only
// checks the initialisation and shut-down releases the calling thread's state.
void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

class CSqliteDatabase {
public:
    // Applies the "sqlite.config.*" variables that name SQLite global settings:
    // memstatus (0/1), uri (0/1), mmap_size and mmap_size_max (bytes),
    // lookaside_size and lookaside_count. Other names or values are reported
    // and make the result false. SQLite itself starts, with these settings,
    // when the first database is opened.
    static bool InitializeSQLite(CDom& dom);
    static void ShutdownSQLite();
};

}  // namespace QxaCore

extern "C" {
void profiler_idle(void);
void profiler_running(void);
}

#endif
