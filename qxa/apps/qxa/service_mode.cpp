#include "qxa.h"
#include "host_trace.h"

#include <wx/timer.h>

namespace {

// Pings the service manager from the main thread's event loop.
class CWatchdogTimer : public wxTimer {
public:
    explicit CWatchdogTimer(CServiceNotifier& manager) : m_manager(manager) {}
    void Notify() override { m_manager.Watchdog(); }

private:
    CServiceNotifier& m_manager;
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
    _watchdog_timer = new CWatchdogTimer(m_serviceManager);
    _watchdog_timer->Start(WatchdogPingPeriodMs(usec));
}
