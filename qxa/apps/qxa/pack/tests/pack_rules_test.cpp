/*
 * Checks the pure rules of qxa-pack against fixed cases: which entry names either reader takes,
 * which files an application archive holds and under what module names, which archive, version and
 * plugin package names are accepted, and the zip bytes themselves. Refusals are matched by a
 * fragment of their message, so wording outside that fragment can change without breaking a test.
 * The last test writes the archive to a temporary folder and runs zipinfo and unzip through the
 * shell, so both must be on the path for it to pass.
 */
#include <gtest/gtest.h>

#include <set>

#include "pack_rules.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

using namespace qxapack;

TEST(PackRules, EntryNames)
{
    // Each case either expects no problem at all or a problem whose text contains `problemPart`.
    // Empty parts ("a//b.lua", the trailing "/" of "a/") and "." parts share the "'..' part"
    // message. 255 bytes pass while 256 plus ".lua" fail, which pins kMaxNamePart as the limit for
    // each part.
    struct Case {
        std::string name;
        std::string problemPart;  // empty: accepted
    } cases[] = {
        {"app.lua", ""},
        {"app/util/init.lua", ""},
        {"caf\xC3\xA9.lua", ""},
        {"", "empty"},
        {"a\tb.lua", "control"},
        {"a\x7f.lua", "control"},
        {"a\\b.lua", "backslash"},
        {"caf\xE9.lua", "UTF-8"},
        {"\xC0\xAF.lua", "UTF-8"},  // an overlong "/"
        {"a//b.lua", "'..' part"},
        {"a/../b.lua", "'..' part"},
        {"./a.lua", "'..' part"},
        {"a/", "'..' part"},
        {std::string(256, 'x') + ".lua", "longer than 255"},
        {std::string(255, 'x'), ""},
        {".qxa-unzip/a", "reserved"},
    };
    for (const Case& c : cases) {
        std::string problem = EntryNameProblem(c.name);
        if (c.problemPart.empty())
            EXPECT_EQ("", problem) << c.name;
        else
            EXPECT_NE(std::string::npos, problem.find(c.problemPart)) << c.name << ": " << problem;
    }
    // Parts of 200 characters stay under the per-part limit, so only the whole-path limit can
    // trip: 19 parts make 3819 characters, the 20th makes 4020 and ends the loop, and with "a.lua"
    // the name is 4025 long.
    std::string longPath;
    while (longPath.size() <= kMaxPathText)
        longPath += std::string(200, 'd') + "/";
    EXPECT_NE(std::string::npos, EntryNameProblem(longPath + "a.lua").find("longer than 4000"));
}

TEST(PackRules, WhatAnArchiveHoldsAndHowItIsRequired)
{
    // Only hidden parts and non-Lua files are skipped, so a tests folder goes into the archive
    // while ".hidden.lua" and anything under ".git" do not.
    EXPECT_FALSE(SkippedInArchive("app.lua"));
    EXPECT_FALSE(SkippedInArchive("tests/test_app.lua"));
    EXPECT_TRUE(SkippedInArchive("README.md"));
    EXPECT_TRUE(SkippedInArchive(".hidden.lua"));
    EXPECT_TRUE(SkippedInArchive("a/.git/x.lua"));

    EXPECT_EQ("", ModulePathProblem("a/b.lua"));
    // The message names the path the searcher would try instead, with each dot of the name turned
    // into a folder separator.
    EXPECT_NE(std::string::npos, ModulePathProblem("foo.bar.lua").find("'foo/bar.lua'"));
    EXPECT_NE(std::string::npos, ModulePathProblem("v1.2/x.lua").find("'v1/2/x.lua'"));

    EXPECT_EQ("app", ModuleNameOf("app.lua"));
    EXPECT_EQ("app", ModuleNameOf("app/init.lua"));
    EXPECT_EQ("a.b.c", ModuleNameOf("a/b/c.lua"));
    // Only an init.lua below a folder collapses into the folder's name; at the top it stays module
    // "init".
    EXPECT_EQ("init", ModuleNameOf("init.lua"));

    // Sorted input of five files gives two clashes, a and c.d; b/init.lua alone has nothing to
    // clash with. Each line starts with the init.lua that is never loaded.
    std::vector<std::string> clashes = ModuleClashes({"a.lua", "a/init.lua", "b/init.lua", "c/d.lua", "c/d/init.lua"});
    ASSERT_EQ(2u, clashes.size());
    EXPECT_NE(std::string::npos, clashes[0].find("a/init.lua: never loaded: 'a.lua' is module 'a'"));
    EXPECT_NE(std::string::npos, clashes[1].find("c/d/init.lua"));
}

