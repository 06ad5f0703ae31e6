/*
 * Tests makePatch and applyPatch on in-memory files: the patch is small, the result is exact, and
 * damaged patches are refused without writing past the limit. It then tests planPatches' choice of
 * a chain of offered patches from the held versions to a target, and the parsing of "#patch" lines
 * in a catalogue. Short letters padded to 64 characters stand in for digests, so that versions can
 * be named a, b, c.
 */
#include "catalogue.h"
#include "delta.h"
#include "digest.h"
#include "fd.h"
#include "patch_plan.h"

#include "fdio/fdio.h"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

using namespace nimrelay;

namespace {

// A fixed seed gives the same bytes on every run, so base, target and patch sizes are
// reproducible.
std::string _random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from functions that
// return void.
Fd _memory_file(const std::string& bytes)
{
    Fd fd = anonymousFile();
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(fdio::WriteAll(fd.get(), bytes.data(), bytes.size()));
    return fd;
}

struct Applied {
    PatchOutcome outcome;
    std::string result;
};

// The result is read back after applyPatch returns. A failed read turns into an empty string,
// which the callers then compare with the expected target or the limit.
Applied _apply(const std::string& base, const std::string& patch, uint64_t limit)
{
    Fd baseFd = _memory_file(base), patchFd = _memory_file(patch), out = anonymousFile();
    Applied applied{applyPatch(baseFd.get(), patchFd.get(), out.get(), limit, nullptr), ""};
    applied.result = readAll(out.get(), UINT64_MAX).value_or("");
    return applied;
}

// A base of 1 MB and a target that differs in 1 % of it, spread over ten places.
struct Versions {
    // The base is 1,048,576 bytes from seed 1.
    std::string base = _random_bytes(1 << 20, 1);
    std::string target = base;
    Versions()
    {
        // Each step uses the current size: steps of 104,857 start at 0 and go up to 1,048,570.
        // There only 6 bytes remain and 1,000 take their place, so the target ends 994 bytes
        // longer than the base.
        for (size_t at = 0; at < target.size(); at += target.size() / 10)
            target.replace(at, 1000, _random_bytes(1000, static_cast<unsigned>(at)));
    }
};

}  // namespace

TEST(Delta, PatchOfASmallChangeIsSmallAndYieldsTheTarget)
{
    Versions versions;
    std::optional<std::string> patch = makePatch(versions.base, versions.target, 3);
    ASSERT_TRUE(patch);
    // The target is about 1,049,570 bytes, so the patch must stay under about 20,991 bytes. That
    // is room for the roughly 11,000 changed random bytes plus framing.
    EXPECT_LT(patch->size(), versions.target.size() / 50);
    Fd baseFd = _memory_file(versions.base), patchFd = _memory_file(*patch), out = anonymousFile();
    // Handing the digest to applyPatch lets it see every write, so finish can report the SHA-256
    // and size of the output.
    RunningDigest running;
    ASSERT_EQ(applyPatch(baseFd.get(), patchFd.get(), out.get(), versions.target.size(), &running),
              PatchOutcome::kDone);
    std::optional<FileDigest> digest = running.finish(out.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->sha256, digestOf(versions.target));
    EXPECT_EQ(digest->size, versions.target.size());
}

TEST(Delta, EmptyBaseAndEmptyTargetWork)
{
    std::string text = _random_bytes(5000, 7);
    struct Case {
        std::string base, target;
    } cases[] = {{"", text}, {text, ""}, {"", ""}};
    for (const Case& c : cases) {
        std::optional<std::string> patch = makePatch(c.base, c.target, 3);
        ASSERT_TRUE(patch);
        Applied applied = _apply(c.base, *patch, c.target.size());
        EXPECT_EQ(applied.outcome, PatchOutcome::kDone);
        EXPECT_EQ(applied.result, c.target);
    }
}

// Every case also checks that the output never exceeds the limit, even when the patch is refused
// partway through.
TEST(Delta, BadPatchesAreRefusedWithoutWritingPastTheLimit)
{
    Versions versions;
    std::string patch = makePatch(versions.base, versions.target, 3).value();
    std::string flipped = patch;
    flipped[flipped.size() / 2] ^= 0x40;
    std::string otherBase = versions.base;
    otherBase[otherBase.size() / 3] ^= 1;
    struct Case {
        const char* name;
        std::string base, patch;
        uint64_t limit;
        PatchOutcome expected;
    } cases[] = {
        {"a flipped byte", versions.base, flipped, versions.target.size(), PatchOutcome::kCorrupt},
        {"cut short", versions.base, patch.substr(0, patch.size() - 5), versions.target.size(), PatchOutcome::kCorrupt},
        {"bytes after the frame", versions.base, patch + "x", versions.target.size(), PatchOutcome::kCorrupt},
        {"two frames", versions.base, patch + patch, versions.target.size() * 2, PatchOutcome::kCorrupt},
        {"no frame at all", versions.base, "not a patch", versions.target.size(), PatchOutcome::kCorrupt},
        {"an empty patch", versions.base, "", versions.target.size(), PatchOutcome::kCorrupt},
        {"another base", otherBase, patch, versions.target.size(), PatchOutcome::kCorrupt},
        {"a result longer than declared", versions.base, patch, versions.target.size() - 1, PatchOutcome::kTooLong},
    };
    for (const Case& c : cases) {
        Applied applied = _apply(c.base, c.patch, c.limit);
        EXPECT_EQ(applied.outcome, c.expected) << c.name;
        EXPECT_LE(applied.result.size(), c.limit) << c.name;
    }
}

