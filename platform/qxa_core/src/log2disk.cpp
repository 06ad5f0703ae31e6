/*
 * A wxLog target that formats each record as an optional time stamp, a process id and a level
 * name, appends the line to the application's .log file in the work directory, and passes each
 * record to an optional mirror callback shared by the whole process. The constructor installs the
 * formatter. DoLogRecord lets wxLog format and dispatch the record, which reaches
 * DoLogTextAtLevel, and then calls the mirror. LogForProcess tags a record with another process's
 * pid, so the formatter prints that pid instead of this one's.
 */
#include "qxa_core/qxa_core.h"

#include <atomic>
#include <cstdio>
#include <new>

#include <unistd.h>

#include <wx/datetime.h>

#include "internal.h"

namespace QxaCore {

namespace {

// The record value that names another process as the line's source.
const char* const kSourcePidKey = "qxa.source_pid";

// Shared by every CLog2Disk and read atomically, so SetMirror may run while other threads log;
// null means no mirror.
std::atomic<CLog2Disk::Mirror> _mirror{nullptr};

const char* _level_name(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError: return "Fatal";
    case wxLOG_Error: return "Error";
    case wxLOG_Warning: return "Warning";
    case wxLOG_Message: return "Message";
    case wxLOG_Status: return "Status";
    case wxLOG_Info: return "Info";
    case wxLOG_Debug: return "Debug";
    case wxLOG_Trace: return "Trace";
    default: return "Log";
    }
}

// "<time> [<pid>] <Level>: <text>", the time in wxLog's time stamp format.
class DiskLogFormatter : public wxLogFormatter {
public:
    wxString Format(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) const override
    {
        wxString line;
        const wxString& stamp = wxLog::GetTimestamp();
        if (!stamp.empty())
            line << wxDateTime(wxLongLong(info.timestampMS)).Format(stamp) << " ";
        wxUIntPtr pid = 0;
        // Records from LogForProcess carry the other process's pid; every other record gets this
        // process's own.
        if (!info.GetNumValue(kSourcePidKey, &pid))
            pid = static_cast<wxUIntPtr>(::getpid());
        line << "[" << static_cast<long>(pid) << "] " << _level_name(level) << ": " << msg;
        return line;
    }
};

}  // namespace

CLog2Disk::CLog2Disk()
{
    // SetFormatter hands back the formatter it replaced, which is deleted here.
    delete SetFormatter(new DiskLogFormatter);
}

void CLog2Disk::SetMirror(Mirror mirror)
{
    _mirror.store(mirror);
}

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxLog::DoLogRecord(level, msg, info);
    if (Mirror mirror = _mirror.load())
        mirror(level, msg);
}

void CLog2Disk::DoLogTextAtLevel(wxLogLevel, const wxString& msg)
{
    try {
        std::string text = detail::ToUtf8(msg);
        text += '\n';
        std::string work = detail::WorkDirectory();
        bool written = !work.empty() && detail::AppendToFile(work + "/" + detail::ApplicationName() + ".log", text);
        // stderr is used only when the file could not be written and no mirror will show the line
        // either.
        if (!written && !_mirror.load()) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure drops the line instead of letting the exception leave the logger.
        detail::NoteDroppedLine("log");
    }
}

void LogForProcess(wxLogLevel level, long pid, const wxString& text)
{
    if (!wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        return;
    wxLogger(level, __FILE__, __LINE__, __func__, wxLOG_COMPONENT)
        .Store(kSourcePidKey, static_cast<wxUIntPtr>(pid))
        .Log("%s", text);
}

}  // namespace QxaCore
