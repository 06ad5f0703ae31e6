#include "qxa.h"
#include "host_trace.h"

#include <wx/timer.h>

namespace {

// Pings the service manager from the main thread's event loop, only while
// the application shows life (WatchdogMayPing): a script that spins or
// blocks must not look healthy.
class CWatchdogTimer : public wxTimer {
public:
    CWatchdogTimer(CServiceNotifier& manager, const CAppControl& control)
        : m_manager(manager), m_control(control), m_intervalMs(static_cast<int64_t>(manager.WatchdogUsec() / 1000))
    {}
    void Notify() override
    {
        if (m_control.MayPing(m_intervalMs))
            m_manager.Watchdog();
    }

private:
    CServiceNotifier& m_manager;
    const CAppControl& m_control;
    int64_t m_intervalMs;
};

// Lives until the worker ends the process.
CWatchdogTimer* _watchdog_timer = nullptr;

}  // namespace

void CAgentApp::RunService()
{
    // Before the script thread exists: the environment is changed here.
    m_serviceManager.TakeEnvironment();
    QXA_TRACE("Service mode: notifications %s, watchdog every %llu us", m_serviceManager.Enabled() ? "on" : "off",
              static_cast<unsigned long long>(m_serviceManager.WatchdogUsec()));
    RunWorker(2);
}

void CAgentApp::StartServiceWatchdog()
{
    uint64_t usec = m_serviceManager.WatchdogUsec();
    if (usec == 0 || _watchdog_timer)
        return;
    _watchdog_timer = new CWatchdogTimer(m_serviceManager, m_control);
    _watchdog_timer->Start(WatchdogPingPeriodMs(usec));
}
