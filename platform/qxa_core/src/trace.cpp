/*
 * Writes trace lines for modules named in either of two comma lists read from root values.
 * LogTrace checks the module first, and only then formats a line with timestamp, process and
 * thread ids, module, source position and function. The line is appended to the application's
 * .trace file in the work directory, or to stderr when that fails. Allocation failures are caught
 * so tracing never throws: a failed check counts as disabled, and a failed write is noted on
 * stderr.
 */
#include "qxa_core/qxa_core.h"
#include "qxa_core/domain_keys.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace QxaCore {

namespace {

void _write_trace_line(const wxString& module, const char* file, int line, const char* function,
                       const wxString& message)
{
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    // Only the base name of the source file is shown; a null file or function shows "?".
    base = base ? base + 1 : (file ? file : "?");
    char ids[64];
    std::snprintf(ids, sizeof ids, " [%d:%ld] ", static_cast<int>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)));
    std::string text = detail::FormatLocalTime(TimeNowMillis(), "%Y-%m-%d %H:%M:%S.%l") + ids + detail::ToUtf8(module) +
                       " " + base + ":" + std::to_string(line) + " " + (function ? function : "?") + ": " +
                       detail::ToUtf8(message) + "\n";
    std::string work = detail::WorkDirectory();
    // Falls back to stderr when there is no work directory or when the append is refused.
    if (work.empty() || !detail::AppendToFile(work + "/" + detail::ApplicationName() + ".trace", text))
        std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

bool LogTraceIsEnabled(const wxString& module)
{
    try {
        std::string name = detail::ToUtf8(module);
        return detail::ListNames(detail::RootValue(DomKey::kTrace), name) ||
               detail::ListNames(detail::RootValue(DomKey::kConfiguredTrace), name);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void LogTrace(const wxString& module, const char* file, int line, const char* function, const wxString& message)
{
    if (!LogTraceIsEnabled(module))
        return;
    try {
        _write_trace_line(module, file, line, function, message);
    } catch (const std::bad_alloc&) {
        detail::NoteDroppedLine("trace");
    }
}

}  // namespace QxaCore
