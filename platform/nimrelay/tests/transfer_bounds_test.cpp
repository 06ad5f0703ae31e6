/*
 * Tests the transfer limits and the per-operation transfer areas. Table-driven cases check three
 * things: how transferBoundsFrom reads the rate text, the window text and a cap; how deadlineMs
 * turns a declared size into a deadline; and how RateGuard judges bytes over a sliding window. The
 * area tests build folders beside a claimed TransferArea, run removeAbandonedAreas and check which
 * entries survive. A forked child under a file-size limit checks that a failed fetch leaves the
 * repository as it was.
 */
#include "transfer_area.h"
#include "transfer_bounds.h"

#include "source_builder.h"
#include "testsupport/files.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimrelay;
using namespace nimrelay_test;

TEST(TransferBounds, DefaultsVariablesAndTheCap)
{
    struct Case {
        const char *rate, *window;
        int64_t cap;
        int64_t minRate, windowSeconds;
    };
    // The defaults are a minimum rate of 1000 and a 60-second window. The cases show that a rate
    // is taken only in 1..1000000000 and a window only in 1..3600; an empty text, zero, a negative
    // number, a suffix, an exponent or a trailing space falls back to the defaults. With a cap the
    // floor becomes min(rate, cap / 2) but at least 1: cap 1000 gives 500, cap 100000 leaves 1000,
    // and cap 1 gives 1.
    const Case cases[] = {
        {nullptr, nullptr, 0, 1000, 60},
        {"3", "2", 0, 3, 2},
        {"1000000000", "3600", 0, 1000000000, 3600},
        {"", "", 0, 1000, 60},
        {"0", "0", 0, 1000, 60},
        {"-5", "3601", 0, 1000, 60},
        {"5k", "1e3", 0, 1000, 60},
        {"1000000001", "2 ", 0, 1000, 60},
        // A cap lowers the floor to half of it, never to nothing.
        {nullptr, nullptr, 1000, 500, 60},
        {nullptr, nullptr, 100000, 1000, 60},
        {nullptr, nullptr, 1, 1, 60},
    };
    for (const Case& c : cases) {
        // A nullptr text is an unset variable, and a cap of 0 leaves the floor alone.
        TransferBounds bounds = transferBoundsFrom(c.rate, c.window, c.cap);
        EXPECT_EQ(bounds.minRate, c.minRate) << (c.rate ? c.rate : "-") << " cap " << c.cap;
        EXPECT_EQ(bounds.windowSeconds, c.windowSeconds) << (c.window ? c.window : "-");
    }
}

