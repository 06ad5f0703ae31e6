// The command line of qx_agent: one table of its options, from which the
// parser is declared and the usage text and the manual page's entries made,
// and the settings they give.
//
// Adding an option: a row in kHostOptions (usage order, with its manual
// text and the domain variable it publishes, if any) and the field it fills
// in HostSettings, both here; the code that uses the field; a row in
// README's option table. Rules beyond copying and publishing the value go
// to SettingsFromOptions.
#ifndef QXA_APPS_QXA_HOST_OPTIONS_H
#define QXA_APPS_QXA_HOST_OPTIONS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include <qxa_core/domain_keys.h>

class wxCmdLineParser;

// A domain variable the command line sets.
struct DomainAssignment {
    wxString key;
    wxString text;      // the value, unless it is a flag
    bool flag = false;  // the value is the boolean true
};

// What the command line asks for. The table copies each option's value into
// its field as given; SettingsFromOptions then applies the rules.
struct HostSettings {
    // As given.
    bool printVersion = false;
    bool check = false;
    wxString appName;  // the framework's default unless "appname" is given
    bool background = false;
    bool service = false;
    bool installPlugins = false;
    wxString extensionDir;
    wxString plugins;
    wxString luaCPath;  // plugin-expanded by the rules
    wxString luaPath;   // plugin-expanded by the rules
    wxString zipPath;   // plugin-expanded by the rules
    wxString workdir;
    wxString trace;      // quote characters removed by the rules
    wxString domainVar;  // "name=value"
    wxString unitTest;   // the whole value: test scripts and the runner's options
    bool testMode = false;
    bool status = false;  // report whether the background agent runs, then exit
    bool stop = false;    // stop the background agent, then exit

    // Made by the rules.
    wxString exePath;  // full and normalised
    bool defaultName = false;
    bool unitTestWithoutApp = false;  // "--no-init" in the unittest value
    wxString workDirectory;           // full path, no trailing separator
    // The work directory a "domain_var" of "app.path.work" names, as given;
    // empty when there is none. The agent writes there too.
    wxString domainWorkDirectory;
    wxString iniFile;        // the local configuration file
    wxString globalIniFile;  // the global configuration file
    // In the order they are written; a later one wins over an earlier one.
    std::vector<DomainAssignment> variables;
    // Lines for standard error, in order; the start goes on.
    std::vector<std::string> warnings;
    // Not empty: the command line is refused with this line on standard error
    // and the exit status `refusalStatus` (0: the framework's own, 255).
    std::string refusal;
    int refusalStatus = 0;
};

// The exit status of a refused application name, as of other misuses of
// the command line.
constexpr int kUsageStatus = 2;

// Why `name` cannot be an application name, empty when it can: it names
// the log, the trace and the pid file, so it must be a plain file name
// (not empty, no "/", no "..", no control character).
wxString AppNameProblem(const wxString& name);

enum class OptionKind {
    Value,      // takes one string value
    Switch,     // takes none
    Framework,  // a switch the framework declares and handles itself
    Parameter,  // the positional script parameters
};

struct OptionRow {
    const char* shortName;  // "" when there is none
    const char* longName;   // "" for the parameters
    OptionKind kind;
    const char* usage;  // the description in the usage text; the framework's own
                        // switches carry theirs
    wxString HostSettings::*value;
    bool HostSettings::*flag;
    // Published when the option is given, after the rules: the value, or
    // true for a switch. nullptr: none, or a rule publishes it.
    const char* domainKey;
    // The manual page: the value's name ("dir", "name=value") and the
    // description, in roff, a sentence per line.
    const char* manualValue;
    const char* manual;
};

