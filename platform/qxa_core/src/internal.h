// Helpers shared by the sources of the core library. The plain functions hold
// the rules (text formats, path checks, lists) so they can be tested without
// files, processes or threads.
#ifndef QXA_CORE_INTERNAL_H
#define QXA_CORE_INTERNAL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

namespace QxaCore {
class CAgentEvent;
namespace detail {

// One line of the events file for `event`, written at `nowMillis`.
std::string FormatAgentEvent(const CAgentEvent& event, int64_t nowMillis);

// Splits at `sep`, trims blanks around each item and drops empty items.
std::vector<std::string> SplitList(const std::string& text, char sep);
// Whether `module` is one of the comma-separated names in `list`.
bool ListNames(const std::string& list, const std::string& module);
// "1" or "true" in any case.
bool TextIsTrue(const std::string& text);

// The archive entries that may hold the Lua module `name`, in search order,
// written over `names` (whose strings keep their room, so a caller reusing
// them allocates nothing).
void ModuleEntryNames(const char* name, std::vector<std::string>& names);

// Turns an archive entry name into a relative path below the destination.
// False for empty, absolute or escaping names ("../x", "a/../../x", "/etc/x").
bool SafeRelativePath(const std::string& entryName, std::string& relative);

// Escapes quotes, backslashes and control characters so the text stays on one line.
std::string EscapeLineText(const std::string& text);

// "<pid>\n" parsed; 0 for anything else.
int ParsePidText(const std::string& text);

// Local time of `millis` formatted with strftime's `format` (plus %l for milliseconds).
std::string FormatLocalTime(int64_t millis, const std::string& format);

// Appends `text` to `path` with one write on a descriptor opened for appending,
// so lines written by several processes never overwrite each other. False,
// writing nothing, when `path` is a symbolic link, not a regular file, or a
// file with further hard links.
bool AppendToFile(const std::string& path, const std::string& text);

// Tells standard error, without allocating, that a `kind` ("log", "trace")
// line was lost because memory ran out.
void NoteDroppedLine(const char* kind);

// Grows with every change to any store's values or tree; a value read after
// a given count stays current while the count stays the same.
uint64_t DomChanges();
// Settings of the root store, read under the lock that its deletion takes.
std::string RootValue(const std::string& key);
// The work directory, empty while none is known.
std::string WorkDirectory();
// "app.name" of the root store, else the framework's application name.
std::string ApplicationName();

std::string ToUtf8(const wxString& text);
// The system's description of an error number.
std::string ErrnoText(int err);
wxString FromUtf8(const std::string& text);

// One sqlite3_config call derived from the "sqlite.config.*" settings.
struct SqliteStep {
    enum Kind { MemStatus, MmapSize, Lookaside, Uri } kind;
    int64_t first = 0;
    int64_t second = 0;
};
// Maps the settings (name, value) to configuration steps; names that are not
// known SQLite settings and values out of range go to `rejected`.
std::vector<SqliteStep> PlanSqliteConfig(const std::vector<std::pair<std::string, int64_t>>& settings,
                                         std::vector<std::string>& rejected);

}  // namespace detail
}  // namespace QxaCore

#endif
