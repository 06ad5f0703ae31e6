// Plugin packages installed by the real program: a package that fails at any
// stage leaves the installation folder exactly as it was, a link in that
// folder is never followed, and an install killed at any moment is undone at
// the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "e2e_support.h"
#include "testsupport/tree_snapshot.h"
#include "testsupport/zip_writer.h"

namespace fs = std::filesystem;
using testsupport::SnapshotTree;
using testsupport::WriteZip;
using testsupport::ZipEntry;

namespace {

const char* const kPackage = "Plugin-Alpha-11.0.0-100.sparc.qxp";

ZipEntry _entry(const std::string& name, const std::string& data, uint32_t mode = 0100644)
{
    ZipEntry e;
    e.name = name;
    e.content = data;
    e.unixMode = mode;
    return e;
}

ZipEntry _zeros(const std::string& name, uint32_t mib, int64_t declared = -1)
{
    ZipEntry e = _entry(name, "");
    e.zeroMiB = mib;
    e.declaredSize = declared;
    return e;
}

// Content that does not compress, so a large package takes a while to unpack.
std::string _noise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

class PluginPackages : public ::testing::Test {
public:
    Installation inst;
    TempDir workDir{"qxa_pkg_work_"};
    TempDir outsideDir{"qxa_pkg_outside_"};
    std::string work = workDir.path();        // outside the installation, so the log survives a full disk there
    std::string outside = outsideDir.path();  // where planted links point

    void SetUp() override
    {
        WriteFile(outside + "/victim.txt", "precious");
        inst.AddAppModule("qx_agent", "return { main = function() return 0 end }");
        WriteFile(inst.path("keep.txt"), "old keep");
        WriteFile(inst.path("lib/old.so"), "old lib");
    }

protected:
    std::vector<std::string> Args(bool install) const
    {
        std::vector<std::string> args{"-w", work};
        if (install)
            args.push_back("-i");
        return args;
    }

