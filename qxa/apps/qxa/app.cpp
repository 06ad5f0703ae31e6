#include "qxa.h"

#include <ctime>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <wx/datetime.h>
#include <wx/timer.h>

const wxString CAgentApp::s_Trace = "Appl";

namespace {
bool b_InitDone = false;
bool b_TermDone = false;
}  // namespace

wxLog* CAgentAppTraits::CreateLogTarget()
{
    return new QxaCore::CLog2Disk();
}

CAgentApp::CAgentApp()
{
    tzset();
    m_startTime = wxGetUTCTimeMillis().GetValue();
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    // Naming the system's language, rather than asking the framework to pick
    // the best available one, keeps it from scanning every installed
    // translation folder at each start.
    m_locale.Init(wxLocale::GetSystemLanguage(), wxLOCALE_LOAD_DEFAULT);
    StartupInit();
    m_dom = QxaCore::CDom::New(nullptr, nullptr, nullptr, false);
}

CAgentApp::~CAgentApp()
{
    delete m_lua;
    m_lua = nullptr;
    delete m_dom;
    m_dom = nullptr;
    TerminationCleanup();
}

void CAgentApp::StartupInit()
{
    if (b_InitDone)
        return;
    b_InitDone = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    QxaCore::OpenSSLThreadSetup();
    for (int i = 0; i < 100; ++i) {
        RAND_poll();
        if (RAND_status() == 1)
            break;
    }
}

void CAgentApp::TerminationCleanup()
{
    if (b_TermDone)
        return;
    b_TermDone = true;
    QxaCore::OpenSSLThreadShutdown();
    // OpenSSL 3 frees its error state, configuration modules, strings,
    // compression methods and ex_data itself at exit; of the old clean-up
    // calls only the configuration unload remains.
    CONF_modules_unload(1);
    QxaCore::CSqliteDatabase::ShutdownSQLite();
}

void CAgentApp::SetInstallPaths(const wxString& argv0)
{
    wxFileName exe(argv0);
    exe.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    wxFileName lib(exe);
    lib.AppendDir("lib");

    wxFileName qv(exe);
    if (exe.GetDirCount() > 1) {
        wxFileName parent(exe);
        parent.RemoveLastDir();
        if (parent.GetPath(wxPATH_GET_VOLUME).Find("Quorvane") == wxNOT_FOUND)
            qv = exe;
        else
            qv = parent;
    }
    m_dom->SetWx("app.path.bin", exe.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx("app.path.lib", lib.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx("app.path.qv", qv.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx("app.version", QXA_VERSION_STRING);
}

bool CAgentApp::OnInit()
{
    SetInstallPaths(argv[0]);
    SetVendorName(wxGetTranslation("Quorvane"));
    if (!wxAppConsole::OnInit())
        return false;

    wxFileName dump(m_dom->GetPluginWorkdirWx("diag"), GetAppName(), "mdmp");
    bool full = false;
    m_dom->Get("app.fulldump", full);
    QxaCore::InitCrashHandler(dump.GetFullPath(), GetAppName(), full);

    if (m_defaultName)
        wxLogVerbose("QXA " QXA_VERSION_STRING " starting.");
    return true;
}

int CAgentApp::OnExit()
{
    if (m_defaultName) {
        wxTimeSpan span = wxTimeSpan::Milliseconds(wxGetUTCTimeMillis().GetValue() - m_startTime);
        wxLogVerbose("QXA " QXA_VERSION_STRING " exiting. Run time was %s",
                     span.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}

wxAppTraits* CAgentApp::CreateTraits()
{
    return new CAgentAppTraits;
}
