/*
 * End-to-end tests of the qxa-pack program, run as a child process with its combined output caught
 * in a file. Each test builds a small application source tree, packs it and checks the result:
 * repeat runs give the same bytes, version and plugin outputs install and run, refusals leave the
 * output folder empty, and a full disk or a killed run leaves the previous archive intact.
 * _pack_app must run first in the last two tests, because their checks compare against the bytes
 * it records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

// code holds the exit status, or -1 when the process did not exit normally, so a kill never reads
// as a real code such as 0, 1 or 2.
struct PackRun {
    int code = -1;
    std::string out;
};

// Runs qxa-pack with `args` (each quoted for the shell); standard error
// joins standard output.
PackRun _pack(const Installation& inst, const std::vector<std::string>& args)
{
    // Each argument is wrapped in single quotes so that spaces and shell characters in paths pass
    // through unchanged.
    std::string command = QXA_PACK_BINARY;
    for (const std::string& a : args)
        command += " '" + a + "'";
    std::string outPath = inst.path(".pack.out");
    // The output file sits in the installation root, not in the output folder, so
    // RefusalsWriteNothing can require that folder to stay empty.
    command += " > '" + outPath + "' 2>&1";
    int status = system(command.c_str());
    PackRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outPath);
    return r;
}

// Three .lua modules are laid out: the application module, a submodule it requires, and a test
// file. The first test expects "3 modules" in the output, so README.md and the file under .git are
// not counted.
void _write_app(const std::string& dir)
{
    WriteFile(dir + "/my_app.lua", "local util = require 'my_app.util'\n"
                                   "return { main = function() print(util.greeting()) return 0 end }\n");
    WriteFile(dir + "/my_app/util.lua", "return { greeting = function() return 'hello from my_app' end }\n");
    WriteFile(dir + "/tests/test_util.lua", "TestUtil = {}\nfunction TestUtil:testGreeting() end\n");
    WriteFile(dir + "/README.md", "not packed\n");
    WriteFile(dir + "/.git/config.lua", "hidden, not packed\n");
}

// The application in src, packed once into out/my_app.qxe; before holds the
// archive's bytes.
struct PackedApp {
    // before holds the archive bytes from the first pack, the baseline that the interrupted runs
    // must leave in place.
    std::string src, archive, before;
};

void _pack_app(const Installation& inst, PackedApp& app)
{
    app.src = inst.path("src");
    _write_app(app.src);
    app.archive = inst.path("out/my_app.qxe");
    fs::create_directories(inst.path("out"));
    // A failed ASSERT here returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_EQ(0, _pack(inst, {app.src, app.archive}).code);
    app.before = ReadFile(app.archive);
}

// length characters of alphabet, chosen by a fixed sequence from seed.
std::string _noise(unsigned seed, int length, const std::string& alphabet)
{
    std::string noise;
    unsigned state = seed;
    for (int i = 0; i < length; ++i) {
        // This is a fixed linear congruential step, so the same seed always gives the same text.
        // The low bits of such a state repeat quickly, so the alphabet index is taken from bit 16
        // up.
        state = state * 1103515245u + 12345u;
        noise += alphabet[(state >> 16) % alphabet.size()];
    }
    return noise;
}

}  // namespace

TEST(Pack, SameFolderGivesTheSameBytesAndThePackedAppRuns)
{
    Installation inst;
    std::string src = inst.path("src");
    _write_app(src);
    PackRun first = _pack(inst, {src, inst.path("qxa_core/my_app.qxe")});
    ASSERT_EQ(0, first.code) << first.out;
    EXPECT_EQ(inst.path("qxa_core/my_app.qxe") + ": 3 modules\n", first.out);
    std::string bytes = ReadFile(inst.path("qxa_core/my_app.qxe"));

    // Newer times and another umask change nothing; the file is replaced whole.
    sleep(1);
    WriteFile(src + "/my_app/util.lua", ReadFile(src + "/my_app/util.lua"));
    // The source is narrowed to 0600, yet the archive must still come out 0644.
    chmod((src + "/my_app.lua").c_str(), 0600);
    PackRun second = _pack(inst, {src, inst.path("qxa_core/my_app.qxe")});
    ASSERT_EQ(0, second.code) << second.out;
    EXPECT_EQ(bytes, ReadFile(inst.path("qxa_core/my_app.qxe")));
    struct stat st;
    ASSERT_EQ(0, stat(inst.path("qxa_core/my_app.qxe").c_str(), &st));
    // Masking with 07777 keeps only the permission bits and drops the file-type bits from st_mode.
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // The archive was written under qxa_core, so -a my_app runs it as a core application.
    RunResult r = inst.Run({"-a", "my_app", "-w", inst.path("work")});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("hello from my_app\n", r.out);

    // A changed module changes the bytes.
    WriteFile(src + "/my_app/util.lua", "return { greeting = function() return 'changed' end }\n");
    ASSERT_EQ(0, _pack(inst, {src, inst.path("qxa_core/my_app.qxe")}).code);
    EXPECT_NE(bytes, ReadFile(inst.path("qxa_core/my_app.qxe")));
}

TEST(Pack, VersionFileAndPluginPackageInstallTheApp)
{
    Installation inst;
    std::string src = inst.path("src");
    _write_app(src);
    std::string package = inst.path("Plugin-MyApp-11.0.0-42.linux.qxp");
    fs::create_directories(inst.path("out"));
    PackRun r = _pack(inst, {"--version", "11.0.0-42", "--plugin", package, src, inst.path("out/my_app.qxe")});
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_EQ("version: 11.0.0-42\n", ReadFile(inst.path("out/my_app.qxe.version")));

    // As an extension archive found through a wildcard, the version file lets it in.
    RunResult ext = inst.Run({"-a", "my_app", "-w", inst.path("work"), "-e", inst.path("out")});
    EXPECT_EQ(0, ext.code) << ext.err;
    EXPECT_EQ("hello from my_app\n", ext.out);

    // Installed as a plugin package, it lands as a core archive.
    fs::remove_all(inst.path("out"));
    RunResult installed = inst.Run({"-i", "-a", "my_app", "-w", inst.path("work")});
    EXPECT_EQ(0, installed.code) << installed.err;
    EXPECT_EQ("hello from my_app\n", installed.out);
    EXPECT_TRUE(FileExists(inst.path("qxa_core/my_app.qxe")));
    EXPECT_TRUE(FileExists(inst.path("qxa_core/my_app.qxe.version")));
    // The package gains a .done suffix once it has been installed.
    EXPECT_TRUE(FileExists(package + ".done"));
}

// Each refusal names the file and the reason, and nothing is written.
TEST(Pack, RefusalsWriteNothing)
{
    Installation inst;
    struct Case {
        std::string what;
        std::function<void(const std::string& src)> plant;
        std::vector<std::string> options;
        std::string archive;
        std::string expected;
        int code;
    } cases[] = {
        {"symbolic link",
         [](const std::string& s) { EXPECT_EQ(symlink("/etc/passwd", (s + "/evil.lua").c_str()), 0); },
         {},
         "my_app.qxe",
         "evil.lua: a symbolic link",
         1},
        {"linked folder",
         [](const std::string& s) { EXPECT_EQ(symlink("/etc", (s + "/etc").c_str()), 0); },
         {},
         "my_app.qxe",
         "/etc: a symbolic link",
         1},
        {"named pipe",
         [](const std::string& s) { mkfifo((s + "/pipe.lua").c_str(), 0600); },
         {},
         "my_app.qxe",
         "pipe.lua: a named pipe",
         1},
        {"dotted module",
         [](const std::string& s) { WriteFile(s + "/my_app.util.lua", ""); },
         {},
         "my_app.qxe",
         "my_app.util.lua: no require can load it",
         1},
        {"shadowed init",
         [](const std::string& s) { WriteFile(s + "/my_app/init.lua", ""); },
         {},
         "my_app.qxe",
         "my_app/init.lua: never loaded",
         1},
        {"control character",
         [](const std::string& s) { WriteFile(s + "/a\tb.lua", ""); },
         {},
         "my_app.qxe",
         "control characters",
         1},
        {"no application module", [](const std::string&) {}, {}, "other.qxe", "no application module 'other'", 1},
        {"dotted archive name", [](const std::string&) {}, {}, "my.app.qxe", "holds a dot", 1},
        {"foreign version", [](const std::string&) {}, {"--version", "12.0.0-1"}, "my_app.qxe", "11.0.0-BUILD", 1},
        {"core package name",
         [](const std::string&) {},
         {"--plugin", "Agent-Core-1.qxp"},
         "my_app.qxe",
         "deletes packages named Agent-Core*",
         1},
        {"unknown option", [](const std::string&) {}, {"--fast"}, "my_app.qxe", "unknown option --fast", 2},
    };
    for (const Case& c : cases) {
        // The case's index in the array names its own src_N and out_N folders, so files planted by
        // one case never reach another.
        std::string src = inst.path("src_" + std::to_string(&c - cases));
        _write_app(src);
        c.plant(src);
        std::string out = inst.path("out_" + std::to_string(&c - cases));
        fs::create_directories(out);
        std::vector<std::string> args = c.options;
        args.push_back(src);
        args.push_back(out + "/" + c.archive);
        PackRun r = _pack(inst, args);
        EXPECT_EQ(c.code, r.code) << c.what << ": " << r.out;
        EXPECT_TRUE(Contains(r.out, c.expected)) << c.what << ": " << r.out;
        // The folder must hold nothing at all, not even a partial or temporary archive.
        EXPECT_TRUE(fs::is_empty(out)) << c.what;
    }
}

// A disk that fills up while the archive is written leaves the archive that
// was there whole, and no temporary file beside it (the file-size limit
// stands in for the full disk).
TEST(Pack, AFullDiskLeavesThePreviousArchive)
{
    Installation inst;
    PackedApp app;
    ASSERT_NO_FATAL_FAILURE(_pack_app(inst, app));
    const std::string &src = app.src, &archive = app.archive, &before = app.before;

    // There are 40000 hex characters. Even at four bits each this is about 20000 bytes, more than
    // the 8 KiB that ulimit -f 8 allows, so the write has to fail.
    WriteFile(src + "/my_app/noise.lua", "-- " + _noise(12345, 40000, "0123456789abcdef") + "\n");
    // SIGXFSZ is ignored, and an ignored signal stays ignored across exec. An oversized write then
    // fails with "File too large" instead of killing the packer.
    std::string command = std::string("trap '' XFSZ; ulimit -f 8; ") + QXA_PACK_BINARY + " '" + src + "' '" + archive +
                          "' > '" + inst.path(".full.out") + "' 2>&1";
    // The command is wrapped in double quotes because it already uses single quotes around its
    // paths.
    int status = system(("bash -c \"" + command + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_TRUE(Contains(ReadFile(inst.path(".full.out")), "File too large")) << ReadFile(inst.path(".full.out"));
    EXPECT_EQ(before, ReadFile(archive));
    std::vector<std::string> left;
    // The listing must hold the old archive alone, with no temporary file beside it.
    for (const auto& entry : fs::directory_iterator(inst.path("out")))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"my_app.qxe"}, left);
}

// Killed while it packs, it leaves the archive that was there whole: the
// new one is renamed into place only once it is complete.
TEST(Pack, AKilledRunLeavesThePreviousArchive)
{
    Installation inst;
    PackedApp app;
    ASSERT_NO_FATAL_FAILURE(_pack_app(inst, app));
    const std::string &src = app.src, &archive = app.archive, &before = app.before;

    // The 8 MiB of noise makes packing slow enough that a kill after 100 ms usually lands while
    // the run is still going.
    WriteFile(src + "/my_app/noise.lua", "-- " + _noise(777, 8 << 20, "abcdefghijklmnopqrstuvwxyz") + "\n");
    pid_t pid = fork();
    if (pid == 0) {
        // The binary is run without a shell, so pid is the packer itself and SIGKILL reaches it
        // directly.
        execl(QXA_PACK_BINARY, QXA_PACK_BINARY, src.c_str(), archive.c_str(), static_cast<char*>(nullptr));
        // _exit is used if exec fails, so the child never runs the test framework's exit handlers.
        _exit(127);
    }
    usleep(100 * 1000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string after = ReadFile(archive);
    // If the kill arrived first, the archive must still hold exactly the earlier bytes.
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(before, after);
    } else {
        // It finished first: then the new archive is whole.
        fs::create_directories(inst.path("again"));
        // Packing is deterministic, as the first test shows, so a fresh pack into another folder
        // should match a run that finished.
        ASSERT_EQ(0, _pack(inst, {src, inst.path("again/my_app.qxe")}).code);
        EXPECT_EQ(ReadFile(inst.path("again/my_app.qxe")), after);
    }
    // The source now includes noise.lua, so a complete pack must differ from the baseline; this
    // shows the archive is still replaceable afterwards.
    ASSERT_EQ(0, _pack(inst, {src, archive}).code);
    EXPECT_NE(before, ReadFile(archive));
}
