// Background mode: the daemon start in the launching process and the
// supervisor that forks, watches and restarts the worker. The decisions live
// in supervisor_logic; this file only does the system calls.
//
// The supervisor takes its signals synchronously: it keeps the signals it
// answers blocked and waits for them together with its worker's end
// (sigtimedwait), so it can log, time a stop out and kill its worker without
// doing any of that inside a signal handler.
#include "qxa.h"
#include "config_check.h"
#include "daemon.h"
#include "signals.h"
#include "supervisor_logic.h"
#include "system_paths.h"

#include <qxa_core/domain_keys.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/config.h>
#include <wx/log.h>

namespace {

// Read by pass_signal; written before the supervisor takes any signal.
std::string _the_pid_file;
pid_t _my_pid = 0;
// Stop requests handled by pass_signal.
volatile sig_atomic_t _once = 0;

int _stopTimeoutSeconds = kDefaultStopTimeoutSeconds;
// The daemon's ends of the launcher's pipes; a worker inherits them.
CLaunchChannel _launcher;
// The workers' standard output and error on their way to the log.
CWorkerOutput _output;
// The worker whose output is being relayed.
pid_t _output_pid = 0;
// The supervisor's answered signals as a descriptor, so that it can wait for
// them and its workers' output at once; -1 when it could not be made.
int _signal_fd = -1;

// How long a start waits for a lock that another agent holds.
const int kBusyLockWaitMillis = 1000;
const int kBusyLockPollMillis = 50;

const int kAnsweredSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};

sigset_t _answered_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kAnsweredSignals)
        sigaddset(&set, sig);
    return set;
}

int64_t _now_millis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void _remove_pid_file(const wxString& path)
{
    wxCharBuffer name = path.fn_str();
    if (access(name, F_OK) == 0)
        unlink(name);
}

// Logs an error the launcher should also show, while it still listens.
void _log_error_and_tell(const wxString& text)
{
    wxLogError("%s", text);
    _launcher.Tell(text);
}

// A system error (the last one) logged and shown by the launcher.
void _sys_error_and_tell(const char* what)
{
    int err = errno;
    wxLogSysError(err, "%s", what);
    _launcher.Tell(wxString::Format("%s (error %d: %s)", what, err, wxSysErrorMsgStr(err)));
}

void _stop_driver()
{
    wxString script = DriverControlScript();
    if (access(script.fn_str(), X_OK) != 0)
        return;
    wxArrayString args;
    args.Add("stopmod");
    wxString output;
    wxString errorText;
    int exitCode = 0;
    if (QxaCore::Execute(script, args, output, exitCode, errorText, DriverStepTimeoutMillis()))
        wxLogMessage("Driver stopped using %s", script);
    else
        wxLogError("Error stopping driver: %s", errorText);
}

void _report_worker_end(int status)
{
    WorkerEndReport report = DescribeWorkerEnd(status);
    if (report.level == ReportLevel::Error)
        wxLogError("%s", report.text);
    else
        wxLogVerbose("%s", report.text);
    _launcher.Tell(report.text);
}

