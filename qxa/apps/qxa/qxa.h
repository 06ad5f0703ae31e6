// The agent's host program: its one application object.
#ifndef QXA_APPS_QXA_QXA_H
#define QXA_APPS_QXA_QXA_H

#include <atomic>
#include <cstdint>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/arrstr.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <qxa_core/qxa_core.h>

#include "app_control.h"
#include "host_options.h"
#include "own_files.h"
#include "service_notify.h"

struct lua_State;
class wxCmdLineParser;
class wxFileName;
class wxInputStream;
class wxOutputStream;
class wxZipEntry;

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
    // Prints the usage text on standard output; the command line still ends
    // the run with the status of a rejected one.
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    // Describes the exception that escaped (trace, log, standard error), then
    // ends the process with SIGABRT, whichever thread it escaped from.
    void OnUnhandledException() override;
    wxAppTraits* CreateTraits() override;

    int SetupLua();
    static int l_setup_lua(lua_State* L);

    int RunChunk(wxInputStream& in, wxOutputStream& out, const wxString& name);
    int RunCodeSnippet(const wxString& code);
    // Runs `code` as the chunk `name` with standard output as its output; a
    // non-zero result also writes the interpreter's error information.
    int RunOnStdout(const wxString& code, const wxString& name);
    // Writes a script error text to standard error and, when there is any
    // text, to the log.
    void ReportScriptError(const wxString& text);
    // A stop signal taken by the signal watcher (any thread).
    void OnStopSignal(int sig);
    // The application API's state behind the Lua module "qxa".
    CAppControl& Control() { return m_control; }
    int RunAppMethod(const wchar_t* name);
    int RunAppMain();
    int RunAppShutdown();
    int RunAppInit();
    int RunUnitTests();
    int RunAppInteractively();
    int OnRunScript();

    // Whether the package `package` may be unpacked or removed: false, with
    // the reason logged, when an entry names one of the agent's own files or
    // the archive cannot be read. Writes nothing.
    bool CheckPackageEntries(const wxString& package, bool removal);
    // Takes note of the agent's own files for the package passes.
    void NoteOwnFiles();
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
    // The Lua heap's cap in bytes from the configuration (0: none).
    size_t ConfiguredLuaMemoryLimit();
    // The worker run from its step `firstStep` (1 in the foreground, 2 in a
    // forked worker); never returns.
    [[noreturn]] void RunWorker(int firstStep);
    // The check mode: judges the installation as a start would see it and
    // reports each problem; returns the exit status.
    int RunCheck();
    // Lua modules of the archive list that do not compile, each reported;
    // `modules` counts those compiled.
    int CompileArchiveModules(size_t& archives, size_t& modules);
    // Whether the application module can be found and compiles (not run);
    // 0, or the check mode's status for what is wrong, reported.
    int FindAppModule(wxString& where);
    // The exit status for a start refused in OnInit, 0 when none was set
    // (the framework's own then applies).
    static int InitRefusalStatus() { return s_initRefusalStatus; }
    // Daemon start and supervisor loop; returns OnRun's result.
    int RunBackground();
    int RunSupervisor();
    // Service mode: the worker run under a service manager; never returns.
    [[noreturn]] void RunService();
    // On the main thread before its loop: the watchdog pings, when asked for.
    void StartServiceWatchdog();
    // Whether the worker waits for SIGTERM between main and shutdown.
    bool WaitsForStopSignal() const { return m_settings.background || m_settings.service; }
    // Whether a foreground test run leaves the application out: no module
    // load, no init and no shutdown ("--no-init" in the unittest value).
    bool RunsTestsWithoutApp() const
    {
        return !WaitsForStopSignal() && !m_settings.unitTest.empty() && m_settings.unitTestWithoutApp;
    }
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

    // Whether the application name is the default "qx_agent".
    bool HasDefaultName() const { return m_settings.defaultName; }
    // Keeps the process's own argument bytes, so that Lua sees script
    // parameters exactly as given whatever the locale. Called by the entry point.
    static void KeepRawArguments(int argc, char** argv);

private:
    // The one way in for tests; defined with them.
    friend class CAgentAppTestAccess;

    static int s_rawArgc;
    static char** s_rawArgv;
    static int s_initRefusalStatus;

    // What the command line asked for.
    HostSettings m_settings;
    wxLocale m_locale;
    QxaCore::CDom* m_dom = nullptr;
    QxaCore::CLuaInterpreter* m_lua = nullptr;
    int64_t m_startTime = 0;
    // The archive list of the command line until ExpandZippath takes it.
    wxString m_zipPath;
    wxString m_pidFile;
    // Core archives (qxa_core/<appname>.qxe, qxa_core/qxa.qxe) that the last
    // ExpandZippath did not find.
    wxArrayString m_missingCoreArchives;
    // What the chunk being run is, for its error report ("main", ...).
    wxString m_runningWhat;
    CAppControl m_control;
    // Standard error reaches the log anyway (relayed into it, or the log is
    // mirrored to it): script errors are written once, to the log.
    std::atomic<bool> m_stderrInLog{false};
    // Errors in the configuration files, which only the check mode outlives.
    int m_configErrors = 0;
    // The agent's own files, which no package may replace or remove; taken
    // when the package passes begin.
    std::vector<OwnFile> m_ownFiles;
    std::atomic<bool> m_scriptDone{false};
    std::atomic<int> m_scriptResult{0};
    CServiceNotifier m_serviceManager;
};

#endif
