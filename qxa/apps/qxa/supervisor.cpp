// Background mode: the daemon start in the launching process and the
// supervisor that forks, watches and restarts the worker. The decisions live
// in supervisor_logic; this file only does the system calls.
#include "qxa.h"
#include "supervisor_logic.h"
#include "system_paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>

namespace {

// Read by pass_signal; written with SIGTERM blocked.
std::string _the_pid_file;
pid_t _my_pid = 0;
// SIGTERMs handled by pass_signal.
volatile sig_atomic_t once = 0;

void _removePidFile(const wxString& path)
{
    wxCharBuffer name = path.fn_str();
    if (access(name, F_OK) == 0)
        unlink(name);
}

// A wait of `ms` milliseconds that signals do not cut short, except a SIGTERM
// for the supervisor (pass_signal counted one more than `sigtermsSeen`).
void _sleepMillis(int ms, int sigtermsSeen)
{
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
        if (once != sigtermsSeen)
            return;
    }
}

// The parent side of a daemon fork ends here; _exit keeps the child's copies
// of buffers and exit handlers from running twice.
[[noreturn]] void _endForkParent()
{
    _exit(0);
}

void _stopDriver()
{
    wxString script = DriverControlScript();
    if (access(script.fn_str(), X_OK) != 0)
        return;
    wxArrayString args;
    args.Add("stopmod");
    wxString output;
    wxString errorText;
    int exitCode = 0;
    if (QxaCore::Execute(script, args, output, exitCode, errorText))
        wxLogMessage("Driver stopped using %s", script);
    else
        wxLogError("Error stopping driver: %s", errorText);
}

void _reportWorkerEnd(int status)
{
    WorkerEndReport report = DescribeWorkerEnd(status);
    if (report.level == ReportLevel::Error)
        wxLogError("%s", report.text);
    else
        wxLogVerbose("%s", report.text);
}

// Blocks SIGCHLD for good and (re)installs pass_signal for SIGTERM; SIGTERM
// stays blocked while the handler's data is written.
void _installSupervisorSignals(const wxString& pidFile)
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGTERM);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &block, &before);

    std::string path(pidFile.fn_str());
    if (_the_pid_file != path)
        _the_pid_file = path;
    _my_pid = getpid();

    struct sigaction action = {};
    action.sa_sigaction = pass_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGTERM, &action, nullptr);

    if (!sigismember(&before, SIGTERM)) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
    }
}

}  // namespace

void pass_signal(int, siginfo_t* info, void*)
{
    if (info && info->si_pid == _my_pid)
        return;
    ++once;
    if (once == 1) {
        if (access(_the_pid_file.c_str(), F_OK) == 0)
            unlink(_the_pid_file.c_str());
        kill(0, SIGTERM);
        return;
    }
    kill(0, SIGTERM);
    // exit() is not safe in a handler: it could run exit handlers that wait
    // for a lock the interrupted code holds.
    _exit(0);
}

int CAgentApp::RunBackground()
{
    m_pidFile = wxString::Format("%s/%s.pid", PidFileDirectory(), GetAppName());

    int pid = QxaCore::ReadPidFile(m_pidFile);
    if (pid != 0) {
        if (kill(pid, 0) == 0 || errno != ESRCH) {
            wxLogError("%.128s present, exiting", m_pidFile);
            wxLog::FlushActive();
            exit(1);
        }
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile, pid);
    }

    wxLog::FlushActive();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        wxLogSysError("Unable to fork");
        return -1;
    }
    if (child > 0)
        _endForkParent();

    setsid();
    if (chdir(m_dom->GetWxString("app.path.work").mb_str(wxConvLibc)) != 0) {
        // The supervisor runs on from wherever it is; its paths are absolute.
    }

    child = fork();
    if (child < 0) {
        wxLogSysError("Unable to do 2nd fork");
        return -1;
    }
    if (child > 0)
        _endForkParent();

    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr)) {
        wxLogSysError("Unable to redirect the standard streams to /dev/null");
    }
    QxaCore::WritePidFile(m_pidFile);
    return RunSupervisor();
}

int CAgentApp::RunSupervisor()
{
    StartRing ring;
    ClearStartRing(ring);

    // A worker starts with the signal state the supervisor had before its
    // first worker, not with the supervisor's own SIGTERM handling.
    sigset_t workerMask;
    sigprocmask(SIG_SETMASK, nullptr, &workerMask);

    int sigtermsSeen = once;
    for (;;) {
        StartDecision start = DecideNextStart(ring, static_cast<int64_t>(time(nullptr)));
        if (start.refused) {
            wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less "
                       "than %d seconds)",
                       start.recentStarts, static_cast<int>(kRestartWindowSeconds));
            _removePidFile(m_pidFile);
            return -1;
        }
        if (start.delayMillis > 0) {
            wxLogVerbose("Delaying %dms before restart %d", start.delayMillis, start.recentStarts);
            _sleepMillis(start.delayMillis, sigtermsSeen);
        }
        // A SIGTERM that came while no worker ran reached nobody: it ends
        // the supervisor instead of starting another worker.
        if (once != sigtermsSeen) {
            _removePidFile(m_pidFile);
            return 0;
        }

        wxLog::FlushActive();
        fflush(nullptr);
        pid_t worker = fork();
        if (worker < 0) {
            wxLogSysError("Unable to fork child");
            _removePidFile(m_pidFile);
            return -1;
        }
        if (worker == 0) {
            signal(SIGTERM, SIG_DFL);
            sigprocmask(SIG_SETMASK, &workerMask, nullptr);
            RunWorker(2);
        }

        _installSupervisorSignals(m_pidFile);

        int status = 0;
        for (;;) {
            pid_t reported = waitpid(worker, &status, 0);
            if (reported == worker)
                break;
            if (reported != -1)
                continue;
            if (errno == EINTR) {
                wxLogWarning("Waiting for child process interrupted - Try again");
                continue;
            }
            wxLogSysError("Error waiting for child process");
            _removePidFile(m_pidFile);
            return -1;
        }
        sigtermsSeen = once;

        _reportWorkerEnd(status);
        WorkerVerdict verdict = JudgeWorkerEnd(status);
        switch (verdict.action) {
        case WorkerAction::StopDriverThenRestart:
            _stopDriver();
            break;
        case WorkerAction::EndSupervisor:
            _removePidFile(m_pidFile);
            return verdict.supervisorStatus;
        case WorkerAction::Restart:
            break;
        }
    }
}
