/*
 * Runs one service's check function on a thread of its own each time it is signalled, and tracks
 * failures toward fail-open mode. ThreadStart creates the thread and ThreadStop cancels and joins
 * it; the thread waits in WaitSignal, marks itself checking, calls m_checkFunc and passes the
 * result to UpdateMonitorStatus. IncreaseFailureCount, called from outside, turns fail-open on
 * once the count reaches TriggerFailOpenCount, and a later successful check turns it off and
 * resets the count. Both changes go to the engine's fail-open mask for m_srvId.
 */
#include "hcengine/hc_internal.h"

int32_t HCMonitorThread::TriggerFailOpenCount = 3;

HCMonitorThread::HCMonitorThread()
    : m_started(false), m_failOpened(false), m_failureCount(0), m_checking(false), m_srvId(0), m_checkFunc(nullptr),
      m_thread()
{
    pthread_mutex_init(&m_statusMutex, nullptr);
    pthread_mutex_init(&m_signalMutex, nullptr);
    pthread_cond_init(&m_signalCond, nullptr);
}

HCMonitorThread::~HCMonitorThread()
{
    // The thread is stopped before the mutexes and condition it waits on are destroyed.
    ThreadStop();
    pthread_cond_destroy(&m_signalCond);
    pthread_mutex_destroy(&m_signalMutex);
    pthread_mutex_destroy(&m_statusMutex);
}

bool HCMonitorThread::ThreadStart()
{
    // A second thread would never be stopped and would outlive the object.
    if (m_started)
        return true;
    int rc = pthread_create(&m_thread, nullptr, ThreadMonitorEntryFunc, this);
    if (rc != 0) {
        HC_LOG(HC_LOG_ERR, "[MT] %s: pthread_create() failed: rc=%d", m_name.c_str(), rc);
        return false;
    }
    m_started = true;
    HC_LOG(HC_LOG_DEBUG, "[MT] %s: Monitor thread started", m_name.c_str());
    return true;
}

void HCMonitorThread::ThreadStop()
{
    if (!m_started)
        return;
    HC_LOG(HC_LOG_DEBUG, "[MT] %s: Canceling monitor thread", m_name.c_str());
    // Cancellation acts only inside WaitSignal, so the join may wait for a running check to
    // return.
    pthread_cancel(m_thread);
    pthread_join(m_thread, nullptr);
    m_started = false;
    HC_LOG(HC_LOG_DEBUG, "[MT] %s: Monitor thread stopped", m_name.c_str());
}

void HCMonitorThread::SendSignal()
{
    // A signal that arrives during a check is dropped rather than queued.
    if (IsChecking()) {
        HC_LOG(HC_LOG_DEBUG, "[MT] %s: Doing monitor checking, give up", m_name.c_str());
        return;
    }
    int rc = pthread_cond_signal(&m_signalCond);
    if (rc != 0)
        HC_LOG(HC_LOG_ERR, "[MT] %s: pthread_cond_signal() failed, rc=%d", m_name.c_str(), rc);
    else
        HC_LOG(HC_LOG_DEBUG, "[MT] %s: Send signal successfully", m_name.c_str());
}

void HCMonitorThread::IncreaseFailureCount()
{
    pthread_mutex_lock(&m_statusMutex);
    if (m_failOpened) {
        pthread_mutex_unlock(&m_statusMutex);
        return;
    }
    // With TriggerFailOpenCount 3, the first two calls only count; the third sets fail-open, and
    // later calls return early with the count left at 3.
    if (++m_failureCount < TriggerFailOpenCount) {
        pthread_mutex_unlock(&m_statusMutex);
        return;
    }
    m_failOpened = true;
    pthread_mutex_unlock(&m_statusMutex);
    HC_LOG(HC_LOG_NOTICE, "[MT] %s: Turn ON Fail-Open mode", m_name.c_str());
    // The engine is told outside the status lock because it takes its own lock and may rewrite the
    // state file.
    Singleton<HCEngine>::GetInstance().UpdateServiceFailOpenState(m_srvId, true);
}

void HCMonitorThread::UpdateMonitorStatus(bool ok)
{
    // A failed check changes nothing here; failures are counted only through IncreaseFailureCount.
    if (!ok)
        return;
    pthread_mutex_lock(&m_statusMutex);
    if (!m_failOpened) {
        pthread_mutex_unlock(&m_statusMutex);
        return;
    }
    m_failOpened = false;
    m_failureCount = 0;
    pthread_mutex_unlock(&m_statusMutex);
    HC_LOG(HC_LOG_NOTICE, "[MT] %s: Turn OFF Fail-Open mode", m_name.c_str());
    Singleton<HCEngine>::GetInstance().UpdateServiceFailOpenState(m_srvId, false);
}

bool HCMonitorThread::IsFailOpened()
{
    return HCLockedRead(&m_statusMutex, m_failOpened);
}

bool HCMonitorThread::IsChecking()
{
    return HCLockedRead(&m_statusMutex, m_checking);
}

void HCMonitorThread::SetChecking(bool checking)
{
    HCLockedWrite(&m_statusMutex, m_checking, checking);
}

int32_t HCMonitorThread::GetFailureCount()
{
    return HCLockedRead(&m_statusMutex, m_failureCount);
}

void HCMonitorThread::WaitSignal()
{
    HCCancellableWait(&m_signalCond, &m_signalMutex);
}

void* HCMonitorThread::ThreadMonitorEntryFunc(void* arg)
{
    if (arg == nullptr)
        return nullptr;
    auto* monitor = static_cast<HCMonitorThread*>(arg);
    // A stop is honoured only while waiting; a running check (the service's
    // own code) is allowed to finish first.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    for (;;) {
        monitor->WaitSignal();
        HC_LOG(HC_LOG_DEBUG, "[MT] %s: Receive signal", monitor->m_name.c_str());
        // Without a check function the thread only consumes signals.
        if (monitor->m_checkFunc != nullptr) {
            monitor->SetChecking(true);
            monitor->UpdateMonitorStatus(monitor->m_checkFunc());
            monitor->SetChecking(false);
        }
    }
    return nullptr;
}
