// The command line's table put to work: declaring it, reading it back, and
// the rules that turn what was found into settings.
#include "host_options.h"

#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <qxa_core/domain_keys.h>

#include "search_path_rules.h"
#include "unit_test_options.h"

namespace {

// The full path of `name` after the dots, tilde and absolute normalisations.
wxFileName _normalised(const wxFileName& name)
{
    wxFileName result(name);
    result.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return result;
}

void _set(HostSettings& settings, const char* key, const wxString& text)
{
    settings.variables.push_back({key, text, false});
}

void _set_flag(HostSettings& settings, const char* key)
{
    settings.variables.push_back({key, wxString(), true});
}

// `text` with its control characters written as "\\xNN", for messages.
std::string _shown(const wxString& text)
{
    std::string out;
    for (wxUniChar c : text) {
        if (c < 0x20 || c == 0x7f)
            out += wxString::Format("\\x%02x", static_cast<unsigned>(c.GetValue())).utf8_string();
        else
            out += wxString(c).utf8_string();
    }
    return out;
}

void _refuse(HostSettings& settings, const std::string& text, int status)
{
    if (!settings.refusal.empty())
        return;
    settings.refusal = text;
    settings.refusalStatus = status;
}

void _judge_app_name(HostSettings& settings, const wxString& name)
{
    const wxString problem = AppNameProblem(name);
    if (!problem.empty())
        _refuse(settings,
                "Application name '" + _shown(name) + "' is not a plain file name (it " + problem.utf8_string() +
                    "); refusing it",
                kUsageStatus);
}

}  // namespace

wxString AppNameProblem(const wxString& name)
{
    if (name.empty())
        return "is empty";
    if (name.find('/') != wxString::npos)
        return "holds '/'";
    if (name.find("..") != wxString::npos)
        return "holds '..'";
    for (wxUniChar c : name) {
        if (c < 0x20 || c == 0x7f)
            return "holds a control character";
    }
    return wxString();
}

