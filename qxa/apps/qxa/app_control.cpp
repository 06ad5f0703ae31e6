/*
 * Coordinates the script thread with the signal watcher and the main thread. A stop flag and a
 * condition variable end the waits in Sleep and WaitForStop. The phase and the time of the last
 * sign of life feed the watchdog's MayPing. RequestTraceback either wakes a sleeping script, which
 * then writes its own traceback, or arms a count hook that TracebackHook finds through the
 * file-wide _armed pointer. LeaveLua removes that hook and logs when the script returned first.
 * TracebackCheckInMs and CheckTraceback log once when no Lua instruction ran within the grace
 * time. m_mutex guards m_L, m_sleeping and the traceback fields.
 */
#include "app_control.h"

#include <chrono>
#include <ctime>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <wx/log.h>

namespace {

// The control whose traceback hook is armed; the hook has no other way to it.
std::atomic<CAppControl*> _armed{nullptr};

const char* const kTracebackTitle = "Lua traceback requested (SIGUSR1)";

// Builds the traceback in a protected call: memory may be short.
int l_traceback_text(lua_State* L)
{
    // Level 0 would be this helper's own frame.
    int level = static_cast<int>(lua_tointeger(L, 1));
    luaL_traceback(L, L, kTracebackTitle, level);
    return 1;
}

}  // namespace

int64_t MonotonicMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // tv_sec 12 and tv_nsec 345678901 give 12345; the sub-millisecond part is dropped.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CAppControl::CAppControl()
{
    // Starts the life clock at construction rather than at 0.
    NoteLife();
}

bool CAppControl::RequestStop(int sig)
{
    // Once the flag is set, a later request returns here and leaves m_stopSignal as it is.
    if (m_stop.load(std::memory_order_acquire))
        return false;
    // Stored before the flag with release order, so a reader that sees m_stop also sees the
    // signal.
    m_stopSignal.store(sig, std::memory_order_release);
    // The exchange picks the single caller that returns true when two race past the first check.
    if (m_stop.exchange(true, std::memory_order_acq_rel))
        return false;
    // Taken so that a waiter between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
    return true;
}

void CAppControl::EnterLua(lua_State* L)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex, so RequestTraceback hooks the state that is actually running.
    m_L = L;
    NoteLife();
    m_phase.store(ScriptPhase::Lua, std::memory_order_release);
}

void CAppControl::LeaveLua()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Disarm();
    // The request went unanswered: it is logged and cleared, so CheckTraceback stops counting it.
    if (m_tracebackPending) {
        m_tracebackPending = false;
        wxLogMessage("%s: the module function returned before its next Lua instruction", kTracebackTitle);
    }
    m_phase.store(ScriptPhase::Host, std::memory_order_release);
}

void CAppControl::Disarm()
{
    if (!m_hookArmed)
        return;
    m_hookArmed = false;
    _armed.store(nullptr);
    // Only ever on the script thread, which owns the state.
    if (m_L)
        lua_sethook(m_L, nullptr, 0, 0);
}

bool CAppControl::Sleep(lua_State* L, int64_t millis)
{
    NoteLife();
    if (StopRequested())
        return false;
    // A fixed deadline means wakeups for tracebacks do not lengthen the sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sleeping = true;
    m_phase.store(ScriptPhase::HostWait, std::memory_order_release);
    bool elapsed = false;
    for (;;) {
        if (StopRequested())
            break;
        if (m_tracebackPending) {
            m_tracebackPending = false;
            Disarm();
            // The mutex is released while Lua builds and logs the trace, so stop and traceback
            // calls from other threads do not wait on it.
            lock.unlock();
            WriteTraceback(L, 1);
            lock.lock();
            continue;
        }
        // Timing out is not enough: a stop or request arriving at the deadline is handled by the
        // loop first.
        if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && !StopRequested() && !m_tracebackPending) {
            elapsed = true;
            break;
        }
    }
    m_sleeping = false;
    m_phase.store(ScriptPhase::Lua, std::memory_order_release);
    lock.unlock();
    NoteLife();
    return elapsed;
}

