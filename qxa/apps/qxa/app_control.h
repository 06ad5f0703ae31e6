// What stands behind the application API: the stop request and the waits it
// ends, the script's signs of life that the watchdog reads, and requests for
// the script's Lua traceback. One object per process, owned by the
// application object; the script thread, the signal watcher and the main
// thread's watchdog timer meet here.
#ifndef QXA_APPS_QXA_APP_CONTROL_H
#define QXA_APPS_QXA_APP_CONTROL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <wx/string.h>

#include "app_rules.h"

struct lua_State;

// Milliseconds of a monotonic clock.
int64_t MonotonicMillis();

class CAppControl {
public:
    CAppControl();
    CAppControl(const CAppControl&) = delete;
    CAppControl& operator=(const CAppControl&) = delete;

    // Any thread: notes a stop asked for by signal `sig` and ends the
    // script's waits; true the first time only.
    bool RequestStop(int sig);
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
    int StopSignal() const { return m_stopSignal.load(std::memory_order_acquire); }

    // Script thread, around each module function the host runs on `L`
    // (entering counts as a sign of life).
    void EnterLua(lua_State* L);
    void LeaveLua();

    // Script thread, inside a Lua call of the API: the script shows life.
    void NoteLife() { m_lastLife.store(MonotonicMillis(), std::memory_order_relaxed); }
    // qxa.sleep on `L`: waits `millis` milliseconds; false at once or early
    // when a stop is requested. Answers traceback requests on the way.
    bool Sleep(lua_State* L, int64_t millis);
    // After main: waits until a stop is requested.
    void WaitForStop();

    // Main thread: whether a watchdog ping with interval `intervalMs` may go
    // out now (the rule is WatchdogMayPing).
    bool MayPing(int64_t intervalMs) const;

    // Signal watcher: a request for the script's traceback. Written to the
    // log at the script's next Lua instruction, or at once when it sleeps;
    // when no Lua code runs, the log says what the script is doing instead.
    void RequestTraceback();
    // Milliseconds until CheckTraceback is due, -1 when nothing is pending.
    int TracebackCheckInMs() const;
    // Logs, once per request, that the script has not reached a Lua
    // instruction within kTracebackGraceMs: it is blocked in C.
    void CheckTraceback();

    // How long a traceback request waits for a Lua instruction before the
    // log says that the script is inside a C function.
    static constexpr int64_t kTracebackGraceMs = 1000;

    // Script thread: writes the traceback of `L` to the log, starting at
    // stack level `level`.
    static void WriteTraceback(lua_State* L, int level);

private:
    static void TracebackHook(lua_State* L, struct lua_Debug* ar);
    // With m_mutex held.
    void Disarm();

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_stopSignal{0};
    std::atomic<int64_t> m_lastLife{0};
    std::atomic<ScriptPhase> m_phase{ScriptPhase::Host};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    lua_State* m_L = nullptr;
    bool m_sleeping = false;  // in Sleep: the Lua stack is there to read
    bool m_tracebackPending = false;
    bool m_hookArmed = false;
    bool m_overdueLogged = false;
    int64_t m_tracebackDeadline = 0;
};

#endif