// Waits for one answered signal, at most `waitMillis` (-1: no limit),
// relaying the workers' output meanwhile; 0 when the time ran out or the wait
// was interrupted.
int _wait_for_signal(int64_t waitMillis, siginfo_t& info)
{
    if (_signal_fd < 0) {
        sigset_t set = _answered_signals();
        timespec limit;
        limit.tv_sec = static_cast<time_t>(waitMillis / 1000);
        limit.tv_nsec = static_cast<long>(waitMillis % 1000) * 1000000L;
        int sig = sigtimedwait(&set, &info, waitMillis < 0 ? nullptr : &limit);
        return sig < 0 ? 0 : sig;
    }
    int64_t end = _now_millis() + waitMillis;
    for (;;) {
        int64_t left = waitMillis < 0 ? -1 : std::max<int64_t>(0, end - _now_millis());
        pollfd fds[3] = {{_signal_fd, POLLIN, 0}, {_output.OutFd(), POLLIN, 0}, {_output.ErrFd(), POLLIN, 0}};
        int n = poll(fds, 3, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (n < 0)
            return 0;
        if (fds[1].revents)
            _output.Drain(fds[1].fd, _output_pid);
        if (fds[2].revents)
            _output.Drain(fds[2].fd, _output_pid);
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo taken;
            if (read(_signal_fd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
                memset(&info, 0, sizeof info);
                info.si_signo = static_cast<int>(taken.ssi_signo);
                info.si_pid = static_cast<pid_t>(taken.ssi_pid);
                return info.si_signo;
            }
        }
        if (n == 0)
            return 0;
    }
}

// Answers a signal to the supervisor; true when it asked for a stop.
bool _answer_signal(int sig, siginfo_t& info)
{
    switch (ClassifySupervisorSignal(sig)) {
    case SupervisorSignal::Stop: {
        int before = _once;
        pass_signal(sig, &info, nullptr);
        return _once != before;
    }
    case SupervisorSignal::LogAndIgnore: {
        const char* name = sigdescr_np(sig);
        wxLogMessage("Signal %d (%s) received and ignored", sig, name ? name : "Unknown Signal");
        return false;
    }
    case SupervisorSignal::Ignore: return false;
    }
    return false;
}

// A delay before a restart that only a stop request cuts short; the
// supervisor's other signals are answered on the way.
void _delay(int ms)
{
    int64_t end = _now_millis() + ms;
    int before = _once;
    for (;;) {
        int64_t left = end - _now_millis();
        siginfo_t info;
        int sig = _wait_for_signal(left > 0 ? left : 0, info);
        if (sig != 0)
            _answer_signal(sig, info);
        if (_once != before || (sig == 0 && left <= 0))
            return;
    }
}

// The supervisor answers its signals only through _wait_for_signal. Default
// dispositions, because a signal ignored by whoever started the agent would
// be dropped even while blocked; SIGPIPE ignored, so a launcher that went
// away cannot end the supervisor or a starting worker.
void _take_supervisor_signals()
{
    for (int sig : kAnsweredSignals)
        signal(sig, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = _answered_signals();
    sigprocmask(SIG_SETMASK, &set, nullptr);
    _signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (_signal_fd < 0)
        wxLogSysError("Cannot wait for signals and output together; workers' output is not logged");
}

// First steps of a forked worker: it must not outlive its supervisor, and it
// starts from a clean signal mask (SIGTERM stays blocked, as the worker run
// blocks it anyway).
// Returns whether standard error goes to the log from the start (no launcher
// reads it any more).
bool _become_worker(pid_t supervisor)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A supervisor that died before the line above sent no signal.
    if (getppid() != supervisor)
        _exit(1);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (_signal_fd >= 0)
        close(_signal_fd);
    _signal_fd = -1;
    bool launcherReads = _launcher.IsOpen();
    _launcher.HandToWorker();
    if (_output.IsOpen()) {
        _output.HandToWorker(!launcherReads);
        return !launcherReads;
    }
    return false;
}

// Ends the launching process with `status` after `text` on its standard error.
[[noreturn]] void _end_launcher(int status, const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    _exit(status);
}

[[noreturn]] void _launch_failure(const wxString& text)
{
    wxLogError("%s", text);
    wxLog::FlushActive();
    _end_launcher(1, (text + "\n").utf8_string());
}

}  // namespace

void pass_signal(int, siginfo_t* info, void*)
{
    if (info && info->si_pid == _my_pid)
        return;
    ++_once;
    if (_once == 1 && access(_the_pid_file.c_str(), F_OK) == 0)
        unlink(_the_pid_file.c_str());
    kill(0, SIGTERM);
}

void CAgentApp::ReportStarted()
{
    bool toLog = _launcher.IsOpen() && _output.StderrTarget() >= 0;
    _launcher.StartedInWorker(_output.StderrTarget());
    _output.CloseWorkerEnds();
    if (toLog)
        m_stderrInLog = true;
}

int CAgentApp::RunBackground()
{
    WaitForStartupInit();
    m_pidFile = wxString::Format("%s/%s.pid", PidFileDirectory(), GetAppName());
    const wxConfigBase* config = wxConfigBase::Get(false);
    _stopTimeoutSeconds =
        TimeoutSecondsOrDefault(static_cast<long>(ConfiguredNumber(config, "StopTimeout")), kDefaultStopTimeoutSeconds);
    int startTimeout = TimeoutSecondsOrDefault(static_cast<long>(ConfiguredNumber(config, "StartTimeout")),
                                               kDefaultStartTimeoutSeconds);
    wxString logFile = m_dom->GetWxString(QxaCore::DomKey::kPathWork) + "/" + GetAppName() + ".log";

    OpenMissingStandardStreams();
    // The lock is taken here, so a refusal reaches the operator directly; the
    // supervisor inherits the locked descriptor and keeps it.
    int lock = -1;
    wxString error;
    InstanceLock taken = TakeInstanceLock(m_pidFile + ".lock", lock, error);
    // The processes of an agent killed a moment ago hold the lock until they
    // have finished dying; a start right after waits for that, briefly.
    for (int waited = 0; taken == InstanceLock::Busy && waited < kBusyLockWaitMillis; waited += kBusyLockPollMillis) {
        usleep(kBusyLockPollMillis * 1000);
        taken = TakeInstanceLock(m_pidFile + ".lock", lock, error);
    }
    switch (taken) {
    case InstanceLock::Busy: _launch_failure(wxString::Format("%.128s present, exiting", m_pidFile));
    case InstanceLock::Failed: _launch_failure(wxString::Format("Cannot take the pid file %s: %s", m_pidFile, error));
    case InstanceLock::Taken: break;
    }
    int pid = QxaCore::ReadPidFile(m_pidFile);
    if (pid != 0)
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile, pid);

    if (!_launcher.Open(error))
        _launch_failure("Cannot start the agent in the background: " + error);

    wxLog::FlushActive();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        wxLogSysError("Unable to fork");
        return -1;
    }
    if (child > 0) {
        std::string text;
        LaunchReport report = _launcher.Await(startTimeout, text);
        LaunchVerdict verdict = JudgeLaunch(report, startTimeout, logFile);
        if (!verdict.note.empty()) {
            if (verdict.status != 0)
                wxLogError("%s", verdict.note);
            else
                wxLogWarning("%s", verdict.note);
            wxLog::FlushActive();
            text += (verdict.note + "\n").utf8_string();
        }
        _end_launcher(verdict.status, text);
    }

    _launcher.CloseLauncherEnds();
    setsid();
    if (chdir(m_dom->GetWxString(QxaCore::DomKey::kPathWork).mb_str(wxConvLibc)) != 0) {
        // The supervisor runs on from wherever it is; its paths are absolute.
    }
    std::vector<int> keep = _launcher.DaemonEnds();
    keep.push_back(lock);
    CloseInheritedDescriptors(keep);

    child = fork();
    if (child < 0) {
        _sys_error_and_tell("Unable to do 2nd fork");
        return -1;
    }
    if (child > 0)
        _exit(0);

    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
        wxLogSysError("Unable to redirect the standard streams to /dev/null");
    }
    if (!WritePidFileExclusively(m_pidFile, getpid(), error)) {
        _log_error_and_tell(wxString::Format("Cannot take the pid file %s: %s", m_pidFile, error));
        return -1;
    }
    _launcher.Report(CLaunchChannel::kPidFileTaken);
    return RunSupervisor();
}

