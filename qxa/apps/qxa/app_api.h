// The application API: the Lua module "qxa", preloaded into the script's
// state (local qxa = require "qxa"); nothing is added to the global table.
//   qxa.stopping()        -> true once a stop was requested
//   qxa.sleep(seconds)    -> true when the whole time passed, false at once or
//                            early when a stop is requested
//   qxa.heartbeat()       -> nothing; tells the watchdog the script is alive
//   qxa.log(level, text)  -> nothing; level "error", "warning", "info" or
//                            "debug", written to the agent's log
// Every call counts as a sign of life for the watchdog.
#ifndef QXA_APPS_QXA_APP_API_H
#define QXA_APPS_QXA_APP_API_H

struct lua_State;
class CAppControl;

// The name under which the module is preloaded.
inline constexpr char kAppApiModule[] = "qxa";

// Puts the module's loader into package.preload of `L`, bound to `control`,
// which must outlive the state. Raises a Lua error when the state has no
// package library.
void RegisterAppApi(lua_State* L, CAppControl* control);

// Longest qxa.log text; a longer one is cut.
constexpr unsigned kMaxAppLogBytes = 64 * 1024;

#endif
