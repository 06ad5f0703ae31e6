/*
 * Tests two plugin record helpers. MergePluginManifest combines an existing newline-separated list
 * with added paths. RemoveStaleRecordFiles clears leftover temporary record files from a folder.
 */
#include <gtest/gtest.h>

#include "plugin_manifest.h"
#include "test_support.h"

namespace {

TEST(PluginManifest, MergeKeepsCleanRelativePathsOnceAndSorted)
{
    struct Case {
        std::string existing;
        std::vector<std::string> added;
        std::string merged;
    } cases[] = {
        {"", {}, ""},
        {"", {"b.lua", "a/x.so"}, "a/x.so\nb.lua\n"},
        {"a/x.so\nb.lua\n", {"b.lua", "c"}, "a/x.so\nb.lua\nc\n"},
        {"b\n\n/etc/passwd\n../up\na/../b\n./a\na//b\nd/\nok\n", {}, "b\nok\n"},
        {"", {"/abs", "..", "x/..", "tab\there", "new\nline", ""}, ""},
        {"no newline at the end", {}, "no newline at the end\n"},
    };
    // The result is sorted and free of duplicates, one path per line with a final newline. Empty,
    // absolute, dot, dot-dot, doubled-slash, trailing-slash, tab or newline entries are dropped
    // from either side, so a/../b goes too.
    for (const Case& c : cases)
        EXPECT_EQ(MergePluginManifest(c.existing, c.added), c.merged) << c.existing;
}

TEST(PluginManifest, TemporaryFilesOfAKilledWriterAreRemoved)
{
    TempDir dir;
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {".qxa-installed.tmp.123.456", false}, {".qxa-installed.tmp.9", false}, {".qxa-installed", true},
        {".qxa-installed.tmpx", true},         {"plugin.tmp.1", true},
    };
    for (const Case& c : cases)
        WriteFile(dir / c.name, "x\n");
    // Only names of the form .qxa-installed.tmp.<suffix> are removed. The record itself, .tmpx and
    // other .tmp names stay. A missing folder returns false.
    EXPECT_TRUE(RemoveStaleRecordFiles(dir.path()));
    for (const Case& c : cases)
        EXPECT_EQ(FileExists(dir / c.name), c.kept) << c.name;
    EXPECT_FALSE(RemoveStaleRecordFiles(dir / "missing"));
}

}  // namespace
