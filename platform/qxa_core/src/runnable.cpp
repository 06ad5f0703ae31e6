/*
 * A wxThread wrapper whose run state is kept under m_lock: Entry records the thread id and a
 * running flag around OnRun, start creates and runs the thread at most once at a time, and join
 * waits for it, with later joiners waiting on the first. Shutdown takes three steps: requestExit
 * sets a flag and wakes TestDestroy waits, interrupt sends SigThreadDelete to the running thread
 * to break blocking calls, and join waits. Awaken wakes a TestDestroy wait without asking for
 * exit. Detached threads are never joined here.
 */
#include "qxa_core/qxa_core.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <wx/time.h>

#include "internal.h"

namespace QxaCore {

int CRunnable::SigThreadDelete = SIGRTMIN + 2;

namespace {

void _interrupt_handler(int) {}

// The default action of a real-time signal ends the process; until the
// application installs its own handler, the signal only interrupts.
void _ensure_interrupt_handler()
{
    struct sigaction current;
    if (sigaction(CRunnable::SigThreadDelete, nullptr, &current) != 0)
        return;
    // Only a default disposition is replaced; a handler the application set, of either kind, is
    // kept.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        // Installed without SA_RESTART, so a blocking system call in the signalled thread returns
        // with EINTR.
        action.sa_handler = _interrupt_handler;
        sigemptyset(&action.sa_mask);
        sigaction(CRunnable::SigThreadDelete, &action, nullptr);
    }
}

}  // namespace

CRunnable::CRunnable(bool detached, int priority, bool autoDelete)
    : wxThread(detached ? wxTHREAD_DETACHED : wxTHREAD_JOINABLE), m_wake(m_lock), m_detached(detached),
      m_autoDelete(autoDelete), m_priority(priority)
{}

CRunnable::~CRunnable()
{
    // A detached thread is never joined.
    if (m_detached)
        return;
    bool needJoin;
    {
        wxMutexLocker guard(m_lock);
        needJoin = m_started;
    }
    if (needJoin) {
        // Without the signal, a thread blocked in a system call might never see the exit flag.
        requestExit();
        interrupt();
        join();
    }
}

void CRunnable::Delete(void** rc)
{
    requestExit();
    interrupt();
    join();
    if (rc) {
        wxMutexLocker guard(m_lock);
        *rc = m_exitCode;
    }
    // Only a joinable thread deletes itself here, after join has returned.
    if (m_autoDelete && !m_detached)
        delete this;
}

wxString CRunnable::GetThreadName() const
{
    return "CRunnable";
}

void CRunnable::Awaken()
{
    wxMutexLocker guard(m_lock);
    m_awakened = true;
    m_wake.Broadcast();
}

void CRunnable::interrupt()
{
    _ensure_interrupt_handler();
    wxMutexLocker guard(m_lock);
    if (m_running)
        pthread_kill(m_tid, SigThreadDelete);
}

void CRunnable::requestExit()
{
    wxMutexLocker guard(m_lock);
    m_exitRequested = true;
    m_wake.Broadcast();
}

bool CRunnable::TestDestroy(unsigned ms, bool* awakened)
{
    wxMutexLocker guard(m_lock);
    // A pending awakening or exit request returns at once, without waiting.
    if (ms > 0 && !m_exitRequested && !m_awakened) {
        // Waits are measured against one deadline, so wake-ups that change nothing do not lengthen
        // the total: woken after 30 of 100 ms, the next wait is 70 ms.
        wxLongLong deadline = wxGetLocalTimeMillis() + ms;
        for (;;) {
            wxLongLong left = deadline - wxGetLocalTimeMillis();
            if (left <= 0)
                break;
            m_wake.WaitTimeout(static_cast<unsigned long>(left.GetValue()));
            if (m_exitRequested || m_awakened)
                break;
        }
    }
    bool woke = m_awakened;
    // Each awakening is consumed by the first TestDestroy that sees it.
    m_awakened = false;
    if (awakened)
        *awakened = woke;
    return m_exitRequested;
}

bool CRunnable::TestDestroy()
{
    return exitRequested() || wxThread::TestDestroy();
}

bool CRunnable::exitRequested() const
{
    wxMutexLocker guard(m_lock);
    return m_exitRequested;
}

bool CRunnable::start(int priority, bool joinable, unsigned stackSize)
{
    // The thread's mode is fixed by the constructor; start only checks that the caller agrees with
    // it.
    if (joinable == m_detached) {
        wxLogError("%s: cannot start a %s thread as %s", GetThreadName(), m_detached ? "detached" : "joinable",
                   joinable ? "joinable" : "detached");
        return false;
    }
    {
        wxMutexLocker guard(m_lock);
        if (m_started)
            return false;
        // Claimed under the lock so two callers cannot both create the thread; cleared on failure
        // so start can be tried again.
        m_started = true;
    }
    _ensure_interrupt_handler();
    if (Create(stackSize) != wxTHREAD_NO_ERROR) {
        wxLogError("%s: cannot create the thread", GetThreadName());
        wxMutexLocker guard(m_lock);
        m_started = false;
        return false;
    }
    int p = priority >= 0 ? priority : m_priority;
    // Priorities above 100 are clamped to 100; a negative value leaves the default.
    if (p >= 0)
        SetPriority(static_cast<unsigned>(std::min(p, 100)));
    if (Run() != wxTHREAD_NO_ERROR) {
        wxLogError("%s: cannot run the thread", GetThreadName());
        wxMutexLocker guard(m_lock);
        m_started = false;
        return false;
    }
    return true;
}

void CRunnable::join()
{
    if (m_detached)
        return;
    {
        wxMutexLocker guard(m_lock);
        // A thread cannot wait for itself, so a join from inside its own Entry returns at once.
        if (!m_started || (m_running && pthread_equal(m_tid, pthread_self())))
            return;
        if (m_joining) {
            // Another caller is already waiting for the thread; wait for it.
            while (!m_joined)
                m_wake.Wait();
            return;
        }
        m_joining = true;
    }
    // Waited for without holding m_lock, which the ending thread needs in order to clear
    // m_running.
    ExitCode code = Wait(wxTHREAD_WAIT_BLOCK);
    wxMutexLocker guard(m_lock);
    m_exitCode = code;
    m_joined = true;
    m_wake.Broadcast();
}

wxThread::ExitCode CRunnable::Entry()
{
    {
        wxMutexLocker guard(m_lock);
        m_tid = pthread_self();
        m_running = true;
    }
    // Linux thread names hold at most 15 bytes plus the terminator.
    std::string name = detail::ToUtf8(GetThreadName()).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    OnRun();
    {
        wxMutexLocker guard(m_lock);
        // Once cleared, interrupt no longer signals a thread that has left OnRun.
        m_running = false;
    }
    return nullptr;
}

}  // namespace QxaCore