void CAppControl::WaitForStop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_phase.store(ScriptPhase::HostWait, std::memory_order_release);
    // The predicate absorbs spurious wakeups; only a stop ends this wait.
    m_wake.wait(lock, [this] { return StopRequested(); });
    m_phase.store(ScriptPhase::Host, std::memory_order_release);
}

bool CAppControl::MayPing(int64_t intervalMs) const
{
    return WatchdogMayPing(m_phase.load(std::memory_order_acquire), m_lastLife.load(std::memory_order_relaxed),
                           MonotonicMillis(), intervalMs);
}

void CAppControl::RequestTraceback()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ScriptPhase phase = m_phase.load(std::memory_order_acquire);
    // Host means no Lua state runs; HostWait without m_sleeping is WaitForStop after main.
    if (phase == ScriptPhase::Host) {
        wxLogMessage("%s: no Lua code runs now (the host is starting or ending the script)", kTracebackTitle);
        return;
    }
    if (phase == ScriptPhase::HostWait && !m_sleeping) {
        wxLogMessage("%s: main has returned; the script waits for the stop", kTracebackTitle);
        return;
    }
    m_tracebackPending = true;
    // Each request gets a fresh grace deadline and its own overdue notice.
    m_overdueLogged = false;
    m_tracebackDeadline = MonotonicMillis() + kTracebackGraceMs;
    if (m_sleeping) {
        // Sleep's loop sees the pending flag and writes the traceback from the qxa.sleep call.
        m_wake.notify_all();
        return;
    }
    // The hook runs at the script's next Lua instruction, on its own thread.
    // Setting a hook from another thread is what Lua's own interpreter does
    // from its signal handler: the state only reads the fields it sets.
    m_hookArmed = true;
    _armed.store(this);
    // With a count of 1, the hook runs at the next instruction.
    lua_sethook(m_L, &CAppControl::TracebackHook, LUA_MASKCOUNT, 1);
}

int CAppControl::TracebackCheckInMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_tracebackPending || m_overdueLogged)
        return -1;
    int64_t left = m_tracebackDeadline - MonotonicMillis();
    // Deadline 5000 and now 4300 give 700; an overdue deadline gives 0, so the check is due at
    // once.
    return left > 0 ? static_cast<int>(left) : 0;
}

void CAppControl::CheckTraceback()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_tracebackPending || m_overdueLogged || MonotonicMillis() < m_tracebackDeadline)
        return;
    m_overdueLogged = true;
    wxLogMessage("%s: the script has run no Lua instruction for %d ms: it is inside a C function (a call that "
                 "blocks, long work in C, or a coroutine); the traceback follows when it runs Lua again",
                 kTracebackTitle, static_cast<int>(kTracebackGraceMs));
}

void CAppControl::TracebackHook(lua_State* L, lua_Debug*)
{
    CAppControl* self = _armed.load();
    if (self) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // The hook is removed before writing, so the protected call inside WriteTraceback does not
        // trigger it again.
        self->m_tracebackPending = false;
        self->Disarm();
    } else {
        // With no armed control, the hook only removes itself before writing.
        lua_sethook(L, nullptr, 0, 0);
    }
    WriteTraceback(L, 1);
}

void CAppControl::WriteTraceback(lua_State* L, int level)
{
    lua_pushcfunction(L, l_traceback_text);
    lua_pushinteger(L, level);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) {
        size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        wxString message = wxString::FromUTF8(text ? text : "", size);
        if (message.empty() && size > 0)
            message = wxString(text, wxConvISO8859_1, size);
        wxLogMessage("%s", message);
    } else {
        wxLogMessage("%s: no memory left to write it", kTracebackTitle);
    }
    lua_pop(L, 1);
}
