/*
 * Turns integer settings found under the SQLite configuration prefix of a CDom into sqlite3_config
 * calls made before SQLite starts. InitializeSQLite gathers the keys, converting numeric strings,
 * and hands them to PlanSqliteConfig, which checks each name and value and merges the paired mmap
 * and lookaside settings into one step each. The library is opened with dlopen only when there is
 * at least one step, and the steps are applied in plan order. A file-level flag records that
 * initialisation ran; while it is set, later calls only warn, and ShutdownSQLite clears it after
 * calling sqlite3_shutdown on a SQLite already in the process.
 */
#include "qxa_core/qxa_core.h"
#include "qxa_core/domain_keys.h"

#include <climits>
#include <cstdlib>

#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <sqlite3.h>

#include "internal.h"

namespace QxaCore {

namespace detail {

// Memstatus and uri steps are added in the order their keys arrive. Mmap and lookaside are each
// emitted once, after the loop, so a later key of a pair overrides an earlier one. Any unknown
// name or out-of-range value is appended to `rejected` and otherwise ignored. Example:
// {lookaside_count=100} alone yields Lookaside(1200, 100).
std::vector<SqliteStep> PlanSqliteConfig(const std::vector<std::pair<std::string, int64_t>>& settings,
                                         std::vector<std::string>& rejected)
{
    // SQLite's own defaults for the half of a pair that is not given.
    int64_t lookasideSize = 1200, lookasideCount = 40;
    // When only one half of the mmap pair is given, the other half stays at -1: mmap_size=0 alone
    // gives MmapSize(0, -1).
    int64_t mmapSize = -1, mmapMax = -1;
    bool lookaside = false, mmap = false;
    std::vector<SqliteStep> steps;
    for (const auto& setting : settings) {
        const std::string& name = setting.first;
        int64_t value = setting.second;
        // Lookaside values must fit an int because _apply narrows them to int; the mmap values
        // stay 64-bit and only need to be non-negative.
        bool fitsInt = value >= 0 && value <= INT_MAX;
        // Only 0 or 1 are accepted for the two on/off settings, so memstatus=2 ends up in
        // `rejected`.
        if (name == "sqlite.config.memstatus" && (value == 0 || value == 1)) {
            steps.push_back({SqliteStep::MemStatus, value, 0});
        } else if (name == "sqlite.config.uri" && (value == 0 || value == 1)) {
            steps.push_back({SqliteStep::Uri, value, 0});
        } else if (name == "sqlite.config.mmap_size" && value >= 0) {
            mmapSize = value;
            mmap = true;
        } else if (name == "sqlite.config.mmap_size_max" && value >= 0) {
            mmapMax = value;
            mmap = true;
        } else if (name == "sqlite.config.lookaside_size" && fitsInt) {
            lookasideSize = value;
            lookaside = true;
        } else if (name == "sqlite.config.lookaside_count" && fitsInt) {
            lookasideCount = value;
            lookaside = true;
        } else {
            rejected.push_back(name);
        }
    }
    // The pairs are appended after all single-value steps, wherever their keys appeared in the
    // input.
    if (mmap)
        steps.push_back({SqliteStep::MmapSize, mmapSize, mmapMax});
    if (lookaside)
        steps.push_back({SqliteStep::Lookaside, lookasideSize, lookasideCount});
    return steps;
}

}  // namespace detail

namespace {

// Set once InitializeSQLite has applied its steps, or found none to apply, and cleared by
// ShutdownSQLite; while it is set, settings are not applied.
bool _sqlite_started = false;

// SQLite is loaded only when there is something to set: most runs open no
// database, and loading the library alone costs every start time.
struct SqliteApi {
    int (*config)(int, ...) = nullptr;
    const char* (*errstr)(int) = nullptr;
    int (*shutdown)() = nullptr;
};

// Callback for dl_iterate_phdr: sets *found when a loaded object's base name starts with
// libsqlite3.so, so both unversioned and versioned names match. Returning 0 keeps the walk going
// over every object.
int _note_sqlite(struct dl_phdr_info* info, size_t, void* found)
{
    const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    const char* name = slash ? slash + 1 : info->dlpi_name;
    if (name && std::strncmp(name, "libsqlite3.so", 13) == 0)
        *static_cast<bool*>(found) = true;
    return 0;
}

// Whether the process has a SQLite loaded, from the loader's own list: asking
// dlopen, even without loading, searches the library path on every exit.
bool _sqlite_loaded()
{
    bool found = false;
    ::dl_iterate_phdr(_note_sqlite, &found);
    return found;
}

// With `load` false, only finds a SQLite that something else already loaded.
bool _find_sqlite(SqliteApi& api, bool load)
{
    // Without `load`, the loader's list is checked first, so the RTLD_NOLOAD dlopen is only tried
    // when some SQLite is already mapped.
    if (!load && !_sqlite_loaded())
        return false;
    // With RTLD_NOLOAD, dlopen returns a handle only for an object that is already loaded, and
    // loads nothing.
    void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL | (load ? 0 : RTLD_NOLOAD));
    if (!lib)
        return false;
    api.config = reinterpret_cast<int (*)(int, ...)>(::dlsym(lib, "sqlite3_config"));
    api.errstr = reinterpret_cast<const char* (*)(int)>(::dlsym(lib, "sqlite3_errstr"));
    api.shutdown = reinterpret_cast<int (*)()>(::dlsym(lib, "sqlite3_shutdown"));
    // All three entry points must resolve; a library missing any of them is treated as not found.
    return api.config && api.errstr && api.shutdown;
}

// Maps one planned step to its sqlite3_config option, narrowing values to the types the variadic
// call expects: int for memstatus, uri and lookaside, sqlite3_int64 for both mmap values. The
// result is SQLite's return code; SQLITE_MISUSE is only for a kind outside the switch.
int _apply(const SqliteApi& api, const detail::SqliteStep& step)
{
    switch (step.kind) {
    case detail::SqliteStep::MemStatus: return api.config(SQLITE_CONFIG_MEMSTATUS, static_cast<int>(step.first));
    case detail::SqliteStep::Uri: return api.config(SQLITE_CONFIG_URI, static_cast<int>(step.first));
    case detail::SqliteStep::MmapSize:
        return api.config(SQLITE_CONFIG_MMAP_SIZE, static_cast<sqlite3_int64>(step.first),
                          static_cast<sqlite3_int64>(step.second));
    case detail::SqliteStep::Lookaside:
        return api.config(SQLITE_CONFIG_LOOKASIDE, static_cast<int>(step.first), static_cast<int>(step.second));
    }
    return SQLITE_MISUSE;
}

}  // namespace

