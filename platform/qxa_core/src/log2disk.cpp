#include "qxa_core/qxa_core.h"

#include <cstdio>
#include <new>

#include <unistd.h>

#include <wx/datetime.h>

#include "internal.h"

namespace QxaCore {

namespace {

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
        line << "[" << static_cast<int>(::getpid()) << "] " << _level_name(level) << ": " << msg;
        return line;
    }
};

}  // namespace

CLog2Disk::CLog2Disk()
{
    delete SetFormatter(new DiskLogFormatter);
}

void CLog2Disk::DoLogTextAtLevel(wxLogLevel, const wxString& msg)
{
    try {
        std::string text = detail::ToUtf8(msg);
        text += '\n';
        std::string work = detail::WorkDirectory();
        if (work.empty() || !detail::AppendToFile(work + "/" + detail::ApplicationName() + ".log", text)) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    } catch (const std::bad_alloc&) {
        detail::NoteDroppedLine("log");
    }
}

}  // namespace QxaCore