TEST(TransferBounds, DeadlinesFollowTheDeclaredSize)
{
    TransferBounds defaults;
    struct Case {
        FetchKind kind;
        uint64_t size;
        TransferBounds bounds;
        int64_t seconds;
    };
    // The expected values fit twice the window plus the size at the minimum rate, rounded up. Size
    // 0 gives 120 s, 200000 bytes give 120 + 200 = 320 s, one byte more gives 321 s, 4096 bytes
    // give 120 + 5 = 125 s, and 30 bytes at {3, 2} give 4 + 10 = 14 s. Catalogues get 1120 s
    // whatever their size, and UINT64_MAX is clamped near a quarter of int64_t's maximum in
    // milliseconds instead of overflowing.
    const Case cases[] = {
        {FetchKind::kFile, 0, defaults, 120},
        {FetchKind::kFile, 200000, defaults, 320},
        {FetchKind::kFile, 200001, defaults, 321},
        {FetchKind::kCatalogue, 64ull << 20, defaults, 1120},
        {FetchKind::kCatalogue, 0, defaults, 1120},
        {FetchKind::kSignature, 4096, defaults, 125},
        {FetchKind::kFile, 30, {3, 2}, 14},
        {FetchKind::kFile, UINT64_MAX, defaults, std::numeric_limits<int64_t>::max() / 1000 / 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deadlineMs(c.kind, c.size, c.bounds), c.seconds * 1000) << c.size;
}

TEST(TransferBounds, RateGuardJudgesTheLatestWindow)
{
    // Bytes received so far at moments in milliseconds; the verdict after each.
    struct Step {
        int64_t ms;
        uint64_t bytes;
        bool keepsUp;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const TransferBounds bounds{1000, 2};  // 2000 bytes in every 2 s
    // Each verdict compares the bytes gained over the last 2000 ms with 2000, and no verdict fails
    // before a whole window has passed. In "a fast start", the 100000 bytes at 500 ms still fall
    // inside the window at 2400 ms; at 2600 ms the window starts at 600 and holds only 10 bytes.
    // "just the floor" shows that exactly the floor passes. In "a pause as long as the window",
    // the window 2100..4100 gains nothing after the 6000 bytes at 2000 ms.
    const Case cases[] = {
        {"nothing for a whole window", {{1000, 0, true}, {1999, 0, true}, {2000, 0, false}}},
        {"3 bytes a second", {{1000, 3, true}, {2000, 6, false}}},
        {"steady 1500 bytes a second",
         {{1000, 1500, true}, {2000, 3000, true}, {3000, 4500, true}, {9000, 13500, true}}},
        {"a fast start, then a trickle",
         {{500, 100000, true}, {2000, 100000, true}, {2400, 100000, true}, {2600, 100010, false}}},
        {"just the floor", {{1000, 1000, true}, {2000, 2000, true}, {3000, 3000, true}, {4000, 4000, true}}},
        {"a short pause within the window", {{1000, 5000, true}, {2500, 5000, true}, {3000, 7000, true}}},
        {"a pause as long as the window", {{1000, 5000, true}, {2000, 6000, true}, {4100, 6000, false}}},
    };
    for (const Case& c : cases) {
        // The second argument is the origin of the clock in milliseconds, and each case starts a
        // new guard at 0.
        RateGuard guard(bounds, 0);
        for (const Step& step : c.steps)
            EXPECT_EQ(guard.keepsUp(step.ms, step.bytes), step.keepsUp) << c.name << " at " << step.ms;
    }
    // Another clock's origin changes nothing.
    RateGuard late(bounds, 1000000);
    // At 1999 ms after the origin no window has passed yet; at 2000 ms, 1999 bytes are one short
    // of 2000.
    EXPECT_TRUE(late.keepsUp(1001999, 0));
    EXPECT_FALSE(late.keepsUp(1002000, 1999));
}

TEST(TransferAreas, AbandonedAreasGoAndLiveOnesStay)
{
    std::string root = MakeTempFolder("nimrelay_test_");
    int repository = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(repository, 0);
    {
        TransferArea live;
        // The live area is claimed first, so the clean-up below must spare it and the temporary
        // file inside it.
        ASSERT_GT(live.claim(repository), 0);
        std::string name;
        Fd file = createTemporary(live.folder(), "pattern.zip", name);
        ASSERT_TRUE(file.valid());
        // An area whose operation died, one that another process holds, and
        // names the clean-up leaves alone.
        ASSERT_EQ(::mkdir((root + "/transfer.00000000000000aa").c_str(), 0700), 0);
        WriteFile(root + "/transfer.00000000000000aa/x.part", "left");
        ASSERT_EQ(::mkdir((root + "/transfer.00000000000000bb").c_str(), 0700), 0);
        int held = ::open((root + "/transfer.00000000000000bb").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // An exclusive flock on the folder marks it as held by another process, so the clean-up
        // must skip it.
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        for (const char* other : {"transfer.AA", "transfer.00000000000000aa.zip", "transfer.0000000000000g00"})
            ASSERT_EQ(::mkdir((root + "/" + other).c_str(), 0700), 0);
        removeAbandonedAreas(repository);
        EXPECT_FALSE(Exists(root + "/transfer.00000000000000aa"));
        EXPECT_TRUE(Exists(root + "/transfer.00000000000000bb"));
        for (const char* other : {"transfer.AA", "transfer.00000000000000aa.zip", "transfer.0000000000000g00"})
            EXPECT_TRUE(Exists(root + "/" + other)) << other;
        std::vector<std::string> names = entryNames(live.folder());
        // The live area's own temporary file is still its only entry.
        EXPECT_EQ(names, std::vector<std::string>{name});

        ASSERT_EQ(::mkdir((root + "/packages").c_str(), 0755), 0);
        int packages = ::open((root + "/packages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string moved;
        // moveInto leaves the file in packages under a name that isTemporaryName accepts, and
        // empties the area.
        ASSERT_TRUE(live.moveInto(name, packages, "pattern.zip", moved));
        EXPECT_TRUE(isTemporaryName(moved));
        EXPECT_EQ(entryNames(packages), std::vector<std::string>{moved});
        EXPECT_TRUE(entryNames(live.folder()).empty());
        ::close(packages);
        ::close(held);
    }
    // The area goes with its operation.
    std::vector<std::string> left = entryNames(repository);
    // Destroying live removed its folder. bb stays because no clean-up ran after its lock was
    // released.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"packages", "transfer.00000000000000aa.zip", "transfer.00000000000000bb",
                                              "transfer.0000000000000g00", "transfer.AA"}));
    ::close(repository);
    EXPECT_TRUE(RemoveTree(root));
}

TEST(TransferAreas, HostileEntriesOfTheirNamesAreNeitherFollowedNorEmptied)
{
    std::string root = MakeTempFolder("nimrelay_test_");
    std::string outside = root + "/outside", repository = root + "/repo";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(repository.c_str(), 0755), 0);
    WriteFile(outside + "/precious", "keep");
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;  // makes the entry at a path
        bool removed;
    };
    const Case cases[] = {
        {"a link to a folder elsewhere",
         [&](const std::string& path) { return ::symlink(outside.c_str(), path.c_str()) == 0; }, false},
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, false},
        {"a plain file", [](const std::string& path) { return WriteFile(path, "x"); }, false},
        {"an abandoned area holding a link to a file elsewhere",
         [&](const std::string& path) {
             return ::mkdir(path.c_str(), 0700) == 0 &&
                    ::symlink((outside + "/precious").c_str(), (path + "/link").c_str()) == 0;
         },
         true},
    };
    // Each case puts a different kind of entry under an area's name. The clean-up must remove only
    // a real folder, and must neither follow the link to precious nor empty outside.
    int folder = ::open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = repository + "/transfer.0123456789abcdef";
        ASSERT_TRUE(c.make(path));
        removeAbandonedAreas(folder);
        struct stat info;
        EXPECT_EQ(::lstat(path.c_str(), &info) != 0, c.removed);
        // After each case precious must still read "keep"; the unlink that follows clears a
        // non-folder entry so the next case can reuse the path.
        EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
        ::unlink(path.c_str());
    }
    ::close(folder);
    EXPECT_TRUE(RemoveTree(root));
}