bool CSqliteDatabase::InitializeSQLite(CDom& dom)
{
    std::vector<std::pair<std::string, int64_t>> settings;
    // Each key under the prefix becomes a (name, integer) pair. Integer values pass straight
    // through; a string counts only when strtoll consumes all of its non-empty text, so "12" is
    // taken while "12k" or "" is warned about and dropped.
    for (const std::string& key : dom.Keys(DomKey::kSqliteConfigPrefix)) {
        DomValue v;
        if (!dom.Lookup(key, v))
            continue;
        if (v.type == DomValue::Integer) {
            settings.emplace_back(key, v.number);
            continue;
        }
        char* end = nullptr;
        long long n = std::strtoll(v.text.c_str(), &end, 10);
        if (v.type == DomValue::String && !v.text.empty() && end && *end == '\0')
            settings.emplace_back(key, n);
        else
            wxLogWarning("SQLite setting %s is not an integer; ignored", key);
    }
    std::vector<std::string> rejected;
    std::vector<detail::SqliteStep> steps = detail::PlanSqliteConfig(settings, rejected);
    // `ok` turns false on any rejected setting or refused step, but the remaining steps are still
    // applied.
    bool ok = true;
    for (const std::string& name : rejected) {
        wxLogWarning("Unknown SQLite setting or value out of range: %s; ignored", name);
        ok = false;
    }
    // Once started, settings are only checked and reported; nothing is applied until
    // ShutdownSQLite clears the flag.
    if (_sqlite_started) {
        if (!steps.empty())
            wxLogWarning("SQLite is already running; its settings apply at the next start");
        return ok;
    }
    SqliteApi api;
    // With no steps the library is never opened and `api` stays null, which is harmless because
    // the loop below does not run. A load failure returns without setting the flag, so a later
    // call tries again.
    if (!steps.empty() && !_find_sqlite(api, true)) {
        wxLogError("Cannot load SQLite: %s", ::dlerror());
        return false;
    }
    for (const detail::SqliteStep& step : steps) {
        int rc = _apply(api, step);
        if (rc != SQLITE_OK) {
            // The failing step is reported with SQLite's own error text, and the steps after it
            // still run.
            wxLogWarning("SQLite rejected a setting: %s", api.errstr(rc));
            ok = false;
        }
    }
    // SQLite initialises itself when a database is first opened; most runs
    // open none, so its start-up (time and memory) is not paid here.
    _sqlite_started = true;
    return ok;
}

// Only a SQLite already present in the process is used, so shutting down never loads the library.
// The flag is cleared either way, which lets a following InitializeSQLite apply settings again.
void CSqliteDatabase::ShutdownSQLite()
{
    SqliteApi api;
    if (_find_sqlite(api, false))
        api.shutdown();
    _sqlite_started = false;
}

}  // namespace QxaCore
