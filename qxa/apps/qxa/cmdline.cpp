// The command line and the configuration file turned into settings and
// domain variables.
#include "qxa.h"
#include "agent_version.h"
#include "agent_control.h"
#include "config_check.h"
#include "host_options.h"
#include "supervisor_logic.h"
#include "work_directory.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

namespace {

const char* const _default_trace_list = "Appl,Cmd,Srvc,qxa.Heartbeat,qxa.ListenThread,qxa.PluginUtils";

// The stop timeout a background agent of these settings was given: the
// global file, and the work directory's file when that is one the agent
// would use. Reading creates nothing and logs nothing.
int _configured_stop_timeout(const HostSettings& settings, const wxString& vendor)
{
    wxString local;
    struct stat st;
    if (stat(settings.workDirectory.fn_str(), &st) == 0 &&
        JudgeWorkDirectory(settings.workDirectory, S_ISDIR(st.st_mode), st.st_uid, st.st_mode, geteuid()).empty())
        local = settings.iniFile;
    int flags = wxCONFIG_USE_GLOBAL_FILE | (local.empty() ? 0 : wxCONFIG_USE_LOCAL_FILE);
    wxFileConfig config(settings.appName, vendor, local, settings.globalIniFile, flags);
    return TimeoutSecondsOrDefault(static_cast<long>(ConfiguredNumber(&config, "StopTimeout")),
                                   kDefaultStopTimeoutSeconds);
}

// The status of a start refused for its configuration (sysexits' EX_CONFIG).
const int kConfigStatus = 78;

}  // namespace

int CAgentApp::s_initRefusalStatus = 0;

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    DeclareOptions(parser);
}

bool CAgentApp::OnCmdLineHelp(wxCmdLineParser& parser)
{
    // Asked-for help is output, not an error: it goes where "--version"
    // goes. The status stays that of a rejected command line (255), which
    // scripts may test.
    const wxString usage = parser.GetUsageString();
    wxScopedCharBuffer text = usage.utf8_str();
    fwrite(text.data(), 1, text.length(), stdout);
    fflush(stdout);
    return false;
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    OptionInputs inputs{argv[0], GetAppName(), [](const wxString& path) { return wxFileName::IsFileReadable(path); }};
    HostSettings settings = SettingsFromOptions(ReadOptions(parser), inputs);
    if (settings.printVersion) {
        printf("%s %s\n", static_cast<const char*>(wxFileName(settings.exePath).GetFullName().mb_str()),
               QXA_VERSION_STRING);
        fflush(stdout);
        TerminationCleanup();
        exit(0);
    }
    if (!settings.refusal.empty()) {
        fprintf(stderr, "%s\n", settings.refusal.c_str());
        s_initRefusalStatus = settings.refusalStatus;
        return false;
    }
    SetAppName(settings.appName);
    // Queries of a running agent touch no work directory and start nothing.
    if (settings.status || settings.stop) {
        int status = RunAgentControl(settings.stop, std::string(settings.appName.utf8_str()),
                                     settings.stop ? _configured_stop_timeout(settings, GetVendorName()) : 0);
        TerminationCleanup();
        exit(status);
    }

    // Every folder the agent will write into, however it was named.
    std::vector<wxString> workPaths{settings.workDirectory};
    if (!settings.domainWorkDirectory.empty() && settings.domainWorkDirectory != settings.workDirectory)
        workPaths.push_back(settings.domainWorkDirectory);
    for (const wxString& workPath : workPaths) {
        // The check mode writes nothing there: a missing folder stays missing.
        if (!wxDirExists(workPath) && !settings.check) {
            // Owner-only but enterable: without the search bit the agent could
            // not create its own files in it. Two starts may race to create
            // it: only a folder still missing afterwards is an error.
            bool made;
            {
                wxLogNull quiet;
                made = wxFileName::Mkdir(workPath, 0700, wxPATH_MKDIR_FULL);
            }
            if (!made && !wxDirExists(workPath))
                wxLogSysError("Directory '%s' couldn't be created", workPath);
            QxaCore::SecureFileOrDirectory(workPath, false);
        }
        if (!WorkDirectoryIsTrusted(workPath))
            return false;
    }

    for (const DomainAssignment& variable : settings.variables) {
        if (variable.flag)
            m_dom->Set(std::string(variable.key.utf8_str()), true);
        else
            m_dom->SetWx(variable.key, variable.text);
    }
    for (const std::string& line : settings.warnings)
        fputs(line.c_str(), stderr);
    m_zipPath = settings.zipPath;
    m_settings = std::move(settings);

    auto* config = new wxFileConfig(GetAppName(), GetVendorName(), m_settings.iniFile, m_settings.globalIniFile,
                                    wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    delete wxConfigBase::Set(config);

    // Judged before any value is used, so a bad one acts nowhere.
    m_configErrors = 0;
    for (const wxString& file : {m_settings.iniFile, m_settings.globalIniFile}) {
        for (const ConfigProblem& problem : CheckConfigurationFile(file)) {
            fprintf(stderr, "%s\n", FormatConfigProblem(problem).c_str());
            const wxString logged = wxString::FromUTF8(FormatConfigProblem(problem, false));
            if (problem.error) {
                wxLogError("%s", logged);
                ++m_configErrors;
            } else {
                wxLogWarning("%s", logged);
            }
        }
    }
    if (m_configErrors > 0 && !m_settings.check) {
        const wxString text = wxString::Format("Not starting: %d configuration error%s (see above)", m_configErrors,
                                               m_configErrors == 1 ? "" : "s");
        fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
        wxLogError("%s", text);
        s_initRefusalStatus = kConfigStatus;
        return false;
    }

    wxString value;
    wxString trace;
    if (m_settings.defaultName)
        trace = config->Read("Trace", _default_trace_list);
    else
        trace = config->Read(GetAppName() + ".Trace", wxString());
    if (config->Read("FIPSMode", &value))
        m_dom->SetWx(QxaCore::DomKey::kFipsMode, value);
    m_dom->SetWx(QxaCore::DomKey::kConfiguredTrace, trace);
    m_dom->Set(QxaCore::DomKey::kFullDump, ConfiguredNumber(config, "DumpLevel") != 0);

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