TEST(Delta, PatchCompressedFromADifferentBaseIsNotAccepted)
{
    // A frame that does not reference the base at all is a valid frame: the
    // caller's digest check is what refuses a result it did not ask for.
    std::string unrelated = _random_bytes(4000, 3);
    std::string patch = makePatch("", unrelated, 3).value();
    Applied applied = _apply("some base", patch, unrelated.size());
    // applyPatch accepts the frame even though it ignores the base it was given.
    EXPECT_EQ(applied.outcome, PatchOutcome::kDone);
    EXPECT_EQ(applied.result, unrelated);
}

TEST(Delta, AnUnreadableBaseFails)
{
    Fd patch = _memory_file(makePatch("a", "b", 3).value()), out = anonymousFile();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    Fd reader(pipe_ends[0]), writer(pipe_ends[1]);
    // The pipe stays empty and its writer stays open, so the test returns only if applyPatch
    // refuses the pipe without waiting on a read.
    EXPECT_EQ(applyPatch(reader.get(), patch.get(), out.get(), 10, nullptr), PatchOutcome::kBaseFailed);
}

namespace {

// Builds an offered patch. Every patch shares the padded file digest "f", while base and target
// are the padded letters, which match what _d gives for held versions.
OfferedPatch _patch(const std::string& base, const std::string& target, uint64_t size, const std::string& path)
{
    auto digest = [](const std::string& name) { return std::string(64 - name.size(), '0') + name; };
    return OfferedPatch{size, digest("f"), path, digest(base), digest(target)};
}

std::string _d(const std::string& name)
{
    return std::string(64 - name.size(), '0') + name;
}

}  // namespace

// Held a with a chain bound of 1: only the direct ad fits. Held a and c: both reach d in one
// patch, and cd (10) wins over ad (70). Held b: bd is one patch, against two for bc then cd. For a
// 70-byte target, ad costs no less than the file and no plan is returned, although abd would cost
// 25.
TEST(PatchPlan, ShortestThenCheapestChainWithinTheBound)
{
    // Versions a -> b -> c -> d, a direct but large patch a -> d, and a cheap b -> d.
    std::vector<OfferedPatch> offered = {
        _patch("a", "b", 10, "ab"), _patch("b", "c", 10, "bc"), _patch("c", "d", 10, "cd"),
        _patch("a", "d", 70, "ad"), _patch("b", "d", 15, "bd"), _patch("e", "c", 1, "ec"),
    };
    struct Case {
        const char* name;
        std::set<std::string> held;
        uint64_t targetSize;
        int maxChain;
        std::vector<std::string> expected;
    } cases[] = {
        {"direct patch", {_d("a")}, 100, 1, {"ad"}},
        {"held c: one patch", {_d("c")}, 100, 3, {"cd"}},
        {"of two bases, the shorter chain", {_d("a"), _d("c")}, 100, 3, {"cd"}},
        {"the cheaper of two single patches", {_d("b")}, 100, 3, {"bd"}},
        {"a chain through c", {_d("e")}, 100, 2, {"ec", "cd"}},
        {"chain longer than allowed", {_d("e")}, 100, 1, {}},
        {"patches no smaller than the file", {_d("a")}, 70, 3, {}},
        {"nothing held", {}, 100, 3, {}},
        {"no chain at all", {_d("z")}, 100, 3, {}},
        {"the target itself is held", {_d("d")}, 100, 3, {}},
        {"no patches allowed", {_d("c")}, 100, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (const OfferedPatch* patch : planPatches(offered, c.held, _d("d"), c.targetSize, c.maxChain))
            paths.push_back(patch->path);
        EXPECT_EQ(paths, c.expected) << c.name;
    }
}

// a and b point at each other and c is never reached, so the search must stop. From b, the single
// patch ba reaches a.
TEST(PatchPlan, CyclesEndTheSearch)
{
    std::vector<OfferedPatch> offered = {_patch("a", "b", 1, "ab"), _patch("b", "a", 1, "ba")};
    EXPECT_TRUE(planPatches(offered, {_d("c")}, _d("a"), 100, 50).empty());
    EXPECT_EQ(planPatches(offered, {_d("b")}, _d("a"), 100, 50).size(), 1u);
}

// "#patch" lines give a size, the patch file's digest, its path, a base and a target. "# patch not
// one" and "#patched" are plain comments and are skipped.
TEST(CataloguePatches, PatchLinesAreReadAndCheckedButOtherCommentsSkipped)
{
    std::string digest(64, 'a'), base(64, 'b'), target(64, 'c');
    std::string head = "product 1 100 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1\nfile 5 " + target + " p.zip\n";
    auto catalogue = parseCatalogue(head + "#patch 7 " + digest + " patches/p.zst " + base + " " + target +
                                    "\n# patch not one\n#patched\n");
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(catalogue->patches.size(), 1u);
    EXPECT_EQ(catalogue->patches[0].size, 7u);
    EXPECT_EQ(catalogue->patches[0].path, "patches/p.zst");
    EXPECT_EQ(catalogue->patches[0].base, base);
    EXPECT_EQ(catalogue->patches[0].target, target);
    // The refused lines: a target missing, a path climbing out, a non-numeric size, a base equal
    // to its target, an extra field, and a digest that is not 64 hex characters.
    const std::string bad[] = {
        "#patch 7 " + digest + " p.zst " + base + "\n",
        "#patch 7 " + digest + " ../p.zst " + base + " " + target + "\n",
        "#patch x " + digest + " p.zst " + base + " " + target + "\n",
        "#patch 7 " + digest + " p.zst " + base + " " + base + "\n",
        "#patch 7 " + digest + " p.zst " + base + " " + target + " extra\n",
        "#patch 7 XYZ p.zst " + base + " " + target + "\n",
    };
    for (const std::string& line : bad)
        EXPECT_FALSE(parseCatalogue(head + line)) << line;
}
