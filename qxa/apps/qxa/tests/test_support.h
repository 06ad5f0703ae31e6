// Helpers for the in-process tests: a CAgentApp installed as the framework's
// application, temporary folders and small zip archives.
#ifndef QXA_TESTS_TEST_SUPPORT_H
#define QXA_TESTS_TEST_SUPPORT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "qxa.h"

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A CAgentApp that is wxTheApp for the life of the object.
class ScopedApp {
public:
    ScopedApp();
    ~ScopedApp();
    CAgentApp& operator*() { return *m_app; }
    CAgentApp* operator->() { return m_app.get(); }

private:
    std::unique_ptr<CAgentApp> m_app;
    wxAppConsole* m_previous;
};

// Initialises `app` with the command line `args` (the program path first),
// sets the installation paths and runs the option parsing as the framework
// does. Returns what OnInit would carry on with (false: rejected).
bool ParseCommandLine(CAgentApp& app, const std::vector<std::string>& args);

// Writes a zip archive holding `entries` (name -> content).
void MakeZip(const std::string& path, const std::map<std::string, std::string>& entries);
// Lines written to standard error while `fn` runs.
std::string CaptureStderr(const std::function<void()>& fn);

#endif