    // The installation without the test's own output files.
    std::map<std::string, std::string> Snapshot() const { return SnapshotTree(inst.dir(), {".out", ".err"}); }
    std::string Log() const { return ReadFile(work + "/qx_agent.log"); }
    std::string Events() const { return ReadFile(work + "/agent_events.log"); }
};

struct FailingPackage {
    const char* stage;
    std::vector<ZipEntry> entries;
    std::function<void(PluginPackages&)> setUp;
    std::string logged;  // what the log says, after "<entry> of '<package>': "
};

TEST_F(PluginPackages, FailingPackageLeavesTheInstallationUnchanged)
{
    const std::string package = inst.path(kPackage);
    const auto noSetUp = [](PluginPackages&) {};
    const FailingPackage cases[] = {
        {"bad checksum",
         {_entry("keep.txt", "new keep"),
          [] {
              ZipEntry e = _entry("new.txt", "new content");
              e.crc = 42;
              return e;
          }()},
         noSetUp,
         "Refusing entry 'new.txt' of '" + package + "': its data are damaged"},
        {"folder in the way",
         {_entry("keep.txt", "new keep"), _entry("lib", "a file named lib")},
         noSetUp,
         "Refusing entry 'lib' of '" + package + "': a folder is in the way"},
        {"symbolic link entry",
         {_entry("keep.txt", "new keep"), _entry("evil", "/etc/shadow", 0120777)},
         noSetUp,
         "Refusing entry 'evil' of '" + package + "': it is a symbolic link"},
        {"lying entry size",
         {_entry("keep.txt", "new keep"), _zeros("lying.bin", 3000, 1024)},
         noSetUp,
         "Refusing entry 'lying.bin' of '" + package + "': its data run past its declared size"},
        {"zip bomb",
         {_entry("keep.txt", "new keep"), _zeros("bomb.bin", 3000)},
         noSetUp,
         "Refusing entry 'bomb.bin' of '" + package + "': it unpacks to 3145728000 bytes"},
        {"many entries over the archive cap",
         {_zeros("b1", 250), _zeros("b2", 250), _zeros("b3", 250), _zeros("b4", 250), _zeros("b5", 250)},
         noSetUp,
         "Refusing entry 'b5' of '" + package + "': the archive unpacks to more than"},
        {"linked folder in the way",
         {_entry("keep.txt", "new keep"), _entry("plugins/alpha.lua", "return 1")},
         [](PluginPackages& t) { ASSERT_EQ(::symlink(t.outside.c_str(), t.inst.path("plugins").c_str()), 0); },
         "Refusing entry 'plugins/alpha.lua' of '" + package + "': 'plugins' is a symbolic link"},
    };
    for (const FailingPackage& c : cases) {
        SCOPED_TRACE(c.stage);
        c.setUp(*this);
        WriteZip(package, c.entries);
        const auto before = Snapshot();
        const auto outsideBefore = SnapshotTree(outside);
        std::remove((work + "/agent_events.log").c_str());

        RunResult r = inst.Run(Args(true));
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(SnapshotTree(outside), outsideBefore);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        const std::string events = Events();
        EXPECT_NE(events.find("event=5102"), std::string::npos) << events;
        EXPECT_NE(events.find("Alpha|Plugin-Alpha-11.0.0-100.sparc|" + package), std::string::npos) << events;
    }
}

// The paths whose state differs between two snapshots (the snapshots
// themselves hold whole programs: too large to print).
std::vector<std::string> _changed(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after)
{
    std::vector<std::string> paths;
    for (const auto& entry : before) {
        auto found = after.find(entry.first);
        if (found == after.end() || found->second != entry.second)
            paths.push_back(entry.first);
    }
    for (const auto& entry : after) {
        if (!before.count(entry.first))
            paths.push_back(entry.first);
    }
    return paths;
}

// The agent's own files: the program, the libraries it runs on (copies in
// the installation's lib folder, found there first through LD_LIBRARY_PATH)
// and the unit-test runner archive.
TEST_F(PluginPackages, PackagesNamingTheAgentsOwnFilesAreRefusedWhole)
{
    for (const char* library : {"libqxa_core.so", "libslb.so"})
        fs::copy_file(std::string(QXA_BUILD_DIR "/lib/") + library, inst.path(std::string("lib/") + library));
    const std::map<std::string, std::string> env{{"LD_LIBRARY_PATH", inst.path("lib")}};
    const std::string plugin = inst.path(kPackage);
    const std::string removal = inst.path("Plugin-Alpha-11.0.0-100.sparc.qxu");
    struct Case {
        const char* what;
        const std::string& package;
        std::vector<ZipEntry> entries;
        std::string own;  // the entry the log names
    } cases[] = {
        {"plugin replacing the program",
         plugin,
         {_entry("keep.txt", "new keep"), _entry("qx_agent", "evil")},
         "qx_agent"},
        {"plugin replacing the core library",
         plugin,
         {_entry("new.txt", "new"), _entry("lib/libqxa_core.so", "evil")},
         "lib/libqxa_core.so"},
        {"plugin replacing the runner archive", plugin, {_entry("qxa_core/qxa.qxe", "evil")}, "qxa_core/qxa.qxe"},
        {"removal of the program", removal, {_entry("keep.txt", ""), _entry("qx_agent", "")}, "qx_agent"},
        {"removal of the binding library",
         removal,
         {_entry("lib/old.so", ""), _entry("lib/libslb.so", "")},
         "lib/libslb.so"},
        {"removal of the runner archive",
         removal,
         {_entry("keep.txt", ""), _entry("qxa_core/qxa.qxe", "")},
         "qxa_core/qxa.qxe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteZip(c.package, c.entries);
        const auto before = Snapshot();
        std::remove((work + "/agent_events.log").c_str());

        RunResult r = inst.Run(Args(true), env);
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(_changed(before, Snapshot()), std::vector<std::string>{});
        const bool isRemoval = &c.package == &removal;
        const std::string logged = std::string("Refusing the ") + (isRemoval ? "removal" : "plugin") + " package '" +
                                   c.package + "': the entry '" + c.own + "' names the agent's own file '" +
                                   inst.path(c.own) + "'; nothing of it was " + (isRemoval ? "removed" : "installed");
        EXPECT_NE(Log().find(logged), std::string::npos) << Log();
        EXPECT_NE(Events().find(isRemoval ? "event=5106" : "event=5102"), std::string::npos) << Events();
        // The next start runs on the same files.
        EXPECT_EQ(0, inst.Run(Args(false), env).code);
        fs::remove(c.package);
        for (const auto& entry : before) {
            if (entry.first != "/" + fs::path(c.package).filename().string()) {
                ASSERT_TRUE(fs::exists(inst.dir() + entry.first) || fs::is_symlink(inst.dir() + entry.first))
                    << "lost " << entry.first << "; later cases would not mean anything";
            }
        }
    }
}

// Mounts a small file system over the installation and puts the program back in.
class SmallDisk {
public:
    explicit SmallDisk(Installation& inst) : m_dir(inst.dir())
    {
        const uintmax_t used = fs::file_size(inst.exe()) + fs::file_size(inst.path("qxa_core/qxa.qxe")) +
                               fs::file_size(inst.path("qxa_core/qx_agent.qxe"));
        const std::string backup = m_dir + ".program";
        fs::create_directories(backup);
        fs::copy(m_dir, backup, fs::copy_options::recursive);
        const std::string options = "size=" + std::to_string(used + (2 << 20));
        m_mounted = ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (m_mounted)
            fs::copy(backup, m_dir, fs::copy_options::recursive);
        fs::remove_all(backup);
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    std::string m_dir;
    bool m_mounted = false;
};

TEST_F(PluginPackages, FullDiskLeavesTheInstallationUnchanged)
{
    SmallDisk disk(inst);
    const std::string package = inst.path(kPackage);
    WriteZip(package, {_entry("keep.txt", "new keep"), _zeros("big1.bin", 3), _zeros("big2.bin", 3)});
    const auto before = Snapshot();

    RunResult r;
    if (disk.mounted()) {
        r = inst.Run(Args(true));
    } else {
        // Without the right to mount, a file-size limit stands in for the full disk.
        struct rlimit old, small = {1 << 20, 1 << 20};
        ::getrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
        const pid_t pid = inst.Start(Args(true));
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, SIG_DFL);
        r = inst.Wait(pid);
    }
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_NE(Log().find("Cannot unpack the entry 'big"), std::string::npos) << Log();
    EXPECT_NE(Events().find("event=5102"), std::string::npos) << Events();
}

TEST_F(PluginPackages, LinkedFolderInTheInstallationIsNeverFollowed)
{
    ASSERT_EQ(::symlink(outside.c_str(), inst.path("plugins").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), inst.path("conf.txt").c_str()), 0);
    // The removal package names a file behind the linked folder and the link itself.
    WriteZip(inst.path("Plugin-Old-11.0.0-1.sparc.qxu"), {_entry("plugins/victim.txt", ""), _entry("conf.txt", "")});
    // The plugin package replaces a file that was a link: the link goes, not its target.
    WriteZip(inst.path("Plugin-Beta-11.0.0-1.sparc.qxp"), {_entry("conf.txt", "new conf")});
    const auto outsideBefore = SnapshotTree(outside);

    RunResult r = inst.Run(Args(true));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(SnapshotTree(outside), outsideBefore);
    EXPECT_EQ(ReadFile(inst.path("conf.txt")), "new conf");
    EXPECT_TRUE(fs::is_symlink(inst.path("plugins")));
    EXPECT_FALSE(FileExists(inst.path("Plugin-Old-11.0.0-1.sparc.qxu")));
    EXPECT_TRUE(FileExists(inst.path("Plugin-Beta-11.0.0-1.sparc.qxp.done")));
}

// A package large enough that a kill lands inside its install; after each
// kill a plain start must leave either the old or the new files, never a mix,
// and no staging debris.
TEST_F(PluginPackages, KilledInstallIsUndoneAtTheNextStart)
{
    const std::string cache = work + "/large.qxp";
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> oldFiles, newFiles;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "lib/l" + std::to_string(i) + ".so";
        oldFiles[name] = "old " + name;
        newFiles[name] = _noise(32 << 10, i);
        entries.push_back(_entry(name, newFiles[name]));
    }
    for (int i = 0; i < 40; ++i) {
        const std::string name = "big/sub" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
        newFiles[name] = _noise(32 << 10, 1000 + i);
        entries.push_back(_entry(name, newFiles[name]));
    }
    WriteZip(cache, entries);

