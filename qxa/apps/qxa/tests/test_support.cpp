/*
 * Helpers for running a CAgentApp inside the test process. ScopedApp makes a new app the
 * framework's current instance and puts back the previous instance when it is destroyed.
 * ParseCommandLine goes through the framework's start-up steps and option parsing on that app.
 * CaptureStderr points descriptor 2 at a temporary file while a callback runs, then returns what
 * was written.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <wx/cmdline.h>
#include <wx/filename.h>

// The previous instance is read in the initializer, before SetInstance replaces it.
ScopedApp::ScopedApp() : m_app(new CAgentApp), m_previous(wxAppConsole::GetInstance())
{
    wxAppConsole::SetInstance(m_app.get());
}

ScopedApp::~ScopedApp()
{
    // The instance is put back in the destructor body, before the owned app is deleted.
    wxAppConsole::SetInstance(m_previous);
}

bool ParseCommandLine(CAgentApp& app, const std::vector<std::string>& args)
{
    // Static so the wide copies outlive this call. It only grows across calls. Moving an inner
    // vector keeps its buffer, so earlier data() pointers stay valid when the outer vector grows.
    static std::vector<std::vector<wchar_t>> storage;
    std::vector<wchar_t*> wargv;
    for (const auto& a : args) {
        wxString w = wxString::FromUTF8(a.c_str(), a.size());
        // The extra character copies the terminating null.
        storage.emplace_back(w.wc_str(), w.wc_str() + w.length() + 1);
        wargv.push_back(storage.back().data());
    }
    wargv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // What the framework's entry does before OnInit.
    app.argc = argc;
    app.argv.Init(argc, wargv.data());
    app.SetAppName(wxFileName(app.argv[0]).GetName());
    app.SetInstallPaths(app.argv[0]);
    wxCmdLineParser parser(argc, wargv.data());
    app.OnInitCmdLine(parser);
    // A non-zero result means a parse error or a help request.
    if (parser.Parse(false) != 0)
        return false;
    return app.OnCmdLineParsed(parser);
}

std::string CaptureStderr(const std::function<void()>& fn)
{
    // Flushed first so output buffered earlier is not caught.
    fflush(stderr);
    char tmpl[] = "/tmp/qxa_stderr_XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Flushed before restoring, so output that fn left in the buffer still lands in the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = ReadFile(tmpl);
    unlink(tmpl);
    return text;
}
