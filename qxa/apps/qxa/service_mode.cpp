#include "qxa.h"
#include "host_trace.h"

#include <unistd.h>

#include <wx/timer.h>

#include <fdio/fdio.h>

#include "app_rules.h"

namespace {

// Under a service manager standard error is the journal: every log line goes
// there too, with the journal's priority prefix, so that journalctl -p
// selects by level.
void _journal_mirror(wxLogLevel level, const wxString& text)
{
    std::string lines = JournalLines(level, text.utf8_string());
    fdio::WriteAll(STDERR_FILENO, lines.data(), lines.size());
}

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
    QxaCore::CLog2Disk::SetMirror(&_journal_mirror);
    QxaCore::SetCrashLinePrefix("<2>");
    m_stderrInLog = true;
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