    auto reset = [&] {
        std::error_code ec;
        fs::remove_all(inst.path("big"), ec);
        fs::remove(inst.path(std::string(kPackage) + ".done"), ec);
        for (const auto& f : oldFiles)
            WriteFile(inst.path(f.first), f.second);
        fs::copy_file(cache, inst.path(kPackage), fs::copy_options::overwrite_existing);
    };
    auto withoutPackage = [&] {
        auto snapshot = Snapshot();
        snapshot.erase("/" + std::string(kPackage));
        snapshot.erase("/" + std::string(kPackage) + ".done");
        // The record of installed files only grows; the plugin tests check it.
        snapshot.erase("/.qxa-installed");
        return snapshot;
    };

    reset();
    const auto oldState = withoutPackage();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, inst.Run(Args(true)).code);
    const auto installMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const auto newState = withoutPackage();
    for (const auto& f : newFiles)
        ASSERT_EQ(ReadFile(inst.path(f.first)), f.second) << f.first;

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Every other kill aims at the end of the install, where its files are put in place.
    std::uniform_int_distribution<long> anywhere(0, std::max<long>(installMs, 1));
    std::uniform_int_distribution<long> late(installMs * 3 / 4, std::max<long>(installMs, 1));
    int oldSeen = 0, newSeen = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        reset();
        const pid_t pid = inst.Start(Args(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? late(random) : anywhere(random)));
        ::kill(-pid, SIGKILL);
        inst.Wait(pid);

        RunResult plain = inst.Run(Args(false));
        ASSERT_EQ(0, plain.code) << plain.err;
        const auto state = withoutPackage();
        EXPECT_FALSE(fs::exists(inst.path(".qxa-unzip")));
        if (state == oldState) {
            ++oldSeen;
            EXPECT_TRUE(FileExists(inst.path(kPackage)));
        } else {
            ++newSeen;
            EXPECT_TRUE(state == newState) << "a mix of old and new files";
            EXPECT_NE(FileExists(inst.path(kPackage)), FileExists(inst.path(std::string(kPackage) + ".done")));
        }
    }
    std::cout << "install " << installMs << " ms; killed installs: " << oldSeen << " rolled back, " << newSeen
              << " complete\n";
}

}  // namespace

