// The keys the host reads from its configuration files: one table (name,
// kind, range, default) from which the start-up check, the check mode, the
// manual page and README's table are made, and the rules that judge a value.
//
// Adding a key: a row in kHostKeys, the code that reads it, a row in
// README's configuration table (HostKeys.ReadmeListsEveryKeyOfTheTable fails
// until it is there) and the key commented out in packaging/qx_agent.conf.
#ifndef QXA_APPS_QXA_HOST_KEYS_H
#define QXA_APPS_QXA_HOST_KEYS_H

#include <climits>
#include <string>
#include <vector>

enum class KeyKind {
    Text,     // any text
    Integer,  // a whole number from `min` to `max`
};

// What a value the key cannot use does.
enum class BadValue {
    Refuse,  // the start is refused (exit 78)
    Warn,    // a warning; the key's default applies as if it were absent
};

struct HostKey {
    // The exact name, or a pattern with one "*" standing for any non-empty
    // text ("*.Trace", "sqlite.config*").
    const char* name;
    KeyKind kind;
    long long min;
    long long max;
    const char* unit;          // of an Integer ("seconds"), or ""
    const char* defaultValue;  // as documented; nullptr: none (the key is unset)
    BadValue onBadValue;
    const char* meaning;  // one sentence for the documentation
};

// Every root-level key of qx_agent.ini and /etc/qx_agent.conf the host reads.
inline const HostKey kHostKeys[] = {
    {"Trace", KeyKind::Text, 0, 0, "", "Appl,Cmd,Srvc,qxa.Heartbeat,qxa.ListenThread,qxa.PluginUtils", BadValue::Warn,
     "trace list (comma-separated modules) under the default application name"},
    {"*.Trace", KeyKind::Text, 0, 0, "", "", BadValue::Warn, "trace list under the application name before \".Trace\""},
    {"FIPSMode", KeyKind::Text, 0, 0, "", nullptr, BadValue::Warn,
     "non-empty and not 0: run OpenSSL in FIPS mode (without the fips provider installed the agent warns and runs "
     "on)"},
    {"DumpLevel", KeyKind::Integer, LONG_MIN, LONG_MAX, "", "0", BadValue::Warn, "non-zero: write full crash dumps"},
    {"sqlite.config*", KeyKind::Integer, LLONG_MIN, LLONG_MAX, "", nullptr, BadValue::Warn,
     "integer SQLite settings applied before SQLite starts (memstatus, uri, mmap_size, mmap_size_max, "
     "lookaside_size, lookaside_count)"},
    {"StopTimeout", KeyKind::Integer, 1, 86400, "seconds", "30", BadValue::Refuse,
     "background mode: seconds a worker has to end after a forwarded stop before it is killed"},
    {"StartTimeout", KeyKind::Integer, 1, 86400, "seconds", "30", BadValue::Refuse,
     "background mode: seconds the launching command waits for the first worker's init"},
    {"LuaMemoryLimitMB", KeyKind::Integer, 0, 1048576, "MiB", "0", BadValue::Refuse,
     "cap of the Lua heap, 0 for none; past it an allocation fails inside Lua as \"not enough memory\", which "
     "pcall catches"},
};

// The table's row for the key `name`, nullptr for an unknown key.
const HostKey* FindHostKey(const std::string& name);

// Whether `text` is a whole number (an optional "-", then decimal digits),
// with its value in `value`; `overflow` is set when it is one but does not
// fit in a long long.
bool ParseWholeNumber(const std::string& text, long long& value, bool& overflow);

enum class KeyFault { None, Unknown, NotANumber, OutOfRange };

// What is wrong with `value` for the key `name` (blanks around a number do
// not count).
KeyFault JudgeHostKey(const std::string& name, const std::string& value);

// The number the Integer key `name` gives with `value` (nullptr: absent):
// the value when the key can use it, otherwise the key's default (0 when it
// has none).
long long HostKeyNumber(const std::string& name, const std::string* value);

// The known key that `name` was probably meant to be (a different case, or a
// letter or two off), empty when none is close.
std::string SimilarHostKey(const std::string& name);

// The allowed values of `key`, as a message says them: "1 to 86400 seconds
// (default 30)".
std::string DescribeAllowed(const HostKey& key);

// One problem of a configuration file.
struct ConfigProblem {
    bool error = false;  // refuses the start; otherwise a warning
    std::string file;
    int line = 0;  // 0: not known
    std::string text;
};

// "<file>:<line>: error: <text>" (or "warning:"; no line when it is not
// known); without the severity for a log line, which carries its own.
std::string FormatConfigProblem(const ConfigProblem& problem, bool withSeverity = true);

// The problems of the root-level entry `name` = `value` of `file`, found on
// `line`: an unknown key, or a value its key cannot use.
std::vector<ConfigProblem> JudgeConfigEntry(const std::string& file, int line, const std::string& name,
                                            const std::string& value);

// The line (from 1) of the last root-level assignment to `key` in the
// configuration text `text`, 0 when there is none.
int FindKeyLine(const std::string& text, const std::string& key);

// The entries of the manual page's CONFIGURATION section, in roff.
std::string ManualKeys();

#endif
