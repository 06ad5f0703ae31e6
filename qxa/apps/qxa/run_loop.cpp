#include "qxa.h"
#include "script_thread.h"
#include "signal_watcher.h"

#include <cstdio>
#include <cstdlib>

#include <wx/evtloop.h>

namespace {

wxEventLoopBase* _mainLoop = nullptr;

}  // namespace

int CAgentApp::s_rawArgc = 0;
char** CAgentApp::s_rawArgv = nullptr;

void CAgentApp::KeepRawArguments(int argc, char** argv)
{
    s_rawArgc = argc;
    s_rawArgv = argv;
}

int CAgentApp::OnRun()
{
    if (m_settings.check)
        return RunCheck();
    if (!SetupFipsMode())
        return 0;
    if (m_settings.background)
        return RunBackground();
    if (m_settings.service)
        RunService();
    RunWorker(1);
}

void CAgentApp::RunWorker(int firstStep)
{
    if (firstStep <= 1)
        wxLog::SetLogLevel(wxLOG_Max);
    // Where the script's output is a pipe or the journal, each line goes out
    // as it is printed, not when a buffer fills or the process ends; standard
    // error (reopened by the daemon start, which made it buffered) at once.
    if (WaitsForStopSignal()) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        setvbuf(stderr, nullptr, _IONBF, 0);
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    Bind(wxEVT_IDLE, &CAgentApp::OnIdle, this);
    // The disk log is made on first use, and only the main thread makes it:
    // without it the script thread's messages would wait for a main thread
    // that may never flush them.
    wxLog::GetActiveTarget();
    // Signals the watcher takes: a traceback request in every run; the stop
    // requests where the script waits for one (elsewhere SIGINT and SIGTERM
    // end the process at once).
    std::vector<int> watched{SIGUSR1};
    if (WaitsForStopSignal()) {
        watched.push_back(SIGTERM);
        watched.push_back(SIGINT);
    }
    CSignalWatcher watcher;
    watcher.Start(watched, m_control, [this](int sig) { OnStopSignal(sig); });

    // The framework's own MainLoop() deletes the loop the moment it returns,
    // while the script thread (or another) may still be waking it to queue a
    // result or a log line: run it here and keep it until the process ends.
    // Made before the script thread starts, which may wake it at once.
    _mainLoop = CreateMainLoop();
    CScriptThread script;
    script.SetDom(m_dom);
    script.start(50, true, 0);
    // The OpenSSL start-up has had the script's start to run beside; join it
    // now, so that a stop signal ending the process leaves no thread behind.
    WaitForStartupInit();
    // Nothing waits for SIGTERM in the foreground: let it reach the handler
    // (or its default action) instead of leaving the agent deaf to it.
    if (!WaitsForStopSignal())
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

    StartServiceWatchdog();
    m_mainLoop = _mainLoop;
    OnLaunched();
    int status = _mainLoop->Run();
    m_mainLoop = nullptr;
    m_serviceManager.Stopping();
    script.requestExit();
    script.join();
    watcher.Stop();
    wxLog::FlushActive();
    TerminationCleanup();
    exit(status);
}

void CAgentApp::OnStopSignal(int sig)
{
    if (!m_control.RequestStop(sig)) {
        wxLogInfo("Signal %d: the stop is already under way", sig);
        return;
    }
    wxLogInfo("sigwait(): caught signal %d", sig);
    m_serviceManager.Stopping();
}

void CAgentApp::HandScriptResult(int rc)
{
    m_scriptResult = rc;
    m_scriptDone = true;
    // Queueing an event is the framework's thread-safe way in: the main thread
    // then asks its own loop to exit (OnIdle). Touching the loop from here
    // could race with the main thread leaving and destroying it.
    QueueEvent(new wxIdleEvent);
}

void CAgentApp::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // Also picks up a result that arrived before the loop existed.
    if (m_scriptDone) {
        if (wxEventLoopBase* loop = GetMainLoop())
            loop->ScheduleExit(m_scriptResult);
    }
}
