// Decisions behind the application API, as plain functions of their inputs:
// the sleep argument, the watchdog's rule, the levels of the application's
// log lines and of the journal, and the Lua heap limit setting.
#ifndef QXA_APPS_QXA_APP_RULES_H
#define QXA_APPS_QXA_APP_RULES_H

#include <cstdint>

#include <wx/log.h>
#include <wx/string.h>

// The longest qxa.sleep, in seconds (a year): longer waits are a loop.
constexpr double kMaxSleepSeconds = 365.0 * 24 * 60 * 60;

// Milliseconds to sleep for `seconds` (rounded up, so a short sleep still
// waits), or -1 when `seconds` is not a number from 0 to kMaxSleepSeconds.
int64_t SleepMillis(double seconds);

// What the script is doing, as the watchdog sees it.
enum class ScriptPhase {
    Host,      // the host works (start-up before Lua, or after the script ended)
    Lua,       // a module function runs Lua code (or C called from it)
    HostWait,  // the script waits in the host: qxa.sleep, or for the stop after main
};

// Whether a ping may go out at `nowMs`: the host itself works or waits for
// the script's sake, or the script called the host (`lastLifeMs`) less than
// the watchdog interval `intervalMs` ago.
bool WatchdogMayPing(ScriptPhase phase, int64_t lastLifeMs, int64_t nowMs, int64_t intervalMs);

// The log level of a qxa.log level name ("error", "warning", "info",
// "debug"); false for any other name.
bool AppLogLevel(const char* name, wxLogLevel* level);

// The journal's priority for a log line of `level`: 3 error, 4 warning,
// 5 message, 6 info, 7 debug and trace.
int JournalPriority(wxLogLevel level);

// "<N>" + line for every line of `text` (N the journal priority of `level`),
// each ended by a newline: what standard error carries under a service
// manager, one journal entry per line.
std::string JournalLines(wxLogLevel level, const std::string& text);

// The report of a script step that ended with `rc`: what failed and the
// interpreter's error information, or, when there is none, the code that the
// step `what` ("main", "require 'name'") returned.
wxString ScriptErrorReport(const wxString& what, int rc, const wxString& errorInfo);

// The configuration key capping the Lua heap, in MiB; 0 or absent: no cap.
inline constexpr char kLuaMemoryLimitKey[] = "LuaMemoryLimitMB";
// The largest cap, in MiB (1 TiB).
constexpr uint64_t kMaxLuaMemoryLimitMB = 1024 * 1024;

// The cap in bytes for the value `text` of kLuaMemoryLimitKey (0: none).
// False when it is not a whole decimal number from 0 to kMaxLuaMemoryLimitMB
// (surrounding blanks allowed); `bytes` is then 0.
bool LuaMemoryLimitBytes(const wxString& text, uint64_t* bytes);

#endif
