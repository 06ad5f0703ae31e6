/*
 * Shared support for the engine's tests. A global environment moves the process into a fresh
 * temporary directory, routes glib messages and delivered bus events into capture vectors, and
 * builds the process-wide engine before any test runs; HcTest then gives each test its own
 * subdirectory and resets the bus's fault injection and the captures. Test services run
 * TestCheckRoutine, which finds its TestService from the routine argument, can be held at a Gate,
 * and reports the health and error chosen beforehand. RepeatUntil and StartCycleIn keep signalling
 * until a routine shows it ran instead of trusting a single signal.
 */
#include "hc_test_support.h"

#include "testsupport/temp_dir.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Guards both capture vectors, which the logging threads and the bus's delivery thread append to.
std::mutex _capture_mutex;
std::vector<std::string> _logs;
std::vector<SeenEvent> _events;
std::string _process_dir;
// Numbers the per-test subdirectories t1, t2 and so on under _process_dir.
int _dir_serial = 0;

// Only G_LOG_LEVEL_MESSAGE is routed here; HCLog logs every enabled level at that glib level, so
// each engine log line lands in _logs.
void _capture_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    std::lock_guard<std::mutex> lock(_capture_mutex);
    _logs.emplace_back(message);
}

// Values are copied because the event may be freed once the handler returns; a null message is
// stored as "(null)", and the free_data comparison lets tests check the payload freer.
void _capture_event(const tavo_event_t& event)
{
    auto* payload = static_cast<const tavo_hc_cat_common_event*>(event.data);
    SeenEvent seen{event.head0,    event.head1,
                   event.code,     event.free_data == tavo_event_free_hc_cat_common,
                   payload->state, payload->message ? payload->message : "(null)"};
    std::lock_guard<std::mutex> lock(_capture_mutex);
    _events.push_back(seen);
}

class ProcessEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The engine is built after this chdir, so it starts in an empty directory with no saved
        // state file.
        _process_dir = testsupport::MakeTempFolder("hcengine-test.");
        ASSERT_EQ(chdir(_process_dir.c_str()), 0);
        g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MESSAGE), _capture_log, nullptr);
        HostSetLogMask(0xFFFFFFFFu);
        TavoBusStart(_capture_event);
        // The process-wide engine starts here, without a saved state.
        Singleton<HCEngine>::GetInstance();
    }
    // The bus is stopped first, and the process leaves the folder before removing it.
    void TearDown() override
    {
        TavoBusStop();
        if (chdir("/") == 0) {
            EXPECT_TRUE(testsupport::RemoveTree(_process_dir)) << "could not remove " << _process_dir;
        }
    }
};

const auto* _environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

}  // namespace

std::vector<std::string> CapturedLogs()
{
    std::lock_guard<std::mutex> lock(_capture_mutex);
    return _logs;
}

// Drains first so events still queued are included; a drain that takes over 10 s fails the test.
std::vector<SeenEvent> DeliveredEvents()
{
    EXPECT_TRUE(TavoBusDrain(10000));
    std::lock_guard<std::mutex> lock(_capture_mutex);
    return _events;
}

// Counts matching lines, not occurrences within a line.
int LogCount(const std::string& text)
{
    int count = 0;
    for (const std::string& line : CapturedLogs())
        count += line.find(text) != std::string::npos;
    return count;
}

bool LogContains(const std::string& text)
{
    return LogCount(text) > 0;
}

void Gate::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
}

void Gate::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_open; });
}

// runs grows before the gate and finished after it, so runs greater than finished means a routine
// is held. A previous errorString is freed only when a new one replaces it.
void* TestCheckRoutine(void* arg)
{
    auto* service = reinterpret_cast<TestService*>(HostRecordOf(arg));
    service->runs.fetch_add(1);
    if (service->gate != nullptr)
        service->gate->Wait();
    service->record.healthy = service->healthyNext;
    if (service->errorNext != nullptr) {
        free(service->record.errorString);
        service->record.errorString = strdup(service->errorNext);
    }
    service->finished.fetch_add(1);
    return nullptr;
}

// Counters and gate are reset here, so a gate must be set after this call.
void InitTestService(TestService& service, uint32_t number, bool healthy, const char* error, bool (*shouldRun)(void))
{
    HCEngine::InitHCSrvData(HC_CATEGORY_COMMON, number, &service.record, TestCheckRoutine, shouldRun);
    service.healthyNext = healthy;
    service.errorNext = error;
    service.gate = nullptr;
    service.runs = 0;
    service.finished = 0;
}

void RegisterTestService(HCEngine& engine, TestService& service, uint32_t number, bool healthy, const char* error,
                         bool (*shouldRun)(void))
{
    InitTestService(service, number, healthy, error, shouldRun);
    engine.RegisterSrv(&service.record);
}

void RegisterGatedService(HCEngine& engine, TestService& service, uint32_t number, Gate& gate)
{
    RegisterTestService(engine, service, number, true);
    service.gate = &gate;
}

::testing::AssertionResult StartCycleIn(HCEngine& engine, TestService& service)
{
    int rc = engine.InitHCEngine();
    if (rc != 0)
        return ::testing::AssertionFailure() << "InitHCEngine returned " << rc;
    // Signals until the given service's routine has started at least once, not until the cycle
    // ends.
    if (!RepeatUntil([&] { engine.SignalDoHCThread(); }, [&] { return service.runs.load() > 0; }))
        return ::testing::AssertionFailure() << "no cycle reached the routine of service " << service.record.service;
    return ::testing::AssertionSuccess();
}

void HcTest::SetUp()
{
    m_dir = _process_dir + "/t" + std::to_string(++_dir_serial);
    ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    // Drains before clearing so events from the previous test cannot land in this test's captures.
    ASSERT_TRUE(TavoBusDrain(10000));
    TavoBusSetSendError(0);
    TavoBusFailAllocs(0);
    TavoBusSetSendHook(nullptr);
    HostSetLogMask(0xFFFFFFFFu);
    ClearCaptured();
}

void ClearCaptured()
{
    std::lock_guard<std::mutex> lock(_capture_mutex);
    _logs.clear();
    _events.clear();
}

void HcTest::TearDown()
{
    EXPECT_EQ(chdir(_process_dir.c_str()), 0);
}

void HcTest::WriteStateFile(const std::vector<uint8_t>& bytes)
{
    // Truncates and writes the bytes as given, so tests can plant short or malformed files.
    std::ofstream out(HC_STATE_FILE, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> HcTest::ReadStateFile()
{
    std::ifstream in(HC_STATE_FILE, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the 10-byte layout HCEncodeStateImage writes for two categories: count, two state bytes,
// mask at offset 6, all native byte order. StateImage(1, 2, 0) gives 02 00 00 00 01 02 00 00 00 00
// on a little-endian host.
std::vector<uint8_t> StateImage(uint8_t state0, uint8_t state1, uint32_t mask)
{
    const uint32_t count = 2;
    std::vector<uint8_t> image(10);
    memcpy(image.data(), &count, 4);
    image[4] = state0;
    image[5] = state1;
    memcpy(image.data() + 6, &mask, 4);
    return image;
}

bool RepeatUntil(const std::function<void()>& action, const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // `done` is checked before each action, so nothing is done when it already holds; false once
    // the deadline has passed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        action();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
