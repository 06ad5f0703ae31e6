#include <gtest/gtest.h>

#include "plugin_manifest.h"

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
    for (const Case& c : cases)
        EXPECT_EQ(MergePluginManifest(c.existing, c.added), c.merged) << c.existing;
}

}  // namespace
