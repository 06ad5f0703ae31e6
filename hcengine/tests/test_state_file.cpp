// The health state file: what a start-up takes from it and what every write
// leaves behind.
#include "hc_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

class StateFileTest : public HcTest {};

// Narrows each value to one byte, so literals can list file contents.
std::vector<uint8_t> _bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

std::vector<uint8_t> _with_count(uint32_t count, std::vector<uint8_t> rest)
{
    // Prepends the count in native byte order, as the raw bytes of the uint32_t.
    const auto* countBytes = reinterpret_cast<const uint8_t*>(&count);
    rest.insert(rest.begin(), countBytes, countBytes + sizeof count);
    return rest;
}

}  // namespace

TEST_F(StateFileTest, StartUpTakesWhatACompleteFileHolds)
{
    // A file is taken only when, after the four-byte count, it holds exactly count state bytes, or
    // those plus a four-byte mask: with count 7, eleven bytes pass and six fail, and count 2 with
    // seven bytes fails.
    struct Case {
        const char* name;
        bool present;
        std::vector<uint8_t> content;
        uint8_t state0, state1;
    } cases[] = {
        {"no file", false, {}, 0, 0},
        {"empty", true, {}, 0, 0},
        {"three bytes", true, _bytes({2, 0, 0}), 0, 0},
        {"full image", true, _with_count(2, _bytes({2, 1, 5, 0, 0, 0})), 2, 1},
        {"no mask", true, _with_count(2, _bytes({1, 2})), 1, 2},
        {"count 0", true, _with_count(0, _bytes({5, 0, 0, 0})), 0, 0},
        {"count 1", true, _with_count(1, _bytes({2})), 2, 0},
        {"count 7", true, _with_count(7, _bytes({1, 2, 2, 2, 2, 2, 2, 9, 9, 9, 9})), 1, 2},
        {"count 2, one byte", true, _with_count(2, _bytes({2})), 0, 0},
        {"count 7, six bytes", true, _with_count(7, _bytes({1, 2, 2, 2, 2, 2})), 0, 0},
        {"count far larger than the file", true, _with_count(0xFFFFFFF0u, _bytes({2, 2, 0, 0, 0, 0})), 0, 0},
        {"bytes after the mask", true, _with_count(2, _bytes({2, 1, 0, 0, 0, 0, 0})), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so the no file case really has none.
        std::remove(HC_STATE_FILE);
        if (c.present)
            WriteStateFile(c.content);
        ClearCaptured();
        // The engine reads the file in its constructor.
        HCEngine engine;
        EXPECT_EQ(engine.GetState(0), c.state0);
        EXPECT_EQ(engine.GetState(1), c.state1);
        // The mask stored in the file is never taken at start-up: the full image holds 5 yet this
        // reads 0.
        EXPECT_EQ(engine.GetServiceFailOpenState(), 0u);
        // A read is logged when a state is nonzero or for count 0; otherwise an existing file is
        // logged as ignored, and a missing one not at all.
        bool read = c.state0 || c.state1 || std::string(c.name) == "count 0";
        EXPECT_EQ(LogContains("[HealthCheck] Read health state for category[0]=0x0" + std::to_string(c.state0)), read);
        EXPECT_EQ(LogContains("[HealthCheck] Read health state for category[1]=0x0" + std::to_string(c.state1)), read);
        EXPECT_EQ(LogContains("[HealthCheck] Ignore health state file: size does not match its count"),
                  c.present && !read);
    }
}

TEST_F(StateFileTest, StateOfADirectoryIsNeitherReadNorWritten)
{
    // A directory stands at the file's path.
    ASSERT_EQ(mkdir(HC_STATE_FILE, 0700), 0);
    {
        HCEngine engine;
        EXPECT_EQ(engine.GetState(0), HC_STATE_UNKNOWN);
        // The mask changes in memory only.
        engine.UpdateServiceFailOpenState(1, true);
        EXPECT_EQ(engine.GetServiceFailOpenState(), 0x2u);
    }
    struct stat st;
    ASSERT_EQ(stat(HC_STATE_FILE, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(LogContains("Write health state"));
    // Nothing else, such as a temporary file, is left in the directory.
    EXPECT_EQ(ListDir("."), std::vector<std::string>{HC_STATE_FILE});
    rmdir(HC_STATE_FILE);
}

TEST_F(StateFileTest, FailOpenUpdatesWriteOnlyOnChange)
{
    // Count 7 with seven states and a mask; the engine keeps states 2 and 1 and writes a ten-byte
    // image with its own mask.
    WriteStateFile(_with_count(7, _bytes({2, 1, 0, 0, 0, 0, 0, 7, 7, 7, 7})));
    HCEngine engine;
    engine.UpdateServiceFailOpenState(3, true);
    EXPECT_EQ(ReadStateFile(), StateImage(2, 1, 0x8));
    EXPECT_TRUE(LogContains("[HealthCheck] Update service failopen state to 0x00000008"));
    EXPECT_TRUE(LogContains("[HealthCheck] Write health state for category[0]=0x02"));
    EXPECT_TRUE(LogContains("[HealthCheck] Write health state for category[1]=0x01"));
    EXPECT_TRUE(LogContains("[HealthCheck] Write services fail-oepn state: 0x00000008"));

    std::remove(HC_STATE_FILE);
    ClearCaptured();
    // Bit 3 is already set: no write and no log, so the removed file stays gone.
    engine.UpdateServiceFailOpenState(3, true);
    EXPECT_TRUE(ReadStateFile().empty());
    EXPECT_TRUE(CapturedLogs().empty());

    // 35 % 32 = 3 clears bit 3, a change, so the file is written again.
    engine.UpdateServiceFailOpenState(35, false);
    EXPECT_EQ(engine.GetServiceFailOpenState(), 0u);
    EXPECT_EQ(ReadStateFile(), StateImage(2, 1, 0));
    EXPECT_EQ(ListDir("."), std::vector<std::string>{HC_STATE_FILE});
}

TEST_F(StateFileTest, ConcurrentWritersAlwaysLeaveACompleteImage)
{
    HCEngine engine;
    // Writes once first so the reader finds a file from the start.
    engine.WritePersistantStates();
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (!done.load()) {
            size_t size = ReadStateFile().size();
            // Any read of other than the full ten bytes counts as torn or missing.
            if (size != 10)
                badReads.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (uint32_t bit = 0; bit < 4; ++bit) {
        writers.emplace_back([&engine, bit] {
            // Each writer sets its bit on even passes and clears it on odd ones; the last pass,
            // 199, clears, so all four bits end at 0.
            for (int i = 0; i < 200; ++i)
                engine.UpdateServiceFailOpenState(bit, i % 2 == 0);
        });
    }
    for (std::thread& w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    // A final write records the state the engine holds after every writer has finished: both
    // states 0 and mask 0.
    engine.WritePersistantStates();
    EXPECT_EQ(ReadStateFile(), StateImage(0, 0, 0));
    // No temporary file is left behind after the concurrent writes.
    EXPECT_EQ(ListDir("."), std::vector<std::string>{HC_STATE_FILE});
}
