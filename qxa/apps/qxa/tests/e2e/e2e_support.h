// Helpers for the end-to-end tests: a temporary installation of the real
// program with its core archives, and running it as a child process.
#ifndef QXA_TESTS_E2E_SUPPORT_H
#define QXA_TESTS_E2E_SUPPORT_H

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Whether `needle` is somewhere in `text`.
inline bool Contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

struct RunResult {
    int waitStatus = -1;
    bool exited = false;
    int code = -1;   // exit code when exited
    int signal = 0;  // terminating signal otherwise
    bool timedOut = false;
    std::string out;
    std::string err;
};

class Installation {
public:
    // A fresh folder holding the program as "qx_agent" and the unit-test
    // runner archive as qxa_core/qxa.qxe.
    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }
    std::string exe() const { return m_dir + "/qx_agent"; }

    // Writes a zip archive at `rel` (relative to the installation) holding
    // `entries` (name inside the archive -> content).
    void AddArchive(const std::string& rel, const std::map<std::string, std::string>& entries);
    // The application module `name` as qxa_core/<name>.qxe.
    void AddAppModule(const std::string& name, const std::string& source);

    // For the runs that follow: the program starts with an address-space
    // limit of `bytes` (0: none), and with no environment but `env` entries.
    void SetAddressSpaceLimit(size_t bytes) { m_addressSpaceLimit = bytes; }
    void SetEmptyEnvironment(bool empty) { m_emptyEnvironment = empty; }

    // Runs the program with `args`; `env` entries are added to the environment.
    RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  int timeoutSeconds = 30);
    // Starts the program without waiting; its output goes to files in the installation.
    pid_t Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    RunResult Wait(pid_t pid, int timeoutSeconds = 30);
    // Later runs take this user and group (the test itself runs as root).
    // Another user may not reach the build tree the program's libraries come
    // from (a checkout in root's home, mode 0700): its runs load copies of
    // them from the installation's "lib" folder instead.
    void RunAs(uid_t uid, gid_t gid);

private:
    std::string m_dir;
    int m_runs = 0;
    size_t m_addressSpaceLimit = 0;
    bool m_emptyEnvironment = false;
    std::map<pid_t, int> m_runOf;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

// Polls until `path` exists (and is non-empty when `nonEmpty`), up to `timeoutMs`.
bool WaitForFile(const std::string& path, int timeoutMs, bool nonEmpty = true);

#endif
