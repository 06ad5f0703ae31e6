// The engine against a hostile working directory and a host whose code
// blocks or misbehaves: planted state files, blocked callbacks, routines
// that end their own thread or never return, restarts and concurrent writers.
#include "hc_test_support.h"

#include "testsupport/temp_dir.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// FiniHCEngine's documented bound, with room for a loaded machine.
const auto kFiniBound = std::chrono::milliseconds(HC_FINI_WAIT_MS + 1500);
// Anything that must not wait at all (reading the state file).
const auto kNoWait = std::chrono::milliseconds(1000);

// The file is read whole as raw bytes; a path that cannot be opened gives an empty vector.
std::vector<uint8_t> _file_bytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// On Linux each entry under /proc/self/task is one thread of this process, so the size of the
// listing is the thread count.
int _thread_count()
{
    return static_cast<int>(ListDir("/proc/self/task").size());
}

// Opens a gate however the test ends, and waits for what it held to finish,
// so that no thread is left waiting on a gate that is gone.
struct ReleaseOnExit {
    Gate& gate;
    std::function<bool()> released;
    // The destructor also runs when an ASSERT leaves the test early, so the gate always opens and
    // the held thread is awaited before the gate goes out of scope.
    ~ReleaseOnExit()
    {
        gate.Open();
        EXPECT_TRUE(WaitUntil(released));
    }
};

class HostileTest : public HcTest {
protected:
    void SetUp() override
    {
        HcTest::SetUp();
        // The victims folder lies outside the test's directory and holds the targets that planted
        // links point at, so a write through a link shows up as a change there.
        m_victims = testsupport::MakeTempFolder("hcengine-victims.");
    }
    void TearDown() override
    {
        EXPECT_TRUE(testsupport::RemoveTree(m_victims));
        HcTest::TearDown();
    }
    std::string m_victims;
};

enum class Planted {
    Nothing,
    Image,
    SymlinkToImage,
    DanglingSymlink,
    HardLinkToImage,
    Fifo,
    Directory,
    Urandom,
    NineBytes,
    ElevenBytes
};

