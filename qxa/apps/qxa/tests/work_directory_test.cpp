/*
 * Tests the rule for trusting a work directory, both on its own and through the "-w" option of the
 * command line. It also tests how "module not found" script errors are extended with the core
 * archives that are missing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app_test_access.h"
#include "search_path_rules.h"
#include "test_support.h"
#include "work_directory.h"

namespace {

// Every case judges the folder for user 0, the last argument. The owner must match, and any group
// or other write bit is refused, even with the sticky bit (01777). The mode in the message is
// octal and leaves out the file-type bits.
TEST(WorkDirectory, OnlyTheUsersOwnFolderThatNobodyElseWritesIsUsed)
{
    struct Case {
        bool isDirectory;
        uid_t owner;
        mode_t mode;
        const char* refusal;  // empty: used
    } cases[] = {
        {true, 0, S_IFDIR | 0700, ""},
        {true, 0, S_IFDIR | 0755, ""},
        {true, 0, S_IFDIR | 01755, ""},
        {true, 65534, S_IFDIR | 0700, "Work directory '/w' belongs to user 65534, not to user 0; refusing to use it"},
        {true, 0, S_IFDIR | 0775, "Work directory '/w' can be written by other users (mode 0775); refusing to use it"},
        {true, 0, S_IFDIR | 0702, "Work directory '/w' can be written by other users (mode 0702); refusing to use it"},
        {true, 0, S_IFDIR | 01777, "Work directory '/w' can be written by other users (mode 1777); refusing to use it"},
        {false, 0, S_IFREG | 0600, "Work directory '/w' is not a directory; refusing to use it"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JudgeWorkDirectory("/w", c.isDirectory, c.owner, c.mode, 0), c.refusal) << std::oct << c.mode;
    EXPECT_EQ(JudgeWorkDirectory("/w", true, 1000, S_IFDIR | 0700, 1000), "");
}

TEST(WorkDirectory, AnUntrustedOneFailsTheCommandLineAndAMissingOneIsMade)
{
    TempDir dir;
    std::string shared = dir / "shared";
    // mkdir's mode is reduced by the umask, so chmod then sets 0777 exactly.
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    {
        ScopedApp app;
        EXPECT_FALSE(ParseCommandLine(*app, {dir / "bin/qx_agent", "-w", shared}));
        // A refused folder is never stored as the work path.
        EXPECT_EQ(Inside(*app).dom()->Get("app.path.work"), "");
    }
    ScopedApp app;
    std::string fresh = dir / "a/fresh";
    // Neither "a" nor "a/fresh" exists, so the whole path has to be made.
    EXPECT_TRUE(ParseCommandLine(*app, {dir / "bin/qx_agent", "-w", fresh}));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits and leaves the permissions and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Inside(*app).dom()->Get("app.path.work"), fresh);
}

TEST(ScriptErrors, AModuleNotFoundNamesTheMissingCoreArchives)
{
    wxArrayString missing;
    missing.push_back("/opt/qx_agent/qxa_core/qx_agent.qxe");
    missing.push_back("/opt/qx_agent/qxa_core/qxa.qxe");
    wxString notFound =
        "module 'qx_agent' not found:\n\tno field package.preload['qx_agent']\nstack traceback:\n\t[C]: in ?";
    // One "no core archive" line is added per missing archive, just before the stack traceback.
    EXPECT_EQ(NoteMissingCoreArchives(notFound, missing),
              "module 'qx_agent' not found:\n\tno field package.preload['qx_agent']"
              "\n\tno core archive '/opt/qx_agent/qxa_core/qx_agent.qxe'"
              "\n\tno core archive '/opt/qx_agent/qxa_core/qxa.qxe'\nstack traceback:\n\t[C]: in ?");
    // Without a traceback, the two lines go at the end, which gives two line breaks.
    EXPECT_EQ(NoteMissingCoreArchives("module 'x' not found:", missing).Freq('\n'), 2);
    // Other errors, and an empty list, leave the message as it is.
    EXPECT_EQ(NoteMissingCoreArchives("x.lua:1: boom", missing), "x.lua:1: boom");
    EXPECT_EQ(NoteMissingCoreArchives(notFound, wxArrayString()), notFound);
}

}  // namespace