int CAgentApp::RunSupervisor()
{
    _the_pid_file = std::string(m_pidFile.fn_str());
    _my_pid = getpid();
    _take_supervisor_signals();

    wxString error;
    if (!_output.Open(error))
        wxLogError("Cannot relay the workers' output to the log: %s", error);

    StartRing ring;
    ClearStartRing(ring);
    int sigtermsSeen = _once;
    for (;;) {
        StartDecision start = DecideNextStart(ring, static_cast<int64_t>(time(nullptr)));
        if (start.refused) {
            _log_error_and_tell(wxString::Format("Too many restarts in too short of a time, exiting (%d "
                                                 "restarts in less than %d seconds)",
                                                 start.recentStarts, static_cast<int>(kRestartWindowSeconds)));
            _remove_pid_file(m_pidFile);
            return -1;
        }
        if (start.delayMillis > 0)
            wxLogVerbose("Delaying %dms before restart %d", start.delayMillis, start.recentStarts);
        // Also answers signals that came while no wait was running.
        _delay(start.delayMillis);
        // A stop that came while no worker ran reached nobody: it ends the
        // supervisor instead of starting another worker.
        if (_once != sigtermsSeen) {
            _remove_pid_file(m_pidFile);
            return 0;
        }
        if (_launcher.IsOpen() && !_launcher.LauncherListens())
            _launcher.CloseDaemonEnds();

        wxLog::FlushActive();
        fflush(nullptr);
        pid_t worker = fork();
        if (worker < 0) {
            _sys_error_and_tell("Unable to fork child");
            _remove_pid_file(m_pidFile);
            return -1;
        }
        if (worker == 0) {
            if (_become_worker(_my_pid))
                m_stderrInLog = true;
            RunWorker(2);
        }
        _output_pid = worker;

        StopState stop;
        int status = 0;
        for (;;) {
            pid_t reported = waitpid(worker, &status, WNOHANG);
            if (reported == worker)
                break;
            if (reported < 0 && errno != EINTR) {
                wxLogSysError("Error waiting for child process");
                _remove_pid_file(m_pidFile);
                return -1;
            }
            StopStep step = DecideStopStep(stop, _now_millis());
            if (step.action == StopAction::KillWorker) {
                if (step.reason == KillReason::StopTimeout)
                    wxLogError("The worker (pid %d) did not stop within %d seconds; killing it",
                               static_cast<int>(worker), _stopTimeoutSeconds);
                else
                    wxLogWarning("Stop requested again; killing the worker (pid %d)", static_cast<int>(worker));
                kill(worker, SIGKILL);
                stop.workerKilled = true;
                continue;
            }
            siginfo_t info;
            int sig = _wait_for_signal(step.waitMillis, info);
            if (sig == 0 || sig == SIGCHLD)
                continue;
            wxLogInfo("Waiting for child process interrupted - Try again");
            if (_answer_signal(sig, info))
                NoteStopRequest(stop, _now_millis(), _stopTimeoutSeconds);
        }
        sigtermsSeen = _once;
        _output.Flush(worker);

        _report_worker_end(status);
        WorkerVerdict verdict = JudgeWorkerEnd(status, stop.requests);
        switch (verdict.action) {
        case WorkerAction::StopDriverThenRestart: _stop_driver(); break;
        case WorkerAction::EndSupervisor: _remove_pid_file(m_pidFile); return verdict.supervisorStatus;
        case WorkerAction::Restart: break;
        }
    }
}
