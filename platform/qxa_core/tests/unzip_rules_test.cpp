/*
 * Tests the per-entry checks of unzip_rules.h, each returning an empty string for an acceptable
 * entry and otherwise the reason text, plus the unpack plan's text form and the undo decision.
 * Checks that keep state take it by reference, so the tables run as sequences where each step sees
 * the earlier ones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "unzip_rules.h"

using namespace QxaCore::detail;

TEST(UnzipRules, EntryNames)
{
    struct Case {
        // raw and listed are the entry's two names as passed to EntryNameProblem; relative is only
        // compared when there is no problem.
        std::string raw, listed, problem, relative;
    } cases[] = {
        {"a/b.txt", "a/b.txt", "", "a/b.txt"},
        {"dir/", "dir", "", "dir"},
        {"./a//b", "a/b", "", "a/b"},
        {"win\\x.txt", "win/x.txt", "", "win/x.txt"},
        {"../evil", "evil", "it leaves the destination folder", ""},
        {"/etc/passwd", "etc/passwd", "it leaves the destination folder", ""},
        {"", "", "it leaves the destination folder", ""},
        {"a\nb", "a\nb", "its name holds control characters", ""},
        {std::string("a\0b", 3), "a", "its name holds control characters", ""},
        {"a\x7f", "a\x7f", "its name holds control characters", ""},
        {"good.txt", "evil.txt", "its names in the archive differ", ""},
        {"caf\xc3\xa9", "", "its names in the archive differ", ""},
        {".qxa-unzip/f0", ".qxa-unzip/f0", "its name is reserved", ""},
        {".qxa-unzip", ".qxa-unzip", "its name is reserved", ""},
        {"x/.qxa-unzip", "x/.qxa-unzip", "", "x/.qxa-unzip"},
        {".qxa-unzipper", ".qxa-unzipper", "", ".qxa-unzipper"},
        {std::string(256, 'n'), std::string(256, 'n'), "its name is too long", ""},
        {std::string(255, 'n'), std::string(255, 'n'), "", std::string(255, 'n')},
        {std::string(2100, 'a') + "/" + std::string(2100, 'b'), std::string(2100, 'a') + "/" + std::string(2100, 'b'),
         "its name is too long", ""},
    };
    // Traced from the rows: control characters and leaving the destination are reported before
    // differing names ("a\0b" against "a", "../evil" against "evil"), and a backslash in raw
    // matches a slash in listed. The reserved name applies only at the top, and a 256-character
    // component is too long while 255 is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string relative;
        EXPECT_EQ(EntryNameProblem(c.raw, c.listed, relative), c.problem);
        if (c.problem.empty()) {
            EXPECT_EQ(relative, c.relative);
        }
    }
}

TEST(UnzipRules, EntryTypes)
{
    struct Case {
        bool folderName, unix;
        uint32_t mode;
        std::string problem;
    } cases[] = {
        {false, true, S_IFREG | 0644, ""},
        {true, true, S_IFDIR | 0755, ""},
        {false, true, 0644, ""},             // no type bits: the name decides
        {false, false, S_IFLNK | 0777, ""},  // not Unix-made: the upper half means nothing
        {true, true, S_IFREG | 0644, "it is a file with a folder's name"},
        {false, true, S_IFDIR | 0755, "it is a folder with a file's name"},
        {false, true, S_IFLNK | 0777, "it is a symbolic link"},
        {true, true, S_IFLNK | 0777, "it is a symbolic link"},
        {false, true, S_IFIFO | 0644, "it is a named pipe"},
        {false, true, S_IFCHR | 0644, "it is a device"},
        {false, true, S_IFBLK | 0644, "it is a device"},
        {false, true, S_IFSOCK | 0644, "it is a socket"},
        {false, true, 0170000 | 0644, "its file type is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode goes in the upper 16 bits of the external attributes with 0x20 below. When unix
        // is false the upper half is ignored, so a link mode passes; a link is reported even under
        // a folder's name; all type bits set (0170000) is unknown.
        EXPECT_EQ(EntryTypeProblem(c.folderName, c.unix, (c.mode << 16) | 0x20), c.problem);
    }
}

TEST(UnzipRules, SizesAgainstTheCaps)
{
    // 100 bytes per entry, 250 in all, 4 entries at most, as the messages show.
    const UnzipLimits limits{100, 250, 4};
    struct Step {
        uint64_t declared;
        std::string problem;
        uint64_t totalAfter;
    } steps[] = {
        {100, "", 100}, {101, "it unpacks to 101 bytes, more than the 100 allowed for one entry", 100},
        {100, "", 200}, {51, "the archive unpacks to more than the 250 bytes allowed", 200},
        {50, "", 250},
    };
    uint64_t total = 0;
    size_t index = 0;
    // A refused entry leaves the total as it was and is not counted: 100 + 100 + 51 = 251 fails
    // and stays 200, then 200 + 50 = 250 reaches the cap exactly and passes.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.declared);
        EXPECT_EQ(EntrySizeProblem(s.declared, index, total, limits), s.problem);
        EXPECT_EQ(total, s.totalAfter);
        if (s.problem.empty())
            ++index;
    }
    EXPECT_EQ(EntrySizeProblem(0, 3, total, limits), "");
    // The index is zero-based, so 3 is the fourth entry and passes, while 4 would be the fifth.
    EXPECT_EQ(EntrySizeProblem(0, 4, total, limits), "the archive holds more than 4 entries");
    uint64_t huge = 0;
    // A size one above the per-entry cap is refused even at the top of the 64-bit range.
    EXPECT_NE(EntrySizeProblem(UINT64_MAX, 0, huge, UnzipLimits{UINT64_MAX - 1, UINT64_MAX, 4}), "");
}

TEST(UnzipRules, PathClashesWithinOneArchive)
{
    struct Step {
        std::string relative;
        bool folder;
        std::string problem;
    } steps[] = {
        {"a/b/c.txt", false, ""},
        {"a", true, ""},
        {"a/b", true, ""},
        {"a/b", true, ""},
        {"a/b/c.txt", false, "the archive holds it twice"},
        {"a/b", false, "it is also a folder in the archive"},
        {"x", false, ""},
        {"x/y", false, "'x' is also a file in the archive"},
        {"x", true, "the archive holds it twice"},
        {"x/y/z", true, "'x' is also a file in the archive"},
    };
    // Maps each relative path seen so far to whether it is a folder; shared by all steps. A
    // repeated folder passes, a repeated file or a folder over a file clashes, and a file that is
    // a later entry's parent clashes, while a folder over an earlier file's parent ("a" after
    // "a/b/c.txt") passes.
    std::map<std::string, bool> seen;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.relative);
        EXPECT_EQ(EntryPathClash(seen, s.relative, s.folder), s.problem);
    }
}

TEST(UnzipRules, PlanTextRoundTripsAndRefusesDamage)
{
    UnzipPlan plan;
    plan.folders = {"lib", "lib/deep"};
    plan.files = {{0, "lib/deep/a b.so"}, {7, "top.txt"}};
    const std::string text = FormatUnzipPlan(plan);
    // A version line, a "d" line per folder, an "f index path" line per file and "end", every line
    // ending in a newline; spaces in a path are kept as they are.
    EXPECT_EQ(text, "qxa-unzip-plan 1\nd lib\nd lib/deep\nf 0 lib/deep/a b.so\nf 7 top.txt\nend\n");
    UnzipPlan back;
    ASSERT_TRUE(ParseUnzipPlan(text, back));
    EXPECT_EQ(back.folders, plan.folders);
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[0].index, 0u);
    EXPECT_EQ(back.files[0].relative, "lib/deep/a b.so");
    EXPECT_EQ(back.files[1].index, 7u);

    // Each is refused: missing or unfinished end, text after it, another version, a path that
    // climbs, is absolute, holds "//", a tab or the reserved name, a non-decimal or too large
    // index, a file line without a path, an unknown line letter.
    const char* damaged[] = {
        "",
        "qxa-unzip-plan 1\nd lib\n",     // cut before its end
        "qxa-unzip-plan 1\nd lib\nend",  // last line unfinished
        "qxa-unzip-plan 1\nend\nd x\n",  // text after the end
        "qxa-unzip-plan 2\nend\n",
        "qxa-unzip-plan 1\nd ../x\nend\n",
        "qxa-unzip-plan 1\nd /etc\nend\n",
        "qxa-unzip-plan 1\nf 1 a/../../x\nend\n",
        "qxa-unzip-plan 1\nf 1 a//b\nend\n",
        "qxa-unzip-plan 1\nf x a\nend\n",
        "qxa-unzip-plan 1\nf 1234567890 a\nend\n",
        "qxa-unzip-plan 1\nf 1\nend\n",
        "qxa-unzip-plan 1\nq 1 a\nend\n",
        "qxa-unzip-plan 1\nf 1 a\tb\nend\n",
        "qxa-unzip-plan 1\nd .qxa-unzip\nend\n",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseUnzipPlan(text, back));
    }
}

TEST(UnzipRules, UndoStepsFromWhatIsLeft)
{
    // First argument: an old file was moved aside; second: the new one is still staged. Whenever
    // an old copy was kept it is restored, and nothing is done when neither step was reached.
    EXPECT_EQ(UndoStepFor(true, true), UndoStep::RestoreOld);   // old moved aside, new not yet in
    EXPECT_EQ(UndoStepFor(true, false), UndoStep::RestoreOld);  // new in place over an old file
    EXPECT_EQ(UndoStepFor(false, false), UndoStep::RemoveNew);  // new in place, nothing was there
    EXPECT_EQ(UndoStepFor(false, true), UndoStep::Nothing);     // not reached yet
}