// A state file is read only when it is a regular file of 10 bytes, the size of the image here; the
// 9- and 11-byte cases are ignored. Anything else is logged as ignored, and the next write
// replaces the name with a regular file instead of writing through it.
TEST_F(HostileTest, StateFileIsReadOnlyFromARegularFileOfItsDeclaredSize)
{
    struct Case {
        const char* name;
        Planted planted;
        uint8_t state0;
        bool ignoredLog;
        bool replacedByWrite;  // a regular 10-byte file afterwards
    } cases[] = {
        {"no file", Planted::Nothing, 0, false, true},
        {"regular image", Planted::Image, 2, false, true},
        {"symlink to an image", Planted::SymlinkToImage, 0, true, true},
        {"dangling symlink", Planted::DanglingSymlink, 0, true, true},
        // A hard link is a regular file here; it is read, and replaced, not
        // written into, so the other name keeps its bytes.
        {"hard link to an image", Planted::HardLinkToImage, 2, false, true},
        {"FIFO", Planted::Fifo, 0, true, true},
        {"directory", Planted::Directory, 0, true, false},
        {"symlink to /dev/urandom", Planted::Urandom, 0, true, true},
        {"9 bytes", Planted::NineBytes, 0, true, true},
        {"11 bytes", Planted::ElevenBytes, 0, true, true},
    };
    const std::string victim = m_victims + "/victim";
    const std::string notThere = m_victims + "/created-through-a-link";
    const std::vector<uint8_t> image = StateImage(2, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This removes whatever the previous case left under names starting with health_state,
        // including a planted directory.
        ASSERT_EQ(system("rm -rf health_state*"), 0);
        std::remove(notThere.c_str());
        {
            std::ofstream out(victim, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
        switch (c.planted) {
        case Planted::Nothing: break;
        case Planted::Image: WriteStateFile(image); break;
        case Planted::SymlinkToImage: ASSERT_EQ(symlink(victim.c_str(), HC_STATE_FILE), 0); break;
        case Planted::DanglingSymlink: ASSERT_EQ(symlink(notThere.c_str(), HC_STATE_FILE), 0); break;
        case Planted::HardLinkToImage: ASSERT_EQ(link(victim.c_str(), HC_STATE_FILE), 0); break;
        case Planted::Fifo: ASSERT_EQ(mkfifo(HC_STATE_FILE, 0600), 0); break;
        case Planted::Directory: ASSERT_EQ(mkdir(HC_STATE_FILE, 0700), 0); break;
        case Planted::Urandom: ASSERT_EQ(symlink("/dev/urandom", HC_STATE_FILE), 0); break;
        case Planted::NineBytes: WriteStateFile(std::vector<uint8_t>(image.begin(), image.end() - 1)); break;
        case Planted::ElevenBytes: {
            std::vector<uint8_t> longer = image;
            longer.push_back(0);
            WriteStateFile(longer);
            break;
        }
        }
        ClearCaptured();
        auto start = Clock::now();
        HCEngine engine;
        // A FIFO with no writer would block a plain open for reading, and /dev/urandom never ends,
        // so the bound checks that construction still returns promptly.
        EXPECT_LT(Clock::now() - start, kNoWait);
        EXPECT_EQ(engine.GetState(0), c.state0);
        EXPECT_EQ(LogContains("[qx_am/4] | [HealthCheck] Ignore health state file: "), c.ignoredLog);

        // Setting bit 4 forces a write. The mask then becomes 0x10, which is 1 << 4, as the
        // expected image shows.
        engine.UpdateServiceFailOpenState(4, true);
        EXPECT_EQ(_file_bytes(victim.c_str()), image) << "the victim was written";
        EXPECT_NE(access(notThere.c_str(), F_OK), 0) << "a file was created through a link";
        struct stat st;
        ASSERT_EQ(lstat(HC_STATE_FILE, &st), 0);
        if (c.replacedByWrite) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The second byte is 1 only when state0 came from a planted image, which carried 1 for
            // category 1; otherwise nothing was read and the byte is 0.
            EXPECT_EQ(ReadStateFile(), StateImage(c.state0, c.state0 ? 1 : 0, 0x10));
        } else {
            // A directory at the name is neither read nor replaced, so only its kind is checked.
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        // Only the state file, or the planted directory, remains, so no temporary file from the
        // write is left behind.
        EXPECT_EQ(ListDir(".").size(), 1u) << "a temporary file was left";
    }
}

TEST_F(HostileTest, StateFileEndsWithTheNewestStateAfterEveryChange)
{
    // Each round, four threads flip bits concurrently, then one change is made alone. Both times
    // the file must equal the engine's current mask, so the write that lands last must carry the
    // newest mask.
    HCEngine engine;
    for (int round = 0; round < 25; ++round) {
        std::vector<std::thread> writers;
        for (uint32_t bit = 0; bit < 4; ++bit) {
            writers.emplace_back([&engine, bit, round] {
                for (int i = 0; i < 3; ++i)
                    engine.UpdateServiceFailOpenState(bit + 4 * static_cast<uint32_t>(i), (round + i + bit) % 2 == 0);
            });
        }
        for (std::thread& w : writers)
            w.join();
        ASSERT_EQ(ReadStateFile(), StateImage(0, 0, engine.GetServiceFailOpenState())) << "round " << round;
        // One change on its own is on disk when the call returns.
        engine.UpdateServiceFailOpenState(31, round % 2 == 0);
        ASSERT_EQ(ReadStateFile(), StateImage(0, 0, engine.GetServiceFailOpenState())) << "round " << round;
    }
    EXPECT_EQ(ListDir(".").size(), 1u);
}

// A signal sent straight after the start must be served even if the worker has not reached its
// wait yet; 100 rounds give a race many chances to show.
TEST_F(HostileTest, RequestStraightAfterInitIsHonoured)
{
    HCEngine engine;
    TestService s;
    RegisterTestService(engine, s, 1, true);
    for (int round = 1; round <= 100; ++round) {
        ASSERT_EQ(engine.InitHCEngine(), 0);
        engine.SignalDoHCThread();
        // Waiting for finished to equal the round shows that each round's one request ran the
        // routine once, and the final total of 100 confirms it.
        ASSERT_TRUE(WaitUntil([&] { return s.finished.load() == round; }, 5000)) << "round " << round;
        ASSERT_TRUE(WaitUntil([&] { return !engine.IsDoHCThreadDoing(); }));
        engine.FiniHCEngine();
    }
    EXPECT_EQ(s.runs.load(), 100);
}

// A should_run that answers the host's own thread but holds the worker.
std::atomic<int> _gate_calls{0};
// _gate_held counts the callers blocked at the gate right now; ReleaseOnExit waits for it to reach
// zero.
std::atomic<int> _gate_held{0};
Gate* _should_run_gate = nullptr;
std::thread::id _host_thread;

// On the host's own thread it answers true at once, so the registration and request paths there
// are not blocked. On any other thread it counts the call and blocks at the gate.
bool _blocking_should_run()
{
    if (std::this_thread::get_id() == _host_thread)
        return true;
    _gate_calls.fetch_add(1);
    _gate_held.fetch_add(1);
    _should_run_gate->Wait();
    _gate_held.fetch_sub(1);
    return true;
}

TEST_F(HostileTest, FiniReturnsInTimeWhileShouldRunHoldsTheWorker)
{
    Gate gate;
    _should_run_gate = &gate;
    _host_thread = std::this_thread::get_id();
    _gate_calls = 0;
    HCEngine engine;
    TestService s;
    RegisterTestService(engine, s, 6, true, nullptr, _blocking_should_run);
    ReleaseOnExit release{gate, [] { return _gate_held.load() == 0; }};
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(engine.InitHCEngine(), 0);
        engine.SignalDoHCThread();
        // Round 1 waits until the worker is held in should_run. Each later worker logs that
        // should_run is still running instead of calling it again, which _gate_calls == 1 confirms
        // afterwards.
        if (round == 1)
            ASSERT_TRUE(WaitUntil([] { return _gate_held.load() == 1; }));
        else
            ASSERT_TRUE(WaitUntil(
                [&] { return LogCount("should_run of service 6 on category 0 is still running") == round - 1; }));
        auto start = Clock::now();
        // The stop must return within the bound although the worker is blocked in host code; the
        // first stop abandons it.
        engine.FiniHCEngine();
        EXPECT_LT(Clock::now() - start, kFiniBound);
    }
    // Only the first stop abandons a worker inside should_run, because later workers never enter
    // it.
    EXPECT_EQ(LogCount("[qx_am/3] | DOHCThread did not stop within 1000 ms, abandoned in should_run"), 1);
    EXPECT_EQ(_gate_calls.load(), 1) << "restarts piled up workers in the gate";
    // The routine never ran, because should_run did not return while the gate was closed.
    EXPECT_EQ(s.runs.load(), 0);

    gate.Open();
    // The old worker's should_run returns once the gate opens; only then does a new start serve a
    // request, repeated because an early wake-up can be lost.
    ASSERT_TRUE(WaitUntil([] { return _gate_held.load() == 0; }));
    ASSERT_EQ(engine.InitHCEngine(), 0);
    ASSERT_TRUE(RepeatUntil([&] { engine.SignalDoHCThread(); }, [&] { return s.finished.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !engine.IsDoHCThreadDoing(); }));
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
    engine.FiniHCEngine();
}

TEST_F(HostileTest, FiniReturnsInTimeWhileTheEventBusHoldsTheWorker)
{
    Gate gate;
    std::atomic<int> sends{0};
    std::atomic<int> sending{0};
    // The hook runs inside the bus send on the worker thread and holds it at the gate, counting
    // sends and blocked senders.
    TavoBusSetSendHook([&] {
        sends.fetch_add(1);
        sending.fetch_add(1);
        gate.Wait();
        sending.fetch_sub(1);
    });
    ReleaseOnExit release{gate, [&] { return sending.load() == 0; }};
    {
        HCEngine engine;
        TestService s;
        RegisterTestService(engine, s, 2, false, "blocked bus");
        ASSERT_EQ(engine.InitHCEngine(), 0);
        // The request is repeated until the send is entered, so the worker is known to be held
        // inside the bus.
        ASSERT_TRUE(RepeatUntil([&] { engine.SignalDoHCThread(); }, [&] { return sends.load() == 1; }));
        auto start = Clock::now();
        engine.FiniHCEngine();
        EXPECT_LT(Clock::now() - start, kFiniBound);
        EXPECT_TRUE(
            LogContains("[qx_am/3] | DOHCThread did not stop within 1000 ms, abandoned in send_tavo_event_async"));

        // A new worker finds the category still busy and sends nothing more.
        ASSERT_EQ(engine.InitHCEngine(), 0);
        // The new worker finds the category still busy with the old worker's cycle and gives up,
        // which is why the send count stays at 1.
        ASSERT_TRUE(RepeatUntil([&] { engine.SignalDoHCThread(); },
                                [&] { return LogContains("DoHealthCheck is doing, give up"); }));
        start = Clock::now();
        engine.FiniHCEngine();
        EXPECT_LT(Clock::now() - start, kFiniBound);
        EXPECT_EQ(sends.load(), 1);

        // Let go, the old worker finishes its cycle and ends.
        gate.Open();
        // Once released, the old worker finishes its cycle: it sets the state and writes the file,
        // which are both awaited because that happens on its thread.
        ASSERT_TRUE(WaitUntil([&] { return engine.GetState(HC_CATEGORY_COMMON) == HC_STATE_DISCONNECTED; }));
        ASSERT_TRUE(WaitUntil([&] { return ReadStateFile() == StateImage(HC_STATE_DISCONNECTED, 0, 0); }));
        free(s.record.errorString);
    }
    // The only event is the one held in the bus, delivered after the release with the failing
    // service's text.
    std::vector<SeenEvent> events = DeliveredEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "blocked bus");
    EXPECT_EQ(TavoBusGetStats().live, 0);
}