namespace {

// What plugin packages installed is recorded, so that removing the agent can
// delete those files alone; the record is never written through a link and no
// package can write it.
TEST_F(PluginPackages, InstalledFilesAreRecordedForTheRemovalOfTheAgent)
{
    WriteZip(inst.path("Plugin-Beta-11.0.0-1.sparc.qxp"),
             {_entry("beta/run.lua", "b"), _entry("beta/", "", 040755), _entry(".qxa-installed", "planted\n")});
    WriteZip(inst.path("Plugin-Gamma-11.0.0-1.sparc.qxp"), {_entry("gamma.so", "g")});
    RunResult r = inst.Run(Args(true));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(ReadFile(inst.path(".qxa-installed")),
              "Plugin-Beta-11.0.0-1.sparc.qxp.done\nPlugin-Gamma-11.0.0-1.sparc.qxp.done\nbeta/run.lua\ngamma.so\n");
    EXPECT_NE(Log().find("Skipping the entry '.qxa-installed' of a plugin package"), std::string::npos) << Log();

    // A later package adds to the record.
    WriteZip(inst.path("Plugin-Delta-11.0.0-1.sparc.qxp"), {_entry("beta/more.lua", "d")});
    EXPECT_EQ(0, inst.Run(Args(true)).code);
    EXPECT_EQ(ReadFile(inst.path(".qxa-installed")),
              "Plugin-Beta-11.0.0-1.sparc.qxp.done\nPlugin-Delta-11.0.0-1.sparc.qxp.done\n"
              "Plugin-Gamma-11.0.0-1.sparc.qxp.done\nbeta/more.lua\nbeta/run.lua\ngamma.so\n");

    // A link at the record's name is neither followed nor replaced: the
    // package installs, and the log says the record was not kept.
    fs::remove(inst.path(".qxa-installed"));
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), inst.path(".qxa-installed").c_str()), 0);
    WriteZip(inst.path("Plugin-Eps-11.0.0-1.sparc.qxp"), {_entry("eps.lua", "e")});
    EXPECT_EQ(0, inst.Run(Args(true)).code);
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(inst.path(".qxa-installed")));
    EXPECT_EQ(ReadFile(inst.path("eps.lua")), "e");
    EXPECT_NE(Log().find("Cannot record the files of"), std::string::npos) << Log();
}

}  // namespace
