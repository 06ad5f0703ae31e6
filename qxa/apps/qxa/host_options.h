// The command line of qx_agent: one table of its options, from which the
// parser is declared and the usage text made, and the settings they give.
//
// Adding an option: a row in kHostOptions (usage order) and the field it
// fills in HostSettings, both here; the code that uses the field; a row in
// README's option table. Rules beyond copying the value go to
// SettingsFromOptions.
#ifndef QXA_APPS_QXA_HOST_OPTIONS_H
#define QXA_APPS_QXA_HOST_OPTIONS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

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
    wxString unitTest;   // emptied by the rules when the script is unusable
    bool testMode = false;

    // Made by the rules.
    wxString exePath;  // full and normalised
    bool defaultName = false;
    wxString workDirectory;  // full path, no trailing separator
    wxString iniFile;        // the local configuration file
    wxString globalIniFile;  // the global configuration file
    // In the order they are written; a later one wins over an earlier one.
    std::vector<DomainAssignment> variables;
    // Lines for standard error, in order; the start goes on.
    std::vector<std::string> warnings;
    // Not empty: the command line is refused with this line on standard error.
    std::string refusal;
};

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
};

// Every option in the order of the usage text. The framework declares its
// own switches first.
inline const OptionRow kHostOptions[] = {
    {"h", "help", OptionKind::Framework, nullptr, nullptr, nullptr},
    {"", "verbose", OptionKind::Framework, nullptr, nullptr, nullptr},
    {"a", "appname", OptionKind::Value,
     "the name of this application (default is based on the name of the executable file).", &HostSettings::appName,
     nullptr},
    {"b", "background", OptionKind::Switch, "run as a Windows service or Unix daemon process.", nullptr,
     &HostSettings::background},
    {"c", "lua_cpath", OptionKind::Value, "add the supplied value at the front of the search path for Lua C libraries.",
     &HostSettings::luaCPath, nullptr},
    {"d", "domain_var", OptionKind::Value, "sets domain variable; name=value format.", &HostSettings::domainVar,
     nullptr},
    {"e", "extdir", OptionKind::Value,
     "extension folder. All *.qxe files from this folder are added to the Lua search path.",
     &HostSettings::extensionDir, nullptr},
    {"i", "install_plugins", OptionKind::Switch, "install all *.qxp files found in the same folder as the executable.",
     nullptr, &HostSettings::installPlugins},
    {"l", "lua_path", OptionKind::Value, "add the supplied value at the front of the search path for Lua libraries.",
     &HostSettings::luaPath, nullptr},
    {"p", "plugins", OptionKind::Value, "comma delimited list of plugins to enable.", &HostSettings::plugins, nullptr},
    {"t", "trace", OptionKind::Value, "enable tracing for the specified set of module names, separated by commas.",
     &HostSettings::trace, nullptr},
    {"w", "workdir", OptionKind::Value, "working directory where this instance's data files are stored.",
     &HostSettings::workdir, nullptr},
    {"u", "unittest", OptionKind::Value, "runs the Lua script (possibly wildcarded) under LuaUnit.",
     &HostSettings::unitTest, nullptr},
    {"U", "test", OptionKind::Switch, "", nullptr, &HostSettings::testMode},
    {"z", "zippath", OptionKind::Value,
     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.", &HostSettings::zipPath,
     nullptr},
    {"", "service", OptionKind::Switch,
     "run in the foreground under a service manager (systemd): no fork, no pid file, "
     "SIGTERM runs the application's shutdown.",
     nullptr, &HostSettings::service},
    {"", "version", OptionKind::Switch, "print the program name and version, then exit.", nullptr,
     &HostSettings::printVersion},
    {"", "", OptionKind::Parameter, "-- script-param [script-param ...]", nullptr, nullptr},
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

#endif
