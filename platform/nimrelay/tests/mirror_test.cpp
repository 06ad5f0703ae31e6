// The mirror a download leaves in the repository: what it holds, and what it
// does with hostile objects where its link and folders go.
#include "nimrelay/nimrelay.h"

#include "digest.h"
#include "mirror.h"
#include "source_builder.h"

#include "testsupport/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace nimrelay;
using namespace nimrelay_test;

namespace {

// A 64-character value of one repeated character, used as a file digest in the plans.
std::string _d(char c)
{
    return std::string(64, c);
}

// One product with one component that lists every given path together with its digest.
Catalogue _catalogue(const std::vector<std::pair<std::string, std::string>>& files)
{
    Catalogue catalogue;
    catalogue.products.emplace_back();
    catalogue.products[0].components.emplace_back();
    for (const auto& file : files)
        catalogue.products[0].components[0].files.push_back({file.first, true, 1, file.second});
    return catalogue;
}

}  // namespace

// Each link comes from this download's packages when they hold the digest, or otherwise from the
// mirror before. A file with no holder gets no link, so c.zip never appears. The plan is unchanged
// only when the catalogue text matches the previous one and every link already stood at the same
// path; an extra file or new text counts as changed.
TEST(MirrorPlan, FilesComeFromThisDownloadThenFromTheMirrorBefore)
{
    Catalogue catalogue = _catalogue({{"p/a.zip", _d('a')}, {"p/b.zip", _d('b')}, {"p/c.zip", _d('c')}});
    struct Case {
        const char* name;
        MirrorHoldings holdings;
        std::string text;
        std::vector<std::string> links;  // "path<from" with "=" for packages, "~" for the mirror before
        bool unchanged;
    } cases[] = {
        {"this download alone", {{{_d('a'), ".a.part"}}, {}, {}, ""}, "t", {"p/a.zip=.a.part"}, false},
        {"the mirror before fills in",
         {{{_d('a'), "a.zip"}}, {{_d('b'), "old/b.zip"}}, {{"old/b.zip", _d('b')}}, "t0"},
         "t",
         {"p/a.zip=a.zip", "p/b.zip~old/b.zip"},
         false},
        {"same catalogue, same files: unchanged",
         {{{_d('a'), "a.zip"}}, {{_d('a'), "p/a.zip"}}, {{"p/a.zip", _d('a')}}, "t"},
         "t",
         {"p/a.zip=a.zip"},
         true},
        {"same catalogue, one file more: changed",
         {{{_d('a'), "a.zip"}, {_d('b'), "b.zip"}}, {{_d('a'), "p/a.zip"}}, {{"p/a.zip", _d('a')}}, "t"},
         "t",
         {"p/a.zip=a.zip", "p/b.zip=b.zip"},
         false},
        {"new catalogue: changed",
         {{{_d('a'), "a.zip"}}, {{_d('a'), "p/a.zip"}}, {{"p/a.zip", _d('a')}}, "t0"},
         "t",
         {"p/a.zip=a.zip"},
         false},
        {"nothing held", {}, "t", {}, false},
    };
    for (const Case& c : cases) {
        MirrorPlan plan = planMirror(catalogue, c.text, c.holdings);
        std::vector<std::string> links;
        for (const MirrorLink& link : plan.links)
            links.push_back(link.path + (link.fromPackages ? "=" : "~") + link.from);
        EXPECT_EQ(links, c.links) << c.name;
        EXPECT_EQ(plan.unchanged, c.unchanged) << c.name;
    }
    // A valid name is ".mirror." plus exactly 16 lowercase hex digits. One digit short or long, an
    // uppercase digit, a missing dot or a slash is refused.
    EXPECT_TRUE(isMirrorFolderName(".mirror.0123456789abcdef"));
    for (const char* name : {".mirror.0123456789abcde", ".mirror.0123456789abcdeF", "mirror.0123456789abcdef",
                             ".mirror.0123456789abcdef0", ".mirror./23456789abcdef"})
        EXPECT_FALSE(isMirrorFolderName(name)) << name;
}

class MirrorHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = MakeTempFolder("nimrelay_mirror_");
        trustOnly(m_root + "/trust", nullptr);
        SourceSpec spec;
        spec.catalogue = "product 1 100 -1 -1 -1 -1 5\ncomponent 3 4 1 -1 -1 -1 1 pkg/pattern_0001.zip\n";
        spec.files = {{"pkg/pattern_0001.zip", std::string(5000, 'p')}};
        writeSource(m_root + "/source", spec);
        ASSERT_GT(NIMRELAY_Startup(0), 0);
        ASSERT_TRUE(WriteFile(m_root + "/outside/keep.txt", "outside"));
    }
    void TearDown() override { EXPECT_TRUE(RemoveTree(m_root)) << m_root; }

    std::string m_root;
};

TEST_F(MirrorHostile, PlantedLinksFoldersAndFifosAreNeverFollowed)
{
    // The name passes isMirrorFolderName, so the relay treats it as one of its own mirror folders.
    const std::string planted = ".mirror.00000000000000aa";
    struct Case {
        const char* name;
        std::function<void(const std::string& repository)> plant;
        bool mirrorServed;  // the download's mirror is in place afterwards
    } cases[] = {
        {"mirror is a folder of someone's",
         [](const std::string& r) { ASSERT_TRUE(WriteFile(r + "/mirror/mine.txt", "mine")); }, false},
        {"mirror links outside",
         [&](const std::string& r) { ASSERT_EQ(::symlink((m_root + "/outside").c_str(), (r + "/mirror").c_str()), 0); },
         true},
        {"a mirror folder name links outside",
         [&](const std::string& r) {
             ASSERT_EQ(::symlink((m_root + "/outside").c_str(), (r + "/" + planted).c_str()), 0);
         },
         true},
        {"a mirror folder holds a FIFO and a link",
         [&](const std::string& r) {
             ASSERT_EQ(::mkdir((r + "/" + planted).c_str(), 0755), 0);
             ASSERT_EQ(::mkfifo((r + "/" + planted + "/fifo").c_str(), 0644), 0);
             ASSERT_EQ(::symlink((m_root + "/outside").c_str(), (r + "/" + planted + "/out").c_str()), 0);
         },
         true},
        {"the link names a folder that links outside",
         [&](const std::string& r) {
             ASSERT_EQ(::symlink((m_root + "/outside").c_str(), (r + "/" + planted).c_str()), 0);
             ASSERT_EQ(::symlink(planted.c_str(), (r + "/mirror").c_str()), 0);
         },
         true},
    };
    // Every case starts from an empty repository, plants its object, and then runs one download
    // that must succeed.
    for (const Case& c : cases) {
        std::string repository = m_root + "/repo";
        ASSERT_TRUE(RemoveTree(repository));
        ASSERT_EQ(::mkdir(repository.c_str(), 0755), 0);
        c.plant(repository);
        ASSERT_EQ(runRequest(repository, m_root + "/source", true), NIMRELAY_OK) << c.name;
        EXPECT_EQ(ReadFile(m_root + "/outside/keep.txt"), "outside") << c.name;
        // Nothing may be added to or removed from the outside folder.
        EXPECT_EQ(testsupport::ListDir(m_root + "/outside"), std::vector<std::string>{"keep.txt"}) << c.name;
        EXPECT_EQ(ReadFile(repository + "/mirror/pkg/pattern_0001.zip") == std::string(5000, 'p'), c.mirrorServed)
            << c.name;
        // The planted mirror folder is removed in every case, whether it was a link, a folder
        // holding a FIFO and a link, or the folder a link named.
        EXPECT_FALSE(Exists(repository + "/" + planted)) << c.name;
        if (!c.mirrorServed) {
            EXPECT_EQ(ReadFile(repository + "/mirror/mine.txt"), "mine") << c.name;
        }
        // Only the folder the link names is left.
        size_t folders = 0;
        for (const std::string& name : testsupport::ListDir(repository))
            folders += isMirrorFolderName(name);
        EXPECT_EQ(folders, c.mirrorServed ? 1u : 0u) << c.name;
    }
}
