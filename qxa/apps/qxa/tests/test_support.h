// Helpers for the in-process tests: a CAgentApp installed as the framework's
// application and the shared test helpers.
#ifndef QXA_TESTS_TEST_SUPPORT_H
#define QXA_TESTS_TEST_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxa.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_writer.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteZip;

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

// Lines written to standard error while `fn` runs.
std::string CaptureStderr(const std::function<void()>& fn);

#endif
