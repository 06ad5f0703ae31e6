/*
 * Runs one thread that waits on a signal descriptor and an event descriptor. SIGUSR1 goes to the
 * control's traceback request, and every other watched signal goes to the stop callback. Start
 * blocks the signals and makes both descriptors before the thread starts; Stop wakes the thread
 * through the event descriptor, joins it and closes both.
 */
#include "signal_watcher.h"
#include "app_control.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <wx/log.h>

CSignalWatcher::~CSignalWatcher()
{
    Stop();
}

bool CSignalWatcher::Start(const std::vector<int>& signals, CAppControl& control, std::function<void(int)> onStop)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    // A signal descriptor only reports blocked signals; without the block these signals would take
    // their default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_control = &control;
    m_onStop = std::move(onStop);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    m_quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_signalFd >= 0 && m_quitFd >= 0) {
        try {
            m_thread = std::thread(&CSignalWatcher::Run, this);
            return true;
        } catch (const std::system_error&) {
        }
    }
    wxLogSysError("Cannot watch the agent's signals");
    // Closes whichever descriptor was made; no thread exists yet to join.
    Stop();
    return false;
}

void CSignalWatcher::Stop()
{
    if (m_thread.joinable()) {
        uint64_t one = 1;
        ssize_t written = write(m_quitFd, &one, sizeof one);
        (void)written;
        m_thread.join();
    }
    // Resetting to -1 means a second Stop, such as the destructor's after an explicit one, closes
    // nothing twice.
    for (int* fd : {&m_signalFd, &m_quitFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void CSignalWatcher::Run()
{
    // Straight to the disk log: the framework would hold this thread's
    // messages for the main thread.
    wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_quitFd, POLLIN, 0}};
        int n = poll(fds, 2, m_control->TracebackCheckInMs());
        if (n < 0 && errno != EINTR)
            break;
        // Checked before the signals, so signals still queued at stop reach no callback.
        if (fds[1].revents)
            break;
        // A return of zero means poll waited the control's full check interval with nothing ready.
        if (n == 0)
            m_control->CheckTraceback();
        if (!(fds[0].revents & POLLIN))
            continue;
        signalfd_siginfo info;
        // The descriptor is non-blocking, so this drains every queued signal and ends when none is
        // left.
        while (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            int sig = static_cast<int>(info.ssi_signo);
            if (sig == SIGUSR1)
                m_control->RequestTraceback();
            else if (m_onStop)
                m_onStop(sig);
        }
    }
    wxLog::SetThreadActiveTarget(nullptr);
}