TEST(PackRules, ArchiveVersionAndPackageNames)
{
    std::string app;
    EXPECT_EQ("", ArchiveNameProblem("out/my_app.qxe", app));
    EXPECT_EQ("my_app", app);
    // Refused in turn: another extension, an empty NAME, a dot, a blank, a leading "-" and a
    // newline.
    for (const char* bad : {"out/app.zip", ".qxe", "out/my.app.qxe", "out/my app.qxe", "-x.qxe", "a\nb.qxe"})
        EXPECT_NE("", ArchiveNameProblem(bad, app)) << bad;

    EXPECT_EQ("", VersionProblem("11.0.0-7", 11, 0, 0));
    // A well-formed version with another MAJOR.MINOR.PATCH gets its own message rather than the
    // format one.
    EXPECT_NE(std::string::npos, VersionProblem("11.1.0-7", 11, 0, 0).find("put the application's own number"));
    // A missing, empty or non-decimal build, only two parts, a trailing letter, a leading blank
    // and empty text all fail the format.
    for (const char* bad : {"11.0.0", "11.0.0-", "11.0-7", "11.0.0-7x", "a.0.0-1", " 11.0.0-1", ""})
        EXPECT_NE(std::string::npos, VersionProblem(bad, 11, 0, 0).find("MAJOR.MINOR.PATCH-BUILD")) << bad;

    EXPECT_EQ("", PluginNameProblem("out/Plugin-MyApp-11.0.0-7.linux.qxp", "11.0.0"));
    EXPECT_EQ("", PluginNameProblem("MyApp.qxp", "11.0.0"));
    EXPECT_NE(std::string::npos,
              PluginNameProblem("Plugin-MyApp-12.0.0-7.linux.qxp", "11.0.0").find("would not install"));
    // A package named like the core is refused because InstallNewPlugins deletes every
    // "Agent-Core*" file in the folder before installing.
    EXPECT_NE(std::string::npos, PluginNameProblem("Agent-Core-x.qxp", "11.0.0").find("deletes"));
    EXPECT_NE("", PluginNameProblem("MyApp.zip", "11.0.0"));
    EXPECT_NE("", PluginNameProblem(".MyApp.qxp", "11.0.0"));
}

// The image is read back by a stock tool, which sees the names, contents,
// modes and the fixed time; the same entries give the same bytes.
TEST(PackRules, ZipImageIsDeterministicAndReadable)
{
    // Entries out of order, with an executable one, an empty one and 5000 repeated bytes that
    // compress well, give the listing both modes and a deflatable entry.
    std::vector<PackEntry> entries{
        {"b/z.lua", std::string(5000, 'z'), false},
        {"a.lua", "return 1\n", false},
        {"run.sh", "#!/bin/sh\n", true},
        {"empty.lua", "", false},
    };
    // Byte order gives a.lua, b/z.lua, empty.lua, run.sh.
    SortEntries(entries);
    EXPECT_EQ("a.lua", entries[0].name);
    std::string error;
    std::string first = ZipImage(entries, kMaxArchiveBytes, error);
    ASSERT_EQ("", error);
    // A second image of the same entries must match the first byte for byte.
    EXPECT_EQ(first, ZipImage(entries, kMaxArchiveBytes, error));

    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::WriteFile(dir.path() + "/x.zip", first));
    std::string listing = dir.path() + "/listing";
    // The folder path is put between single quotes for the shell.
    std::string command = "cd '" + dir.path() + "' && zipinfo x.zip > listing && unzip -q x.zip -d out";
    ASSERT_EQ(0, system(command.c_str()));
    std::string text = testsupport::ReadFile(listing);
    EXPECT_NE(std::string::npos, text.find("-rwxr-xr-x")) << text;
    EXPECT_NE(std::string::npos, text.find("-rw-r--r--")) << text;
    // zipinfo prints dates as year-month-day, so this is the fixed 1980 time stamp.
    EXPECT_NE(std::string::npos, text.find("80-Jan-01 00:00")) << text;
    EXPECT_EQ(std::string(5000, 'z'), testsupport::ReadFile(dir.path() + "/out/b/z.lua"));
    EXPECT_EQ("return 1\n", testsupport::ReadFile(dir.path() + "/out/a.lua"));

    // A limit of 100 bytes cannot hold these entries and their headers, so the image comes back
    // empty with the error set.
    std::string tooBig = ZipImage(entries, 100, error);
    EXPECT_EQ("", tooBig);
    EXPECT_NE(std::string::npos, error.find("larger than"));
}
