// The supervisor's relay of its workers' standard output and error into the
// log.
#include "daemon.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <qxa_core/qxa_core.h>

namespace {

// Closes only a descriptor that is open and then marks it -1, so the destructor and the other
// methods can each close the same member without closing it twice.
void _close(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Each line gets its own level from OutputLineLevel, with `fallback` as the stream's default.
// Bytes that are not valid UTF-8 decode to an empty string, so such a line is decoded again as
// ISO-8859-1, which maps every byte to a character, and the line is still logged.
void _log_lines(std::vector<std::string> lines, wxLogLevel fallback, long pid)
{
    for (std::string& line : lines) {
        wxLogLevel level = OutputLineLevel(line, fallback);
        wxString text = wxString::FromUTF8(line.data(), line.size());
        if (text.empty() && !line.empty())
            text = wxString(line.data(), wxConvISO8859_1, line.size());
        QxaCore::LogForProcess(level, pid, text);
    }
}

}  // namespace

CWorkerOutput::~CWorkerOutput()
{
    for (int* fd : {&m_outRead, &m_outWrite, &m_errRead, &m_errWrite})
        _close(*fd);
}

bool CWorkerOutput::Open(wxString& error)
{
    int out[2], err[2];
    // Both pipes are close-on-exec. When the second pipe fails, the first is closed and no member
    // is set, so a failed Open leaves every descriptor at its old value.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = wxSysErrorMsgStr(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = wxSysErrorMsgStr(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    m_outRead = out[0];
    m_outWrite = out[1];
    m_errRead = err[0];
    m_errWrite = err[1];
    // The read ends are non-blocking, so a read in Drain on an empty pipe returns at once instead
    // of stalling the supervisor.
    fcntl(m_outRead, F_SETFL, O_NONBLOCK);
    fcntl(m_errRead, F_SETFL, O_NONBLOCK);
    return true;
}

void CWorkerOutput::HandToWorker(bool stderrToo)
{
    _close(m_outRead);
    _close(m_errRead);
    // The copies dup2 makes do not carry close-on-exec, so the worker's standard output and error
    // outlive an exec. The original pipe descriptors are closed right after. When `stderrToo` is
    // false, the error pipe's write end stays open.
    if (m_outWrite >= 0)
        dup2(m_outWrite, STDOUT_FILENO);
    _close(m_outWrite);
    if (stderrToo) {
        if (m_errWrite >= 0)
            dup2(m_errWrite, STDERR_FILENO);
        _close(m_errWrite);
    }
}

void CWorkerOutput::CloseWorkerEnds()
{
    // A read end reports end of file only once every write end is closed, so the supervisor must
    // drop its own copies.
    _close(m_outWrite);
    _close(m_errWrite);
}

void CWorkerOutput::Drain(int fd, long pid)
{
    if (fd < 0)
        return;
    // Any descriptor other than the output read end counts as standard error. Each stream keeps
    // its own partial line, so fragments of the two streams never join.
    bool isOut = fd == m_outRead;
    std::string& partial = isOut ? m_outPartial : m_errPartial;
    char buffer[8192];
    // Bounded, so that a writer that never pauses cannot keep the supervisor
    // from its signals; the rest is read at the next wake-up.
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Either end of file or EAGAIN on the empty non-blocking pipe. An EINTR retry still uses
        // up one of the 64 reads, which are at most 64 × 8192 bytes, or 512 KiB, per call.
        if (n <= 0)
            return;
        _log_lines(TakeOutputLines(partial, buffer, static_cast<size_t>(n)), isOut ? wxLOG_Info : wxLOG_Warning, pid);
    }
}

void CWorkerOutput::Flush(long pid)
{
    Drain(m_outRead, pid);
    Drain(m_errRead, pid);
    // Text left without a line end is logged as a line of its own. Both buffers are then cleared,
    // so a later Flush cannot log it again.
    if (!m_outPartial.empty())
        _log_lines({m_outPartial}, wxLOG_Info, pid);
    if (!m_errPartial.empty())
        _log_lines({m_errPartial}, wxLOG_Warning, pid);
    m_outPartial.clear();
    m_errPartial.clear();
}