// The routine marks the record healthy and then ends its own thread with pthread_exit, so it never
// returns; the test expects the check to be judged failed anyway.
void* _exit_own_thread(void* arg)
{
    HostRecordOf(arg)->healthy = true;
    pthread_exit(nullptr);
}

TEST_F(HostileTest, RoutineThatEndsItsThreadIsAFailedCheck)
{
    HCEngine engine;
    TestService quitter, steady;
    InitTestService(quitter, 1, true);
    quitter.record.thread_start = _exit_own_thread;
    InitTestService(steady, 2, true);
    engine.RegisterSrv(&quitter.record);
    engine.RegisterSrv(&steady.record);
    ASSERT_EQ(engine.InitHCEngine(), 0);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        // The wait is on steady, checked in the same cycle, because the quitting routine never
        // counts a finished run.
        ASSERT_TRUE(HostDriveCycle(
            engine, [&] { return steady.finished.load() == cycle; }, 10000));
        EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_DISCONNECTED);
        EXPECT_EQ(LogCount("[HealthCheck] Check routine of service 1 on category 0 ended its thread"), cycle);
    }
    // A routine that ended its own thread is not counted as abandoned.
    EXPECT_EQ(engine.GetAbandonedRoutines(), 0u);
    engine.FiniHCEngine();
}

