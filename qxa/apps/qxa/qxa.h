// The agent's host program: the one application object and its parts.
#ifndef QXA_APPS_QXA_QXA_H
#define QXA_APPS_QXA_QXA_H

#include <atomic>
#include <cstdint>
#include <csignal>
#include <vector>

#include <sys/types.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <qxa_core/qxa_core.h>

#include "service_notify.h"
#include "version_rules.h"

struct lua_State;
class wxZipEntry;

#define QXA_VERSION_MAJOR 11
#define QXA_VERSION_MINOR 0
#define QXA_VERSION_PATCH 0
#define QXA_VERSION_BUILD 2580
#define QXA_VERSION_STRING "11.0.0.2580"

class CAgentAppTraits : public wxConsoleAppTraits {
public:
    wxLog* CreateLogTarget() override;
};

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // Describes the exception that escaped (trace, log, standard error), then
    // ends the process with SIGABRT, whichever thread it escaped from.
    void OnUnhandledException() override;
    wxAppTraits* CreateTraits() override;

    int SetupLua();
    static int SetupLua(lua_State* L);

    int RunChunk(wxInputStream& in, wxOutputStream& out, const wxString& name);
    int RunCodeSnippet(const wxString& code);
    // Runs `code` as the chunk `name` with standard output as its output; a
    // non-zero result also writes the interpreter's error information.
    int RunOnStdout(const wxString& code, const wxString& name);
    // Writes a script error text to standard error and, when there is any
    // text, to the log.
    void ReportScriptError(const wxString& text);
    int RunAppMethod(const wchar_t* name);
    int RunAppMain();
    int RunAppShutdown();
    int RunAppInit();
    int RunUnitTests();
    int RunAppInteractively();
    int OnRunScript();

    void UninstallOldPlugins();
    // Undoes a package install that a killed run left half done, at every start.
    void FinishInterruptedInstall();
    void InstallNewPlugins();
    bool CheckQXPVersion(const wxFileName& package);
    static bool InstallPluginZipCB(void* context, wxZipEntry* entry, wxString* destPath);
    static bool UninstallPluginZipCB(void* context, wxZipEntry* entry, wxString* destPath);
    bool InstallPluginZipCB(wxZipEntry* entry);
    bool UninstallPluginZipCB(wxZipEntry* entry, wxString* destPath);

    void ExpandZippath();
    bool ExtensionVersionIsOK(const wxString& archive);

    static void StartupInit();
    // Waits until the OpenSSL start-up that StartupInit began has ended; call
    // before using OpenSSL or forking.
    static void WaitForStartupInit();
    static void TerminationCleanup();

    // Settles FIPS mode; false when the run must end (OnRun then returns 0).
    bool SetupFipsMode();
    // Creates the interpreter and runs the protected set-up; 0 or the Lua status.
    int CreateInterpreter();
    // The worker run from its step `firstStep` (1 in the foreground, 2 in a
    // forked worker); never returns.
    [[noreturn]] void RunWorker(int firstStep);
    // Daemon start and supervisor loop; returns OnRun's result.
    int RunBackground();
    int RunSupervisor();
    // Service mode: the worker run under a service manager; never returns.
    [[noreturn]] void RunService();
    // On the main thread before its loop: the watchdog pings, when asked for.
    void StartServiceWatchdog();
    // Whether the worker waits for SIGTERM between main and shutdown.
    bool WaitsForStopSignal() const { return m_background || m_service; }
    // In a background worker whose init succeeded: tells a launcher that
    // still waits that the agent runs.
    void ReportStarted();
    // False (with the reason logged) when the existing directory `path` is
    // not the effective user's alone; a missing one passes.
    bool WorkDirectoryIsTrusted(const wxString& path);
    // The system's default language with its standard catalogue.
    void InitLocale();
    // Sets the installation path variables from the executable path argv[0].
    void SetInstallPaths(const wxString& argv0);
    // Called on the script thread with the run's result: wakes the main event
    // loop, which then exits with `rc` (also when it starts only later).
    void HandScriptResult(int rc);
    void OnIdle(wxIdleEvent& event);

    // The process's own argument bytes, kept by the entry point, so that Lua
    // sees script parameters exactly as given whatever the locale.
    static int s_rawArgc;
    static char** s_rawArgv;


    bool m_installPlugins = false;
    bool m_defaultName = false;
    bool m_background = false;
    bool m_service = false;
    wxString m_extensionDir;
    wxLocale m_locale;
    QxaCore::CDom* m_dom = nullptr;
    QxaCore::CLuaInterpreter* m_lua = nullptr;
    int64_t m_startTime = 0;
    wxString m_unitTest;
    wxString m_zipPath;
    wxString m_pidFile;
    // Core archives (qxa_core/<appname>.qxe, qxa_core/qxa.qxe) that the last
    // ExpandZippath did not find.
    wxArrayString m_missingCoreArchives;
    std::atomic<bool> m_scriptDone{false};
    std::atomic<int> m_scriptResult{0};
    CServiceNotifier m_serviceManager;

    static const wxString s_Trace;
};


