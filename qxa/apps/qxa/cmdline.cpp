#include "qxa.h"
#include "agent_version.h"
#include "search_path_rules.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <cstdlib>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace {

const char* const _defaultTraceList = "Appl,Cmd,Srvc,qxa.Heartbeat,qxa.ListenThread,qxa.PluginUtils";

// The full path of `name` after the dots, tilde and absolute normalisations.
wxFileName _normalised(const wxFileName& name)
{
    wxFileName result(name);
    result.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return result;
}

}  // namespace

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.AddOption("a", "appname",
                     "the name of this application (default is based on the name of the executable file).");
    parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
    parser.AddOption("c", "lua_cpath",
                     "add the supplied value at the front of the search path for Lua C libraries.");
    parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
    parser.AddOption("e", "extdir",
                     "extension folder. All *.qxe files from this folder are added to the Lua search path.");
    parser.AddSwitch("i", "install_plugins",
                     "install all *.qxp files found in the same folder as the executable.");
    parser.AddOption("l", "lua_path",
                     "add the supplied value at the front of the search path for Lua libraries.");
    parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
    parser.AddOption("t", "trace",
                     "enable tracing for the specified set of module names, separated by commas.");
    parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
    parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
    parser.AddSwitch("U", "test", "");
    parser.AddOption("z", "zippath",
                     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
    parser.AddSwitch("", "service",
                     "run in the foreground under a service manager (systemd): no fork, no pid file, "
                     "SIGTERM runs the application's shutdown.");
    parser.AddSwitch("", "version", "print the program name and version, then exit.");
    parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxFileName exe = _normalised(wxFileName(argv[0]));
    if (parser.Found("version")) {
        printf("%s %s\n", static_cast<const char*>(exe.GetFullName().mb_str()), QXA_VERSION_STRING);
        fflush(stdout);
        TerminationCleanup();
        exit(0);
    }
    m_dom->SetWx(QxaCore::DomKey::kPathExe, exe.GetFullPath());

    wxString value;
    if (parser.Found("appname", &value))
        SetAppName(value);
    m_dom->SetWx(QxaCore::DomKey::kName, GetAppName());
    m_defaultName = GetAppName() == "qx_agent";

    if (parser.Found("background")) {
        m_dom->Set(QxaCore::DomKey::kBackground, true);
        m_background = true;
    }
    if (parser.Found("service")) {
        if (m_background) {
            fprintf(stderr, "--background and --service exclude each other\n");
            return false;
        }
        m_dom->Set(QxaCore::DomKey::kService, true);
        m_service = true;
    }
    m_installPlugins = parser.Found("install_plugins");
    if (parser.Found("extdir", &value))
        m_extensionDir = value;

    wxString plugins;
    if (parser.Found("plugins", &plugins))
        m_dom->SetWx(QxaCore::DomKey::kPlugins, plugins);
    if (parser.Found("lua_cpath", &value))
        m_dom->SetWx(QxaCore::DomKey::kLuaCPath, ExpandPathPlugins(value, plugins));
    if (parser.Found("lua_path", &value))
        m_dom->SetWx(QxaCore::DomKey::kLuaPath, ExpandPathPlugins(value, plugins));
    if (parser.Found("zippath", &value))
        m_zipPath = value;
    m_zipPath = ExpandPathPlugins(m_zipPath, plugins);

    wxFileName work;
    if (parser.Found("workdir", &value))
        work = _normalised(wxFileName::DirName(wxExpandEnvVars(value)));
    else {
        wxFileName dir = wxFileName::DirName(exe.GetPath());
        dir.AppendDir("work");
        work = _normalised(dir);
    }
    wxString workPath = work.GetPath(wxPATH_GET_VOLUME);
    if (!wxDirExists(workPath)) {
        // Owner-only but enterable: without the search bit the agent could not
        // create its own files in it.
        wxFileName::Mkdir(workPath, 0700, wxPATH_MKDIR_FULL);
        QxaCore::SecureFileOrDirectory(workPath, false);
    }
    if (!WorkDirectoryIsTrusted(workPath))
        return false;
    m_dom->SetWx(QxaCore::DomKey::kPathWork, workPath);

    wxFileName ini(workPath, "qx_agent", "ini");
    m_dom->SetWx(QxaCore::DomKey::kPathIni, ini.GetFullPath());
    wxString globalIni = wxFileConfig::GetGlobalFileName("qx_agent");
    m_dom->SetWx(QxaCore::DomKey::kPathIniGlobal, globalIni);

    if (parser.Found("trace", &value)) {
        value.Replace("'", "");
        value.Replace("\"", "");
        m_dom->SetWx(QxaCore::DomKey::kTrace, value);
    }

    if (parser.Found("domain_var", &value)) {
        int pos = value.Find('=');
        if (pos >= 1)
            m_dom->SetWx(value.Left(pos), value.Mid(pos + 1));
        else
            fprintf(stderr,
                    "Ignoring invalid domain variable specification '%s': expected name=value format\n",
                    static_cast<const char*>(value.mb_str()));
    }

    if (parser.Found("unittest", &value)) {
        bool wild = value.find_first_of("*?") != wxString::npos;
        if (!wild && !wxFileName::IsFileReadable(value)) {
            fprintf(stderr, "%s: not found", static_cast<const char*>(value.mb_str()));
        } else {
            m_unitTest = value;
            m_dom->Set(QxaCore::DomKey::kModeUnitTest, true);
        }
    }
    if (parser.Found("test"))
        m_dom->Set(QxaCore::DomKey::kModeUnitTest, true);

    auto* config = new wxFileConfig(GetAppName(), GetVendorName(), ini.GetFullPath(), globalIni,
                                    wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    delete wxConfigBase::Set(config);

    wxString trace;
    if (m_defaultName)
        trace = config->Read("Trace", _defaultTraceList);
    else
        trace = config->Read(GetAppName() + ".Trace", wxString());
    if (config->Read("FIPSMode", &value))
        m_dom->SetWx(QxaCore::DomKey::kFipsMode, value);
    m_dom->SetWx(QxaCore::DomKey::kConfiguredTrace, trace);
    long dumpLevel = 0;
    if (!config->Read("DumpLevel", &dumpLevel))
        dumpLevel = 0;
    m_dom->Set(QxaCore::DomKey::kFullDump, dumpLevel != 0);

    wxString name;
    long cookie = 0;
    for (bool more = config->GetFirstEntry(name, cookie); more; more = config->GetNextEntry(name, cookie)) {
        if (!name.StartsWith(QxaCore::DomKey::kSqliteConfigPrefix))
            continue;
        wxString text = config->Read(name, wxString());
        wxLongLong_t number = 0;
        if (text.ToLongLong(&number))
            m_dom->SetWx(name, static_cast<int64_t>(number));
    }
    QxaCore::CSqliteDatabase::InitializeSQLite(*m_dom);

    return wxAppConsole::OnCmdLineParsed(parser);
}
