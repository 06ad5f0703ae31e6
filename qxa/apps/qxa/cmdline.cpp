// The command line and the configuration file turned into settings and
// domain variables.
#include "qxa.h"
#include "agent_version.h"
#include "host_options.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <cstdlib>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

const char* const _default_trace_list = "Appl,Cmd,Srvc,qxa.Heartbeat,qxa.ListenThread,qxa.PluginUtils";

}  // namespace

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    DeclareOptions(parser);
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
        return false;
    }
    SetAppName(settings.appName);

    const wxString& workPath = settings.workDirectory;
    if (!wxDirExists(workPath)) {
        // Owner-only but enterable: without the search bit the agent could not
        // create its own files in it.
        wxFileName::Mkdir(workPath, 0700, wxPATH_MKDIR_FULL);
        QxaCore::SecureFileOrDirectory(workPath, false);
    }
    if (!WorkDirectoryIsTrusted(workPath))
        return false;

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

    wxString value;
    wxString trace;
    if (m_settings.defaultName)
        trace = config->Read("Trace", _default_trace_list);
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
