#include "qxa.h"
#include "agent_version.h"
#include "arguments.h"

#include <qxa_core/domain_keys.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include <openssl/conf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/translation.h>
#include <wx/timer.h>

namespace {
bool _init_done = false;
bool _term_done = false;
// The OpenSSL start-up runs beside the rest of the start; whatever needs
// OpenSSL or forks waits for it first (WaitForStartupInit).
std::thread* _openssl_startup = nullptr;

void _start_openssl()
{
    // Stop signals belong to the threads that wait for them, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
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

// The language the C library takes from the environment.
wxString _environment_language()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value && *value)
            return wxString::FromUTF8(value);
    }
    return wxString();
}

// Looks for catalogues of the environment's language only. The framework's
// own loader lists every language folder of every search prefix to pick the
// best one, hundreds of probes at each start.
class CNarrowTranslationsLoader : public wxFileTranslationsLoader {
public:
    explicit CNarrowTranslationsLoader(const wxString& language)
    {
        wxString lang = language.BeforeFirst('.').BeforeFirst('@');
        m_candidates.push_back(lang);
        if (lang.Contains("_"))
            m_candidates.push_back(lang.BeforeFirst('_'));
    }

    wxArrayString GetAvailableTranslations(const wxString& domain) const override
    {
        wxArrayString found;
        for (const wxString& lang : m_candidates) {
            for (const char* prefix : {"/usr/share/locale", "/usr/local/share/locale"}) {
                if (wxFileExists(wxString::Format("%s/%s/LC_MESSAGES/%s.mo", prefix, lang, domain))) {
                    found.push_back(lang);
                    break;
                }
            }
        }
        return found;
    }

private:
    wxArrayString m_candidates;
};

}  // namespace

void CAgentApp::InitLocale()
{
    wxString lang = _environment_language();
    // The C locale has no translations: the C library's own set-up is all it
    // needs, and the framework's language table is not worth building for it.
    if (lang.empty() || lang == "C" || lang == "POSIX" || lang.StartsWith("C.")) {
        setlocale(LC_ALL, "");
        UseUtf8UnderPlainLocale();
        return;
    }
    m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_DONT_LOAD_DEFAULT);
    if (wxTranslations* translations = wxTranslations::Get()) {
        translations->SetLoader(new CNarrowTranslationsLoader(lang));
        translations->AddStdCatalog();
    }
}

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
    InitLocale();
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
    if (_init_done)
        return;
    _init_done = true;
    try {
        _openssl_startup = new std::thread(_start_openssl);
    } catch (const std::exception&) {
        _start_openssl();
    }
}

void CAgentApp::WaitForStartupInit()
{
    // The main thread and a script thread that ends the process may both get
    // here; only one may join.
    static std::mutex joining;
    std::lock_guard<std::mutex> lock(joining);
    if (!_openssl_startup)
        return;
    _openssl_startup->join();
    delete _openssl_startup;
    _openssl_startup = nullptr;
}

void CAgentApp::TerminationCleanup()
{
    if (_term_done)
        return;
    _term_done = true;
    WaitForStartupInit();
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
    m_dom->SetWx(QxaCore::DomKey::kPathBin, exe.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx(QxaCore::DomKey::kPathLib, lib.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx(QxaCore::DomKey::kPathQv, qv.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx(QxaCore::DomKey::kVersion, QXA_VERSION_STRING);
}

bool CAgentApp::OnInit()
{
    SetInstallPaths(argv[0]);
    SetVendorName(wxGetTranslation("Quorvane"));
    if (!wxAppConsole::OnInit())
        return false;

    // The check mode runs no application and writes nothing but the log.
    if (!m_settings.check) {
        wxFileName dump(m_dom->GetPluginWorkdirWx("diag"), GetAppName(), "mdmp");
        bool full = false;
        m_dom->Get(QxaCore::DomKey::kFullDump, full);
        QxaCore::InitCrashHandler(dump.GetFullPath(), GetAppName(), full);
    }

    if (m_settings.defaultName)
        wxLogVerbose("QXA " QXA_VERSION_STRING " starting.");
    return true;
}

int CAgentApp::OnExit()
{
    if (m_settings.defaultName) {
        wxTimeSpan span = wxTimeSpan::Milliseconds(wxGetUTCTimeMillis().GetValue() - m_startTime);
        wxLogVerbose("QXA " QXA_VERSION_STRING " exiting. Run time was %s", span.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}

wxAppTraits* CAgentApp::CreateTraits()
{
    return new CAgentAppTraits;
}
