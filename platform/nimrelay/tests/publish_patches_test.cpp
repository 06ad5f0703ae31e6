// relay-publish --diffcount: the patches it makes and keeps over releases.
#include "catalogue.h"
#include "delta.h"
#include "digest.h"
#include "fd.h"
#include "signature.h"
#include "source_builder.h"
#include "testsupport/files.h"

#include "fdio/fdio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimrelay;
using namespace nimrelay_test;

namespace {

// The bytes of release n: mostly the same, a few kilobytes changed each time.
std::string _release(int n)
{
    // Every release starts from the same 300000 pseudo-random bytes, because the fixed seed and
    // the linear congruential step repeat them exactly on each call.
    std::string bytes(300000, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    // Release n overwrites n blocks of 3000 bytes at offsets 20000, 40000 and so on. Release n
    // therefore differs from release n-1 only in the block at n*20000; for release 3 that is bytes
    // 60000 to 62999.
    for (int k = 1; k <= n; ++k)
        bytes.replace(static_cast<size_t>(k) * 20000, 3000, std::string(3000, static_cast<char>('a' + k)));
    return bytes;
}

// Runs the relay-publish binary named by NIMRELAY_TEST_PUBLISH with its output discarded, and
// returns its exit code, or -1 when it did not exit normally, as on a signal.
int _publish(const std::string& key, const std::string& folder, const std::string& diffCount)
{
    std::string command = std::string(NIMRELAY_TEST_PUBLISH) + " --key " + key + " --diffcount " + diffCount + " " +
                          folder + " >/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Fd _memory_file(const std::string& bytes)
{
    Fd fd = anonymousFile();
    fdio::WriteAll(fd.get(), bytes.data(), bytes.size());
    return fd;
}

// Applies the patch to base in anonymous files, passing limit through to applyPatch. An empty
// string marks any failure, and it can never equal a release, since every release is 300000 bytes.
std::string _applied(const std::string& base, const std::string& patchPath, uint64_t limit)
{
    Fd baseFd = _memory_file(base), out = anonymousFile();
    Fd patch = _memory_file(ReadFile(patchPath));
    if (applyPatch(baseFd.get(), patch.get(), out.get(), limit, nullptr) != PatchOutcome::kDone)
        return "";
    return readAll(out.get(), UINT64_MAX).value_or("");
}

}  // namespace

TEST(PublishPatches, EachReleaseAddsAPatchAndKeepsTheLastDiffcountOnes)
{
    std::string folder = MakeTempFolder("publish_patches");
    TestKeys keys = makeKeys();
    ASSERT_TRUE(WriteFile(folder + "/key.pem", keys.privatePem));
    std::string source = folder + "/source";
    ASSERT_TRUE(WriteFile(source + "/catalogue.txt", "product 1 100 -1 -1 -1 -1 1\n"
                                                     "component 3 4 1 -1 -1 -1 1 pkg/pattern_0001.zip\n"));
    std::vector<std::string> digests;
    // Publishes releases 0 to 3 with --diffcount 2 from one source folder, so each run sees the
    // release before it as the earlier version.
    for (int n = 0; n <= 3; ++n) {
        ASSERT_TRUE(WriteFile(source + "/pkg/pattern_0001.zip", _release(n)));
        // digests[i] is the digest of release i, so a patch's position in this list gives the
        // release it leads to.
        digests.push_back(digestOf(_release(n)));
        ASSERT_EQ(_publish(folder + "/key.pem", source, "2"), 0) << n;
        std::string text = ReadFile(source + "/catalogue.txt");
        std::optional<Catalogue> catalogue = parseCatalogue(text);
        ASSERT_TRUE(catalogue);
        // Release 0 has no patch; then one per release, at most two listed.
        size_t expected = n < 2 ? static_cast<size_t>(n) : 2u;
        ASSERT_EQ(catalogue->patches.size(), expected) << text;
        for (const OfferedPatch& patch : catalogue->patches) {
            // to is the index of the patch's target release, or digests.size() when the target
            // matches none. The two asserts below reject both release 0 and an unknown target, and
            // the base must then be the release just before.
            size_t to = static_cast<size_t>(std::find(digests.begin(), digests.end(), patch.target) - digests.begin());
            ASSERT_GT(to, 0u);
            ASSERT_LT(to, digests.size());
            EXPECT_EQ(patch.base, digests[to - 1]);
            std::string bytes = ReadFile(source + "/" + patch.path);
            EXPECT_EQ(bytes.size(), patch.size);
            EXPECT_EQ(digestOf(bytes), patch.sha256);
            // Each patch covers one changed 3000-byte block, so a patch anywhere near a full
            // 300000-byte copy fails this bound.
            EXPECT_LT(patch.size, 20000u);
            EXPECT_EQ(_applied(_release(static_cast<int>(to) - 1), source + "/" + patch.path, 300000),
                      _release(static_cast<int>(to)));
        }
        // The signature written next to the catalogue must verify the catalogue text as read,
        // against the public half of the key that relay-publish was given.
        EXPECT_TRUE(verifySignature(text, ReadFile(source + "/catalogue.txt.sig"), {keys.publicPem}));
    }
    // Only the listed patches and the current version stay on disk.
    std::vector<std::string> names;
    // After release 3 with two patches kept, the patches folder holds the patches to releases 2
    // and 3, and .bases holds only release 3.
    Fd patches = openFolder(source + "/patches");
    for (const std::string& name : entryNames(patches.get()))
        names.push_back(name);
    EXPECT_EQ(names.size(), 3u);  // two patches and the folder of bases
    Fd bases = openFolder(source + "/patches/.bases");
    EXPECT_EQ(entryNames(bases.get()), std::vector<std::string>{digests.back()});
}

TEST(PublishPatches, WithoutDiffcountOrAnUnchangedFileNoPatchIsMade)
{
    std::string folder = MakeTempFolder("publish_nopatch");
    TestKeys keys = makeKeys();
    ASSERT_TRUE(WriteFile(folder + "/key.pem", keys.privatePem));
    std::string source = folder + "/source";
    ASSERT_TRUE(WriteFile(source + "/catalogue.txt", "product 1 100 -1 -1 -1 -1 1\n"
                                                     "component 3 4 1 -1 -1 -1 1 a.zip\n"));
    ASSERT_TRUE(WriteFile(source + "/a.zip", _release(0)));
    ASSERT_EQ(_publish(folder + "/key.pem", source, "3"), 0);
    ASSERT_EQ(_publish(folder + "/key.pem", source, "3"), 0);  // unchanged
    // Neither the first publish nor a rerun on the same bytes lists a patch.
    EXPECT_TRUE(parseCatalogue(ReadFile(source + "/catalogue.txt"))->patches.empty());
    ASSERT_TRUE(WriteFile(source + "/a.zip", _release(1)));
    ASSERT_EQ(_publish(folder + "/key.pem", source, "0"), 0);  // patches off: the old lines go too
    EXPECT_TRUE(parseCatalogue(ReadFile(source + "/catalogue.txt"))->patches.empty());
    // A count that is not a number and the count 101 both make relay-publish exit nonzero.
    EXPECT_NE(_publish(folder + "/key.pem", source, "x"), 0);
    EXPECT_NE(_publish(folder + "/key.pem", source, "101"), 0);
}

TEST(PublishPatches, LinksAndSpecialFilesWherePatchesGoAreNeverFollowed)
{
    // Each case plants something where relay-publish keeps its patches, then publishes a new
    // release.
    struct Case {
        const char* name;
        std::function<void(const std::string& source, const std::string& outside)> plant;
        bool publishes;  // relay-publish succeeds (without following anything)
    } cases[] = {
        {"patches links outside",
         [](const std::string& source, const std::string& outside) {
             ASSERT_EQ(::symlink(outside.c_str(), (source + "/patches").c_str()), 0);
         },
         false},
        {"the folder of earlier versions links outside",
         [](const std::string& source, const std::string& outside) {
             ASSERT_EQ(::mkdir((source + "/patches").c_str(), 0755), 0);
             ASSERT_EQ(::symlink(outside.c_str(), (source + "/patches/.bases").c_str()), 0);
         },
         false},
        {"the earlier version is a FIFO",
         [](const std::string& source, const std::string&) {
             // Only this case publishes first, so .bases already exists here. Its entries are
             // removed, and release 0's digest, the name the earlier version would be read from,
             // is taken by a FIFO.
             std::string bases = source + "/patches/.bases/";
             for (const std::string& name : testsupport::ListDir(bases))
                 ASSERT_EQ(::unlink((bases + name).c_str()), 0);
             ASSERT_EQ(::mkfifo((bases + digestOf(_release(0))).c_str(), 0644), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        std::string folder = MakeTempFolder("publish_hostile");
        TestKeys keys = makeKeys();
        ASSERT_TRUE(WriteFile(folder + "/key.pem", keys.privatePem));
        ASSERT_TRUE(WriteFile(folder + "/outside/keep.txt", "outside"));
        std::string source = folder + "/source";
        ASSERT_TRUE(WriteFile(source + "/catalogue.txt", "product 1 100 -1 -1 -1 -1 1\n"
                                                         "component 3 4 1 -1 -1 -1 1 a.zip\n"));
        ASSERT_TRUE(WriteFile(source + "/a.zip", _release(0)));
        if (c.publishes) {
            // The two link cases plant into a source that has no patches folder yet, so only the
            // FIFO case needs a first publish to create one.
            ASSERT_EQ(_publish(folder + "/key.pem", source, "2"), 0) << c.name;
        }
        c.plant(source, folder + "/outside");
        ASSERT_TRUE(WriteFile(source + "/a.zip", _release(1)));
        // A read-only open of a FIFO with no writer blocks, so part of what the FIFO case checks
        // is that this publish finishes at all.
        EXPECT_EQ(_publish(folder + "/key.pem", source, "2") == 0, c.publishes) << c.name;
        // Nothing may be created in, or removed from, the outside folder through a planted link.
        EXPECT_EQ(testsupport::ListDir(folder + "/outside"), std::vector<std::string>{"keep.txt"}) << c.name;
        if (c.publishes) {
            // No patch without a readable earlier version: a full download only.
            EXPECT_TRUE(parseCatalogue(ReadFile(source + "/catalogue.txt"))->patches.empty()) << c.name;
        }
        // Each case has its own temporary folder, removed here so the next case starts empty.
        EXPECT_TRUE(RemoveTree(folder)) << folder;
    }
}
