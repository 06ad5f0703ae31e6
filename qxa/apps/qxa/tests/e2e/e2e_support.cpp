/*
 * Sets up a throwaway copy of the agent and its runner archive in a temporary folder, adds zip
 * archives to it, and runs the agent as a child process. The child's output goes to files, and its
 * environment, address-space limit and user can be set. Start numbers each run and records the
 * number under the child's pid, so Wait can read that run's ".outN" and ".errN" files; Wait
 * therefore expects a pid that this same Installation started. RunAs must come before the Start
 * calls it should affect.
 */
#include "e2e_support.h"

#include "testsupport/wait.h"

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

bool WaitForFile(const std::string& path, int timeoutMs, bool nonEmpty)
{
    // Polls every 20 ms. The error_code overloads keep a missing file from throwing, so a failed
    // check just counts as "not yet".
    return testsupport::WaitUntil(
        [&] {
            std::error_code ec;
            return fs::exists(path, ec) && (!nonEmpty || fs::file_size(path, ec) > 0);
        },
        timeoutMs, 20);
}

Installation::Installation()
{
    m_dir = testsupport::MakeTempFolder("qxa_e2e_");
    fs::copy_file(QXA_AGENT_BINARY, exe());
    fs::create_directories(path("qxa_core"));
    fs::copy_file(QXA_RUNNER_ARCHIVE, path("qxa_core/qxa.qxe"));
}

Installation::~Installation()
{
    // Any value of QXA_KEEP_TEST_DIRS, even an empty one, keeps the folder for inspection.
    if (!getenv("QXA_KEEP_TEST_DIRS"))
        testsupport::RemoveTree(m_dir);
}

void Installation::AddArchive(const std::string& rel, const std::map<std::string, std::string>& entries)
{
    std::string staging = path(".staging");
    // Clears any staging folder left by an earlier call that threw before its final cleanup.
    fs::remove_all(staging);
    for (const auto& e : entries)
        WriteFile(staging + "/" + e.first, e.second);
    // Made absolute because the zip command runs after a cd into the staging folder.
    std::string target = fs::absolute(path(rel)).string();
    fs::create_directories(fs::path(target).parent_path());
    // An existing archive is removed first, because zip would otherwise update it and keep entries
    // from before.
    fs::remove(target);
    // Zipping "." from inside the staging folder stores entry names relative to it, for example
    // "name.lua" rather than a path.
    std::string cmd = "cd '" + staging + "' && zip -q -r -X '" + target + "' .";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("zip failed: " + cmd);
    fs::remove_all(staging);
}

void Installation::AddAppModule(const std::string& name, const std::string& source)
{
    AddArchive("qxa_core/" + name + ".qxe", {{name + ".lua", source}});
}

pid_t Installation::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    // Runs are numbered from 1, so the first run writes ".out1" and ".err1".
    int n = ++m_runs;
    std::string outPath = path(".out" + std::to_string(n));
    std::string errPath = path(".err" + std::to_string(n));
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Clearing comes before the `env` entries are set, so with an empty environment those
        // entries are all the child gets.
        if (m_emptyEnvironment)
            clearenv();
        for (const auto& e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        if (m_addressSpaceLimit > 0) {
            // Soft and hard limits are equal, so the agent cannot raise its own limit again.
            struct rlimit limit = {m_addressSpaceLimit, m_addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<std::string> words{exe()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        // A fresh process group, so tests can signal the agent and its children.
        setpgid(0, 0);
        if (m_uid != static_cast<uid_t>(-1)) {
            setenv("LD_LIBRARY_PATH", path("lib").c_str(), 1);
            // Groups and gid are dropped before the uid, since once the uid is not root these
            // calls would fail. Exit code 126 marks a failed drop, and 127 marks a failed execv.
            if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    m_runOf[pid] = n;
    return pid;
}

void Installation::RunAs(uid_t uid, gid_t gid)
{
    m_uid = uid;
    m_gid = gid;
    // A uid of -1 means running as the test's own user. The "lib/.copied" marker makes the copy
    // happen once per installation.
    if (uid == static_cast<uid_t>(-1) || fs::exists(path("lib/.copied")))
        return;
    // The libraries the loader resolves outside the system's folders.
    fs::create_directories(path("lib"));
    std::string cmd = "ldd '" + exe() + "'";
    FILE* ldd = popen(cmd.c_str(), "r");
    if (!ldd)
        throw std::runtime_error("cannot run " + cmd);
    char line[4096];
    while (fgets(line, sizeof line, ldd)) {
        std::string text(line);
        // ldd lines look like "libx.so.1 => /build/libx.so.1 (0x...)", and lines without a
        // resolved path are skipped.
        size_t arrow = text.find(" => /");
        if (arrow == std::string::npos)
            continue;
        // arrow + 4 skips " => " and lands on the leading "/". The path ends at the next space,
        // which gives "/build/libx.so.1" in the example.
        std::string lib = text.substr(arrow + 4, text.find(' ', arrow + 4) - (arrow + 4));
        // Libraries in the system's folders are left alone, because the loader finds them for any
        // user.
        if (lib.rfind("/lib/", 0) == 0 || lib.rfind("/usr/", 0) == 0 || lib.rfind("/lib64/", 0) == 0)
            continue;
        fs::copy_file(lib, path("lib/" + fs::path(lib).filename().string()), fs::copy_options::overwrite_existing);
    }
    pclose(ldd);
    // The folder gets mode 0755 so that the other user can enter it and read the copies.
    fs::permissions(path("lib"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    WriteFile(path("lib/.copied"), "");
}

RunResult Installation::Wait(pid_t pid, int timeoutSeconds)
{
    RunResult r;
    int status = 0;
    // Polls waitpid without blocking every 10 ms.
    r.timedOut =
        !testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutSeconds * 1000, 10);
    if (r.timedOut) {
        // On timeout the child is killed and reaped, so a timed-out result reports signal 9 and
        // code -1.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.waitStatus = status;
    r.exited = WIFEXITED(status);
    // For example, status 1280 gives exited with code 5, while a child killed by a signal gives
    // code -1.
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    int n = m_runOf[pid];
    r.out = ReadFile(path(".out" + std::to_string(n)));
    r.err = ReadFile(path(".err" + std::to_string(n)));
    return r;
}

RunResult Installation::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            int timeoutSeconds)
{
    return Wait(Start(args, env), timeoutSeconds);
}