void DeclareOptions(wxCmdLineParser& parser)
{
    for (const OptionRow& row : kHostOptions) {
        switch (row.kind) {
        case OptionKind::Value: parser.AddOption(row.shortName, row.longName, row.usage); break;
        case OptionKind::Switch: parser.AddSwitch(row.shortName, row.longName, row.usage); break;
        case OptionKind::Parameter:
            parser.AddParam(row.usage, wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
            break;
        case OptionKind::Framework: break;
        }
    }
}

ParsedOptions ReadOptions(const wxCmdLineParser& parser)
{
    ParsedOptions found;
    for (const OptionRow& row : kHostOptions) {
        wxString value;
        if (row.kind == OptionKind::Value && parser.Found(row.longName, &value))
            found[row.longName] = value;
        else if (row.kind == OptionKind::Switch && parser.Found(row.longName))
            found[row.longName] = wxString();
    }
    return found;
}

// Precedence: the variables are listed in the order they are written, so a
// "domain_var" of the same name wins over what the options set before it
// (the rows' domain variables among them, published once the rules have
// made their values), and "app.mode.unittest" (like the configuration file,
// read afterwards) wins over a "domain_var". "plugins" applies to every path
// option, whatever their order on the command line.
HostSettings SettingsFromOptions(const ParsedOptions& options, const OptionInputs& inputs)
{
    HostSettings s;
    for (const OptionRow& row : kHostOptions) {
        auto found = options.find(row.longName);
        if (found == options.end())
            continue;
        if (row.value)
            s.*row.value = found->second;
        if (row.flag)
            s.*row.flag = true;
    }
    auto given = [&options](const char* name) { return options.count(name) != 0; };

    const wxFileName exe = _normalised(wxFileName(inputs.argv0));
    s.exePath = exe.GetFullPath();
    _set(s, QxaCore::DomKey::kPathExe, s.exePath);

    // The framework answers an empty name with its default.
    if (s.appName.empty())
        s.appName = inputs.appName;
    _set(s, QxaCore::DomKey::kName, s.appName);
    s.defaultName = s.appName == "qx_agent";
    _judge_app_name(s, s.appName);

    if (s.service && s.background)
        _refuse(s, "--background and --service exclude each other", 0);
    else if (s.status && s.stop)
        _refuse(s, "--status and --stop exclude each other", 0);
    else if ((s.status || s.stop) && (s.background || s.service))
        _refuse(s,
                wxString::Format("--%s queries a running agent; it excludes --background and --service",
                                 s.stop ? "stop" : "status")
                    .utf8_string(),
                0);

    if (given("lua_cpath"))
        s.luaCPath = ExpandPathPlugins(s.luaCPath, s.plugins);
    if (given("lua_path"))
        s.luaPath = ExpandPathPlugins(s.luaPath, s.plugins);
    s.zipPath = ExpandPathPlugins(s.zipPath, s.plugins);

    wxFileName work;
    if (given("workdir")) {
        work = _normalised(wxFileName::DirName(wxExpandEnvVars(s.workdir)));
    } else {
        wxFileName dir = wxFileName::DirName(exe.GetPath());
        dir.AppendDir("work");
        work = _normalised(dir);
    }
    s.workDirectory = work.GetPath(wxPATH_GET_VOLUME);
    _set(s, QxaCore::DomKey::kPathWork, s.workDirectory);
    s.iniFile = wxFileName(s.workDirectory, "qx_agent", "ini").GetFullPath();
    _set(s, QxaCore::DomKey::kPathIni, s.iniFile);
    s.globalIniFile = wxFileConfig::GetGlobalFileName("qx_agent");
    _set(s, QxaCore::DomKey::kPathIniGlobal, s.globalIniFile);

    if (given("trace")) {
        s.trace.Replace("'", "");
        s.trace.Replace("\"", "");
    }

    for (const OptionRow& row : kHostOptions) {
        if (!row.domainKey || !given(row.longName))
            continue;
        if (row.value)
            _set(s, row.domainKey, s.*row.value);
        else
            _set_flag(s, row.domainKey);
    }

    if (given("domain_var")) {
        int pos = s.domainVar.Find('=');
        if (pos >= 1) {
            const wxString name = s.domainVar.Left(pos);
            const wxString value = s.domainVar.Mid(pos + 1);
            s.variables.push_back({name, value, false});
            // The core library names the log after "app.name" and writes into
            // "app.path.work": the same rules as for the options apply.
            if (name == QxaCore::DomKey::kName)
                _judge_app_name(s, value);
            if (name == QxaCore::DomKey::kPathWork)
                s.domainWorkDirectory = value;
        } else
            s.warnings.push_back(std::string("Ignoring invalid domain variable specification '") +
                                 static_cast<const char*>(s.domainVar.mb_str()) + "': expected name=value format\n");
    }

    // A test run that cannot be what was asked for is refused before
    // anything runs: a mistyped script must not start the application.
    if (given("unittest")) {
        UnitTestRequest request = ParseUnitTestValue(s.unitTest);
        bool wild = request.spec.find_first_of("*?") != wxString::npos;
        std::string refusal;
        if (!request.problem.empty())
            refusal = std::string(s.unitTest.utf8_str()) + ": " + request.problem;
        else if (!wild && !inputs.isReadableFile(request.spec))
            refusal = std::string(static_cast<const char*>(request.spec.mb_str())) + ": not found";
        if (!refusal.empty()) {
            if (s.refusal.empty())
                s.refusal = refusal;
            s.unitTest.clear();
        } else {
            s.unitTestWithoutApp = request.withoutApp;
            _set_flag(s, QxaCore::DomKey::kModeUnitTest);
        }
    }
    if (s.testMode)
        _set_flag(s, QxaCore::DomKey::kModeUnitTest);
    return s;
}