TEST(TransferAreas, AFullDiskWhileFetchingLeavesTheRepositoryAsItWas)
{
    std::string root = MakeTempFolder("nimrelay_test_");
    const std::string source = root + "/source", repository = root + "/repo";
    trustOnly(root + "/trust", nullptr);
    ASSERT_GT(NIMRELAY_Startup(0), 0);
    SourceSpec spec;
    spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0 packages/small.zip\n";
    spec.files = {{"packages/small.zip", "small"}};
    writeSource(source, spec);
    // A first run fills the repository with small.zip. server.ini and the listing are saved to
    // compare with the state after the failed run.
    ASSERT_EQ(runRequest(repository, source, true), NIMRELAY_OK);
    const std::string serverIni = ReadFile(repository + "/server.ini");
    const std::vector<std::string> before = testsupport::ListDir(repository);
    spec.version = 2;
    spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 2.0.0.0 packages/large.zip\n";
    // Four MiB is four times the 1 MiB file-size limit that the child sets.
    spec.files = {{"packages/large.zip", std::string(4 << 20, 'l')}};
    writeSource(source, spec);

    // A file-size limit stands in for the full disk: the fetch into the
    // transfer area cannot be written whole.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = {1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::_exit(runRequest(repository, source, true) == NIMRELAY_E_REPOSITORY_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // server.ini, the listing and packages must match the first run exactly, so the large file
    // never reached packages.
    EXPECT_EQ(ReadFile(repository + "/server.ini"), serverIni);
    EXPECT_EQ(testsupport::ListDir(repository), before);
    EXPECT_EQ(testsupport::ListDir(repository + "/packages"), std::vector<std::string>{"small.zip"});
    EXPECT_TRUE(RemoveTree(root));
}
