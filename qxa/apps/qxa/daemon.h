// System-call helpers of the background start: the instance lock and the pid
// file, the launcher's report channel, and descriptor hygiene. The decisions
// around them live in supervisor_logic.
#ifndef QXA_APPS_QXA_DAEMON_H
#define QXA_APPS_QXA_DAEMON_H

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

#include <wx/string.h>

#include "supervisor_logic.h"

// One supervisor per application name: the lock file "<pid file>.lock" is
// held with flock by the supervisor (and inherited by its workers) for their
// whole life. It is a file of its own, not the pid file, because the pid file
// is replaced by rename when written (a lock on the old file would not carry
// over) and removed as soon as a stop begins, while the supervisor still
// waits for its worker. The lock file is never removed: removing it would let
// a second start lock a fresh file while the first still holds the old one.
enum class InstanceLock { Taken, Busy, Failed };

// Opens (creating it if needed, never through a symlink) and locks
// `lockFile` without waiting. On Taken, `fd` holds the open lock (close-on-
// exec); on Failed, `error` says why.
InstanceLock TakeInstanceLock(const wxString& lockFile, int& fd, wxString& error);

// Writes "<pid>\n" to `pidFile`: a temporary file beside it with an
// unpredictable name is created exclusively (never through a symlink),
// written, flushed, then renamed over `pidFile`.
bool WritePidFileExclusively(const wxString& pidFile, pid_t pid, wxString& error);

// Closes every descriptor above standard error except those in `keep`.
void CloseInheritedDescriptors(const std::vector<int>& keep);
// Opens /dev/null on whichever of the three standard descriptors the caller
// left closed, so no file or pipe opened later takes their numbers.
void OpenMissingStandardStreams();

// The launcher waits on two pipes that the daemon inherits. The report pipe
// carries single bytes: kPidFileTaken from the supervisor, kWorkerStarted
// from the first worker that ran init. The text pipe carries what the
// launcher should show on its standard error: the supervisor's failure
// reasons, and the first worker's standard error until it has started.
class CLaunchChannel {
public:
    static constexpr char kPidFileTaken = 'P';
    static constexpr char kWorkerStarted = 'R';

    ~CLaunchChannel();

    bool Open(wxString& error);
    bool IsOpen() const { return m_reportWrite >= 0; }
    // Descriptors the daemon keeps when it closes the inherited ones.
    std::vector<int> DaemonEnds() const { return {m_reportWrite, m_textWrite}; }

    // Launcher: waits up to `timeoutSeconds` for the start to be reported;
    // `text` receives what the daemon wrote for standard error.
    LaunchReport Await(int timeoutSeconds, std::string& text);

    // Daemon side. Writes fail quietly once the launcher is gone.
    void Report(char what);
    void Tell(const wxString& line);
    // False once the launcher has stopped reading.
    bool LauncherListens() const;
    void CloseDaemonEnds();
    void CloseLauncherEnds();
    // In a worker: standard error goes to the launcher until StartedInWorker.
    void HandToWorker();
    // In a worker that ran init: reports it and lets go of both pipes;
    // standard error becomes `stderrTarget` (/dev/null when it is -1).
    void StartedInWorker(int stderrTarget);

private:
    int m_reportRead = -1;
    int m_reportWrite = -1;
    int m_textRead = -1;
    int m_textWrite = -1;
};

// A worker's standard output and error, relayed into the log by the
// supervisor line by line: output lines at Info, error lines at Warning (a
// leading journal priority "<N>" chooses another level), under the worker's
// process id. One pair of pipes serves every worker of the supervisor.
class CWorkerOutput {
public:
    ~CWorkerOutput();

    bool Open(wxString& error);
    bool IsOpen() const { return m_outRead >= 0; }

    // In a forked worker: standard output goes to the log; standard error
    // too when `stderrToo` (otherwise it still goes to the launcher).
    void HandToWorker(bool stderrToo);
    // In a worker: what standard error becomes once the launcher is done
    // with it (-1: none).
    int StderrTarget() const { return m_errWrite; }
    // In a worker, once standard error took its last target.
    void CloseWorkerEnds();

    // Supervisor: the descriptors to wait on (-1 when closed).
    int OutFd() const { return m_outRead; }
    int ErrFd() const { return m_errRead; }
    // Reads what is there on `fd` (OutFd or ErrFd) and logs its complete
    // lines as process `pid`'s.
    void Drain(int fd, long pid);
    // Logs what is left of lines that did not end.
    void Flush(long pid);

private:
    int m_outRead = -1;
    int m_outWrite = -1;
    int m_errRead = -1;
    int m_errWrite = -1;
    std::string m_outPartial;
    std::string m_errPartial;
};

#endif