// Every option in the order of the usage text. The framework declares its
// own switches first; the manual page lists them last.
inline const OptionRow kHostOptions[] = {
    {"h", "help", OptionKind::Framework, nullptr, nullptr, nullptr, nullptr, nullptr,
     "Print the usage text on standard output and end with status 255."},
    {"", "verbose", OptionKind::Framework, nullptr, nullptr, nullptr, nullptr, nullptr, "Verbose log messages."},
    {"a", "appname", OptionKind::Value,
     "the name of this application (default is based on the name of the executable file).", &HostSettings::appName,
     nullptr, nullptr, "name",
     "The application name (default: the executable's file name).\n"
     "It names the application module, the log, the trace and the pid file."},
    {"b", "background", OptionKind::Switch, "run as a Unix daemon process with a supervisor.", nullptr,
     &HostSettings::background, QxaCore::DomKey::kBackground, nullptr, "Run as a Unix daemon with a supervisor."},
    {"c", "lua_cpath", OptionKind::Value, "add the supplied value at the front of the search path for Lua C libraries.",
     &HostSettings::luaCPath, nullptr, QxaCore::DomKey::kLuaCPath, "list",
     "Put \\fIlist\\fR in front of the search path for Lua C modules."},
    {"d", "domain_var", OptionKind::Value, "sets domain variable; name=value format.", &HostSettings::domainVar,
     nullptr, nullptr, "name=value", "Set a domain variable."},
    {"e", "extdir", OptionKind::Value,
     "extension folder. All *.qxe files from this folder are added to the Lua search path.",
     &HostSettings::extensionDir, nullptr, nullptr, "dir",
     "Add the extension archives (\\fI*.qxe\\fR) of \\fIdir\\fR to the Lua search path."},
    {"i", "install_plugins", OptionKind::Switch, "install all *.qxp files found in the same folder as the executable.",
     nullptr, &HostSettings::installPlugins, nullptr, nullptr,
     "Process removal packages (\\fI*.qxu\\fR) and install plugin packages\n"
     "(\\fI*.qxp\\fR) found beside the executable."},
    {"l", "lua_path", OptionKind::Value, "add the supplied value at the front of the search path for Lua libraries.",
     &HostSettings::luaPath, nullptr, QxaCore::DomKey::kLuaPath, "list",
     "Put \\fIlist\\fR in front of the search path for Lua modules."},
    {"p", "plugins", OptionKind::Value, "comma delimited list of plugins to enable.", &HostSettings::plugins, nullptr,
     QxaCore::DomKey::kPlugins, "list", "Comma-separated plugins; each replaces \\fB@\\fR in the path options."},
    {"t", "trace", OptionKind::Value, "enable tracing for the specified set of module names, separated by commas.",
     &HostSettings::trace, nullptr, QxaCore::DomKey::kTrace, "list", "Trace the named modules (comma-separated)."},
    {"w", "workdir", OptionKind::Value, "working directory where this instance's data files are stored.",
     &HostSettings::workdir, nullptr, nullptr, "dir",
     "The work directory (default: \\fIwork\\fR beside the executable; the installed\n"
     "unit uses \\fI/var/opt/qx_agent\\fR)."},
    {"u", "unittest", OptionKind::Value,
     "runs the Lua script (possibly wildcarded) under LuaUnit; runner options follow the script after ' --'.",
     &HostSettings::unitTest, nullptr, nullptr, "spec",
     "Run the Lua test scripts matching \\fIspec\\fR under LuaUnit instead of\n"
     "\\fBmain\\fR.\n"
     "Runner options follow in the same value after a blank:\n"
     "\\fB\\-\\-pattern\\fR, \\fB\\-\\-exclude\\fR, \\fB\\-\\-junit\\fR, \\fB\\-\\-tap\\fR, \\fB\\-\\-no\\-init\\fR\n"
     "(see EXIT STATUS for the runner's statuses)."},
    {"U", "test", OptionKind::Switch, "set the domain variable app.mode.unittest (no test is run).", nullptr,
     &HostSettings::testMode, nullptr, nullptr, "Set the domain variable \\fBapp.mode.unittest\\fR."},
    {"z", "zippath", OptionKind::Value,
     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.", &HostSettings::zipPath,
     nullptr, nullptr, "list", "Zip archives of Lua code (wildcards allowed), separated by semicolons."},
    {"", "service", OptionKind::Switch,
     "run in the foreground under a service manager (systemd): no fork, no pid file, "
     "SIGTERM runs the application's shutdown.",
     nullptr, &HostSettings::service, QxaCore::DomKey::kService, nullptr,
     "Run under a service manager (see above); excludes \\fB\\-b\\fR."},
    {"", "check", OptionKind::Switch,
     "check the configuration and the Lua code as a start would, without running the application, then exit "
     "(0: all is well, 78: configuration, 65: code, 66: no application module).",
     nullptr, &HostSettings::check, nullptr, nullptr,
     "Read the command line and the configuration as a start would, judge every\n"
     "configuration key, compile every Lua module of every archive on the search\n"
     "path and find the application module, without running any of them; report\n"
     "each problem with its file and line, then exit (see EXIT STATUS).\n"
     "Nothing is written but the log."},
    {"", "status", OptionKind::Switch,
     "report whether the background agent of this application name runs (exit status 0) or not (3), then exit.",
     nullptr, &HostSettings::status, nullptr, nullptr,
     "Report whether the background agent of the application name (\\fB\\-a\\fR) runs,\n"
     "with its supervisor's pid and start time, and exit with 0 when it runs, 3\n"
     "when it does not and 4 when that cannot be told.\n"
     "Nothing is started or created."},
    {"", "stop", OptionKind::Switch,
     "stop the background agent of this application name: SIGTERM to its supervisor, then wait for its end.", nullptr,
     &HostSettings::stop, nullptr, nullptr,
     "Stop the background agent of the application name (\\fB\\-a\\fR): send SIGTERM\n"
     "to its supervisor and wait until it and its worker have ended, at most\n"
     "\\fBStopTimeout\\fR seconds and five more.\n"
     "Exit with 0 when it stopped or did not run, 1 when it did not stop in\n"
     "time and 4 when it may not be stopped by this user."},
    {"", "version", OptionKind::Switch, "print the program name and version, then exit.", nullptr,
     &HostSettings::printVersion, nullptr, nullptr,
     "Print the program name and version on standard output and exit with 0."},
    {"", "", OptionKind::Parameter, "-- script-param [script-param ...]", nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The options found on a command line: long name -> value (empty for a switch).
using ParsedOptions = std::map<std::string, wxString>;

// What the rules need beside the options.
struct OptionInputs {
    wxString argv0;
    wxString appName;  // the framework's default
    std::function<bool(const wxString&)> isReadableFile;
};

// Declares every row but the framework's to `parser`.
void DeclareOptions(wxCmdLineParser& parser);
// The options of the table that `parser` found.
ParsedOptions ReadOptions(const wxCmdLineParser& parser);
// The settings that `options` give, without touching the system.
HostSettings SettingsFromOptions(const ParsedOptions& options, const OptionInputs& inputs);
// The entries of the manual page's OPTIONS section, in roff.
std::string ManualOptions();

#endif
