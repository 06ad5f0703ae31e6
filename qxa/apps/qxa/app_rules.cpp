/*
 * Turns the API's and host's inputs into decisions as plain functions: the sleep argument into
 * milliseconds, the watchdog's ping rule, level names into levels, log lines into journal lines,
 * the heap limit setting into bytes and a failed step into a report.
 */
#include "app_rules.h"

#include <cmath>
#include <cstring>
#include <string>

int64_t SleepMillis(double seconds)
{
    // The negated test also rejects NaN, for which every comparison is false; 0.0001 becomes 1 ms.
    if (!(seconds >= 0 && seconds <= kMaxSleepSeconds))
        return -1;
    return static_cast<int64_t>(std::ceil(seconds * 1000));
}

bool WatchdogMayPing(ScriptPhase phase, int64_t lastLifeMs, int64_t nowMs, int64_t intervalMs)
{
    if (phase != ScriptPhase::Lua)
        return true;
    // With the last life at 1000 and an interval of 30000, a ping may go out up to 30999 and not
    // at 31000.
    return nowMs - lastLifeMs < intervalMs;
}

bool AppLogLevel(const char* name, wxLogLevel* level)
{
    static const struct {
        const char* name;
        wxLogLevel level;
    } levels[] = {
        {"error", wxLOG_Error},
        {"warning", wxLOG_Warning},
        {"info", wxLOG_Info},
        {"debug", wxLOG_Debug},
    };
    for (const auto& l : levels) {
        // A null name matches nothing, so the result is false and *level stays as it was.
        if (name && strcmp(name, l.name) == 0) {
            *level = l.level;
            return true;
        }
    }
    return false;
}

int JournalPriority(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error: return 3;
    case wxLOG_Warning: return 4;
    case wxLOG_Message: return 5;
    case wxLOG_Status:
    case wxLOG_Info: return 6;
    default: return 7;
    }
}

std::string JournalLines(wxLogLevel level, const std::string& text)
{
    std::string prefix = "<" + std::to_string(JournalPriority(level)) + ">";
    std::string out;
    size_t pos = 0;
    // The do-while turns empty text into one line "<6>\n", while "a\n" gives only "<6>a\n" because
    // pos reaches the size.
    do {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out += prefix;
        out.append(text, pos, end - pos);
        out += '\n';
        pos = end + 1;
    } while (pos < text.size());
    return out;
}

bool LuaMemoryLimitBytes(const wxString& text, uint64_t* bytes)
{
    *bytes = 0;
    wxString value = text;
    value.Trim(true).Trim(false);
    if (value.empty())
        return false;
    uint64_t mb = 0;
    for (wxUniChar c : value) {
        if (c < '0' || c > '9')
            return false;
        mb = mb * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so mb never goes past 1048576 before the next multiply and
        // cannot overflow; "1024" gives 1073741824 bytes.
        if (mb > kMaxLuaMemoryLimitMB)
            return false;
    }
    *bytes = mb << 20;
    return true;
}

wxString ScriptErrorReport(const wxString& what, int rc, const wxString& errorInfo)
{
    // No error information: "main" with rc 2 gives "main returned 2".
    if (errorInfo.empty())
        return wxString::Format("%s returned %d", what, rc);
    return what + " failed: " + errorInfo;
}