class CScriptThread : public QxaCore::CRunnable {
public:
    CScriptThread();
    ~CScriptThread() override;
    wxString GetThreadName() const override;
    void OnRun() override;
};

// Free helpers of the application source, visible for tests.
wxString ExpandPathPlugins(const wxString& paths, const wxString& plugins);

// Why the work directory `path` must not be used, empty when it may: it is
// not a directory, belongs to another user than `user`, or others can write it.
wxString JudgeWorkDirectory(const wxString& path, bool isDirectory, uid_t owner, mode_t mode, uid_t user);

// A script error text with a line "no core archive '<path>'" for each of
// `missing` added to the search list of a "module ... not found:" message.
wxString NoteMissingCoreArchives(const wxString& errorInfo, const wxArrayString& missing);

// Regular files directly in `dir` whose names match `pattern` ("*", "?"),
// names beginning with "." left out, as full paths in ascending
// case-sensitive order. Empty when `dir` cannot be listed.
wxArrayString ListMatchingFiles(const wxString& dir, const wxString& pattern);

template <class Container>
void Tokenize(Container& out, const wxString& text, const wchar_t* delimiters)
{
    size_t pos = 0;
    for (;;) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == wxString::npos)
            return;
        size_t end = text.find_first_of(delimiters, start);
        if (end == wxString::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, end - start));
        pos = end + 1;
    }
}

// Whether `size` bytes at `text` are well-formed UTF-8 (no overlong forms,
// surrogates or values above U+10FFFF).
bool IsUtf8Text(const char* text, size_t size);
// Position of the first argument before "--" that is not UTF-8, else -1.
int FirstArgumentNotUtf8(int argc, char** argv);
// Whether a locale's character set name (nl_langinfo(CODESET)) is plain ASCII,
// as under the C and POSIX locales.
bool CharacterSetIsPlainAscii(const char* codeset);
// Takes the character type from the environment; where that is plain ASCII
// (C, POSIX, LANG unset) uses C.UTF-8 instead. True when characters are now
// UTF-8.
bool UseUtf8UnderPlainLocale();
// The arguments as text, each decoded from UTF-8.
std::vector<wxString> DecodeUtf8Arguments(int argc, char** argv);

// Describes the exception being handled into `text` (at most `size` bytes),
// without allocating. Call only inside a handler.
void DescribeCurrentException(char* text, size_t size);

void QxaSignalHandler(int sig);
void pass_signal(int sig, siginfo_t* info, void* context);

// Trace under the host's module, only when it is enabled.
#define QXA_TRACE(...)                                                                      \
    do {                                                                                    \
        if (QxaCore::LogTraceIsEnabled(CAgentApp::s_Trace))                                 \
            QxaCore::LogTrace(CAgentApp::s_Trace, __FILE__, __LINE__, __func__,              \
                              wxString::Format(__VA_ARGS__));                               \
    } while (0)

#endif
