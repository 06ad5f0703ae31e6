#include "script_thread.h"
#include "qxa.h"
#include "app_rules.h"
#include "host_trace.h"
#include "search_path_rules.h"
#include "signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <wx/evtloop.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

namespace {

// `text` as a Lua string literal whose value is exactly its UTF-8 bytes, so a
// name or path holding brackets or quotation marks cannot change the chunk.
wxString _lua_literal(const wxString& text)
{
    wxScopedCharBuffer bytes = text.utf8_str();
    std::string out = "\"";
    for (size_t i = 0; i < bytes.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes.data()[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03u", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return wxString::FromUTF8(out.c_str(), out.size());
}

void _install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// Standard output as a stream that never closes it: the file is detached
// before the stream goes away.
class CStdoutStream {
public:
    CStdoutStream() : m_out(stdout) {}
    ~CStdoutStream()
    {
        m_out.Sync();
        m_out.GetFile()->Detach();
    }
    wxFFileOutputStream& stream() { return m_out; }

private:
    wxFFileOutputStream m_out;
};

}  // namespace

wxString NoteMissingCoreArchives(const wxString& errorInfo, const wxArrayString& missing)
{
    if (missing.empty() || !errorInfo.Contains(" not found:"))
        return errorInfo;
    wxString lines;
    for (const wxString& archive : missing)
        lines << "\n\tno core archive '" << archive << "'";
    // Lines of the search list come before the traceback.
    size_t traceback = errorInfo.find("\nstack traceback:");
    if (traceback == wxString::npos)
        return errorInfo + lines;
    return errorInfo.substr(0, traceback) + lines + errorInfo.substr(traceback);
}

void CAgentApp::ReportScriptError(const wxString& text)
{
    // Standard error already ends in the log when the log is mirrored to it
    // or it is relayed into the log: once is enough.
    if (!m_stderrInLog) {
        wxScopedCharBuffer bytes = text.utf8_str();
        fwrite(bytes.data(), 1, bytes.length(), stderr);
        fputc('\n', stderr);
        fflush(stderr);
    }
    // In background mode standard error is not read by anyone: the log is
    // the only place an operator can read why the application stopped.
    if (!text.empty())
        wxLogError("%s", text);
}

int CAgentApp::RunChunk(wxInputStream& in, wxOutputStream& out, const wxString& name)
{
    QXA_TRACE("Running chunk '%s'", name);
    int rc = m_lua->RunScript(in, 0, 1, name, &out);
    if (rc == 0) {
        lua_State* L = m_lua->L();
        int isnum = 0;
        rc = static_cast<int>(lua_tointegerx(L, -1, &isnum));
        lua_pop(L, 1);
    }
    QXA_TRACE("Chunk produced a return value of %d", rc);
    return rc;
}

int CAgentApp::RunCodeSnippet(const wxString& code)
{
    return RunOnStdout(code, GetAppName());
}

int CAgentApp::RunOnStdout(const wxString& code, const wxString& name)
{
    CStdoutStream out;
    wxStringInputStream in(code);
    m_control.EnterLua(m_lua->L());
    int rc = RunChunk(in, out.stream(), name);
    m_control.LeaveLua();
    out.stream().Sync();
    if (rc != 0) {
        wxString info = NoteMissingCoreArchives(m_lua->GetErrorInfo(), m_missingCoreArchives);
        ReportScriptError(ScriptErrorReport(m_runningWhat, rc, info));
    }
    return rc;
}

int CAgentApp::RunAppMethod(const wchar_t* name)
{
    QXA_TRACE("Running app's Lua method '%s'", name);
    wxString fn(name);
    m_runningWhat = fn;
    return RunCodeSnippet("if type(qxaAppModule." + fn + ") == 'function' then return qxaAppModule." + fn +
                          "(); else return 0; end;");
}

int CAgentApp::RunAppMain()
{
    return RunAppMethod(L"main");
}

int CAgentApp::RunAppShutdown()
{
    return RunAppMethod(L"shutdown");
}

int CAgentApp::RunAppInit()
{
    FinishInterruptedInstall();
    if (m_settings.installPlugins) {
        UninstallOldPlugins();
        InstallNewPlugins();
    }
    ExpandZippath();

    _install(SIGINT, QxaSignalHandler, SA_RESTART);
    _install(SIGTERM, QxaSignalHandler, SA_RESTART);
    _install(SIGUSR1, QxaSignalHandler, SA_RESTART);
    _install(SIGUSR2, QxaSignalHandler, SA_RESTART);
    _install(QxaCore::CRunnable::SigThreadDelete, QxaSignalHandler, 0);
    _install(SIGHUP, SIG_IGN, SA_RESTART);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    _install(SIGALRM, QxaSignalHandler, 0);
    _install(SIGPIPE, SIG_IGN, SA_RESTART);

    int rc = CreateInterpreter();
    if (rc != 0 || RunsTestsWithoutApp())
        return rc;
    m_runningWhat = "require '" + GetAppName() + "'";
    rc = RunCodeSnippet("qxaAppModule = require(" + _lua_literal(GetAppName()) + ");");
    if (rc != 0)
        return rc;
    return RunAppMethod(L"init");
}

int CAgentApp::RunUnitTests()
{
    if (m_settings.unitTest.empty())
        return 0;
    alarm(600);
    m_runningWhat = "the unit tests";
    return RunOnStdout("qxaunit = require('tests.qxaunit'); return qxaunit(" + _lua_literal(m_settings.unitTest) + ");",
                       "tests.qxaunit");
}

int CAgentApp::RunAppInteractively()
{
    int rc = RunAppInit();
    if (rc != 0)
        return rc;
    rc = m_settings.unitTest.empty() ? RunAppMethod(L"main") : RunUnitTests();
    if (rc != 0 || RunsTestsWithoutApp())
        return rc;
    return RunAppMethod(L"shutdown");
}

int CAgentApp::OnRunScript()
{
    if (!WaitsForStopSignal())
        return RunAppInteractively();
    int rc = RunAppInit();
    if (rc != 0)
        return rc;
    m_serviceManager.Ready();
    ReportStarted();
    rc = RunAppMethod(L"main");
    if (rc != 0)
        return rc;

    // A stop requested while main ran was kept: shutdown follows at once.
    profiler_idle();
    m_control.WaitForStop();
    profiler_running();
    return RunAppMethod(L"shutdown");
}

CScriptThread::CScriptThread() : QxaCore::CRunnable(false, -1, false) {}

CScriptThread::~CScriptThread() {}

wxString CScriptThread::GetThreadName() const
{
    return "CScriptThread";
}

void CScriptThread::OnRun()
{
    auto* app = static_cast<CAgentApp*>(wxAppConsole::GetInstance());
    // Log straight to the disk log: the framework would otherwise hold this
    // thread's messages for the main thread, which may never flush them when
    // the process ends from here.
    wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
    int rc = app->OnRunScript();
    wxLog::SetThreadActiveTarget(nullptr);
    if (app->HasDefaultName() || app->WaitsForStopSignal()) {
        app->HandScriptResult(rc);
        return;
    }
    CAgentApp::TerminationCleanup();
    fflush(nullptr);
    _exit(rc);
}
