/*
 * Covers the small file helpers: writing and reading a pid file, tightening permissions with
 * SecureFileOrDirectory, and TimeNowMillis. The pid tests show that a write replaces longer stale
 * content and leaves no other file in the folder. They also show that a read gives 0 for anything
 * but one positive id. The permission test builds a tree holding a symbolic link to an outside
 * file and checks both the flat and the recursive mode.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

using namespace QxaCore;
using testsupport::TempDir;

TEST(PidFile, WrittenAtomicallyAndReadBack)
{
    TempDir tmp;
    std::string path = tmp / "qx_agent.pid";
    EXPECT_EQ(ReadPidFile(path), 0);
    testsupport::WriteFile(path, "stale content that is longer than a pid\n");
    ASSERT_TRUE(WritePidFile(path));
    EXPECT_EQ(testsupport::ReadFile(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(ReadPidFile(path), ::getpid());
    // Only the pid file is left in the folder, with nothing beside it from the write.
    EXPECT_EQ(testsupport::ListDir(tmp.path()), (std::vector<std::string>{"qx_agent.pid"}));

    EXPECT_FALSE(WritePidFile(tmp / "no/such/dir/x.pid"));
}

TEST(PidFile, AnythingButAnIdReadsAsNone)
{
    TempDir tmp;
    std::string path = tmp / "x.pid";
    for (const char* content : {"", "garbage\n", "12 34\n", "-1\n"}) {
        testsupport::WriteFile(path, content);
        EXPECT_EQ(ReadPidFile(path), 0) << content;
    }
    // A hundred digits fit in no pid type, and the read gives 0 for them.
    testsupport::WriteFile(path, std::string(100, '1'));
    EXPECT_EQ(ReadPidFile(path), 0);
    testsupport::WriteFile(path, "4321\n");
    EXPECT_EQ(ReadPidFile(path), 4321);
}

TEST(SecureFileOrDirectory, OwnerOnlyWithoutFollowingLinks)
{
    TempDir tmp;
    std::string dir = tmp / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0777), 0);
    ::chmod((dir + "/sub").c_str(), 0777);
    testsupport::WriteFile(dir + "/sub/f", "x");
    ::chmod((dir + "/sub/f").c_str(), 0666);
    std::string target = tmp / "target";
    testsupport::WriteFile(target, "t");
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);

    auto mode = [](const std::string& p) {
        struct stat st;
        // 01000 lies outside the 0777 bits, so a missing path can never equal a real mode.
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000u;
    };
    ASSERT_TRUE(SecureFileOrDirectory(dir, false));
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir + "/sub"), 0777u);  // not recursive

    ASSERT_TRUE(SecureFileOrDirectory(dir, true));
    EXPECT_EQ(mode(dir + "/sub"), 0700u);
    EXPECT_EQ(mode(dir + "/sub/f"), 0600u);
    // The link's target outside the tree keeps its mode, so the recursive pass does not follow
    // links.
    EXPECT_EQ(mode(target), 0644u);

    EXPECT_FALSE(SecureFileOrDirectory(tmp / "missing", false));
    EXPECT_FALSE(SecureFileOrDirectory("", false));
}

TEST(TimeNowMillis, FollowsTheWallClock)
{
    int64_t before = static_cast<int64_t>(::time(nullptr)) * 1000;
    int64_t now = TimeNowMillis();
    int64_t after = static_cast<int64_t>(::time(nullptr)) * 1000 + 1000;
    EXPECT_GE(now, before);
    EXPECT_LT(now, after);
}