TEST_F(HostileTest, RestartsKeepAtMostOneHungRoutinePerService)
{
    const std::string kStillRunning = "[HealthCheck] Check routine of service 9 on category 0 is still running";
    Gate gate;
    HCEngine engine;
    TestService hung;
    RegisterGatedService(engine, hung, 9, gate);
    // released waits until every started run of the hung routine has finished, so the gate can go
    // out of scope.
    ReleaseOnExit release{gate, [&] { return hung.finished.load() == hung.runs.load(); }};
    // The thread count taken here lets the test check that 20 restarts leave at most one extra
    // thread, the hung routine's.
    int threadsBefore = _thread_count();
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(engine.InitHCEngine(), 0);
        if (round == 1) {
            // Round 1 starts the routine, which then hangs at the gate for the rest of the loop.
            ASSERT_TRUE(RepeatUntil([&] { engine.SignalDoHCThread(); }, [&] { return hung.runs.load() == 1; }));
        } else {
            // A request racing with the end of a cycle may bring a second
            // one; each finds the routine still running.
            int before = LogCount(kStillRunning);
            ASSERT_TRUE(HostDriveCycle(
                engine, [&] { return LogCount(kStillRunning) > before; }, 10000));
            EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_DISCONNECTED);
        }
        engine.FiniHCEngine();
        // After each stop exactly one routine is abandoned, because no restart starts the hung
        // service again.
        EXPECT_EQ(engine.GetAbandonedRoutines(), 1u);
    }
    EXPECT_EQ(hung.runs.load(), 1);
    // Rounds 2 to 20 each log at least once, giving 19; a racing second cycle may add more.
    EXPECT_GE(LogCount(kStillRunning), 19);
    // The abandonment is logged once, at the first stop.
    EXPECT_EQ(LogCount("[qx_am/4] | [HealthCheck] Abandon check routine of service 9 on category 0, 1 abandoned"), 1);
    EXPECT_LE(_thread_count(), threadsBefore + 1);

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return engine.GetAbandonedRoutines() == 0; }));
    EXPECT_TRUE(WaitUntil([] {
        return LogContains("[HealthCheck] Abandoned check routine of service 9 on category 0 returned, 0 left");
    }));
    // With no gate, the next run returns at once, so the direct check judges CONNECTED.
    hung.gate = nullptr;
    engine.DoHealthCheck();
    EXPECT_EQ(hung.runs.load(), 2);
    EXPECT_EQ(engine.GetState(HC_CATEGORY_COMMON), HC_STATE_CONNECTED);
}

// 34 services, numbered 0 to 33, go to category 0, which holds 32, so services 32 and 33 are
// refused with one log line each.
TEST_F(HostileTest, RecordsPastTheCategoryLimitAreRefusedAloud)
{
    HCEngine engine;
    std::vector<TestService> services(34);
    for (uint32_t i = 0; i < services.size(); ++i) {
        RegisterTestService(engine, services[i], i, true);
    }
    EXPECT_TRUE(LogContains("[qx_am/4] | [HealthCheck] Category 0 already has 32 services, service 32 refused"));
    EXPECT_TRUE(LogContains("[qx_am/4] | [HealthCheck] Category 0 already has 32 services, service 33 refused"));
    EXPECT_EQ(LogCount("already has 32 services"), 2);
    engine.DoHealthCheck();
    // Service 31, the last one accepted, runs; the refused services never do.
    EXPECT_EQ(services[31].runs.load(), 1);
    EXPECT_EQ(services[32].runs.load() + services[33].runs.load(), 0);
}

}  // namespace
