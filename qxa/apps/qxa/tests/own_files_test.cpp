/*
 * Checks how the agent recognises its own files. OwnFileAt takes a list of OwnFile entries, each a
 * path with a device and inode identity, plus the PathState of a probed path, and returns the
 * matching entry or null. The table test feeds it hand-built identities. MappedFilePaths is given
 * a fixed maps-style text. The last test builds the real list with CollectOwnFiles and probes it
 * with StateAt on files that belong to the running test binary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "own_files.h"
#include "test_support.h"

namespace {

// Builds a FileIdentity marked known, so a case can state its device and inode directly without
// touching the filesystem.
FileIdentity _id(dev_t dev, ino_t ino)
{
    FileIdentity id;
    id.known = true;
    id.dev = dev;
    id.ino = ino;
    return id;
}

TEST(OwnFiles, APathIsOwnByItsNameOrByWhatItLeadsTo)
{
    // Two own files on device 1, with inodes 10 and 20; every case below is measured against these
    // numbers.
    const std::vector<OwnFile> own{{"/opt/q/qx_agent", _id(1, 10)}, {"/opt/q/lib/libcore.so.11", _id(1, 20)}};
    struct Case {
        const char* what;
        std::string path;
        // Two identities per case: first the path itself, then what it leads to. An empty second
        // one stands for a dangling link, and both empty stand for nothing there.
        PathState state;
        const char* ownPath;  // nullptr: not own
    } cases[] = {
        {"the executable by name", "/opt/q/qx_agent", {_id(1, 10), _id(1, 10)}, "/opt/q/qx_agent"},
        {"the executable's name, whatever stands there now", "/opt/q/qx_agent", {}, "/opt/q/qx_agent"},
        {"a second name (hard link)", "/opt/q/agent2", {_id(1, 10), _id(1, 10)}, "/opt/q/qx_agent"},
        {"a link to the library", "/opt/q/lib/libcore.so", {_id(1, 99), _id(1, 20)}, "/opt/q/lib/libcore.so.11"},
        {"the same inode on another device", "/opt/q/other", {_id(2, 10), _id(2, 10)}, nullptr},
        {"an unrelated file", "/opt/q/keep.txt", {_id(1, 30), _id(1, 30)}, nullptr},
        {"a dangling link", "/opt/q/dangling", {_id(1, 31), {}}, nullptr},
        {"nothing there", "/opt/q/new.txt", {}, nullptr},
    };
    // A match comes by exact name, even with an empty state (case two), or by the path's own
    // identity (a hard link), or by its target's identity (1/99 leads to 1/20). Device 2 with
    // inode 10 does not match 1/10, so both numbers must agree.
    for (const Case& c : cases) {
        const OwnFile* found = OwnFileAt(own, c.path, c.state);
        if (c.ownPath) {
            ASSERT_NE(found, nullptr) << c.what;
            EXPECT_EQ(found->path, c.ownPath) << c.what;
        } else {
            EXPECT_EQ(found, nullptr) << c.what;
        }
    }
    // A file whose identity could not be taken matches by name only.
    const std::vector<OwnFile> unknown{{"/opt/q/qx_agent", {}}};
    // The probed path has a known identity, but the own entry's identity was never taken, so only
    // the name could match, and it differs.
    EXPECT_EQ(OwnFileAt(unknown, "/opt/q/x", {_id(0, 0), _id(0, 0)}), nullptr);
}

TEST(OwnFiles, MappedFilesAreReadFromTheMapsText)
{
    // Lines shaped like /proc/self/maps. Only entries naming a file are expected back, each once
    // in order of first appearance, with a space inside a path kept. Anonymous mappings, bracketed
    // pseudo-entries and a file marked (deleted) are dropped.
    const std::string maps = "55d0c0a00000-55d0c0a20000 r--p 00000000 08:01 1234   /opt/q/qx_agent\n"
                             "55d0c0a20000-55d0c0a80000 r-xp 00020000 08:01 1234   /opt/q/qx_agent\n"
                             "7f00a0000000-7f00a0021000 rw-p 00000000 00:00 0 \n"
                             "7f00a1000000-7f00a1100000 r-xp 00000000 08:01 5678   /opt/q/lib/lib core.so\n"
                             "7f00a2000000-7f00a2100000 r-xp 00000000 08:01 9999   /opt/q/lib/old.so (deleted)\n"
                             "7ffd5a000000-7ffd5a021000 rw-p 00000000 00:00 0      [stack]\n"
                             "7ffd5a100000-7ffd5a102000 r-xp 00000000 00:00 0      [vdso]\n";
    EXPECT_EQ(MappedFilePaths(maps), (std::vector<std::string>{"/opt/q/qx_agent", "/opt/q/lib/lib core.so"}));
    // Empty text yields no paths.
    EXPECT_TRUE(MappedFilePaths("").empty());
}

TEST(OwnFiles, TheRunningProgramAndItsLibrariesAreOwn)
{
    TempDir dir;
    WriteFile(dir / "runner.qxe", "zip");
    // named-exe does not exist on disk; runner.qxe is a real file passed as an extra path.
    const std::vector<OwnFile> own = CollectOwnFiles(dir / "named-exe", {dir / "runner.qxe"});
    // The test binary, the core library it links, and the file named.
    char exe[4096];
    // readlink writes no terminating zero, so the returned length n sizes the string.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(OwnFileAt(own, std::string(exe, static_cast<size_t>(n)), StateAt(std::string(exe, n))), nullptr);
    // The core library is expected among own files because the test binary links it from the build
    // tree.
    EXPECT_NE(OwnFileAt(own, QXA_BUILD_DIR "/lib/libqxa_core.so", StateAt(QXA_BUILD_DIR "/lib/libqxa_core.so")),
              nullptr);
    EXPECT_NE(OwnFileAt(own, dir / "runner.qxe", StateAt(dir / "runner.qxe")), nullptr);
    // Named, though nothing stands there.
    EXPECT_NE(OwnFileAt(own, dir / "named-exe", StateAt(dir / "named-exe")), nullptr);
    // A link to the core library leads to it; a copy of it is another file.
    ASSERT_EQ(symlink(QXA_BUILD_DIR "/lib/libqxa_core.so", (dir / "link.so").c_str()), 0);
    // A byte copy gets a new inode. Only the symlink, whose target has the library's identity,
    // counts as own.
    WriteFile(dir / "copy.so", ReadFile(QXA_BUILD_DIR "/lib/libqxa_core.so"));
    EXPECT_NE(OwnFileAt(own, dir / "link.so", StateAt(dir / "link.so")), nullptr);
    EXPECT_EQ(OwnFileAt(own, dir / "copy.so", StateAt(dir / "copy.so")), nullptr);
}

}  // namespace
