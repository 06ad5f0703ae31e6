// Shared fixture for the engine's tests: the test binary is the loading
// process (it links the service host's event bus), every test runs in a
// directory of its own, and log lines and delivered events are captured.
#ifndef HCENGINE_TESTS_HC_TEST_SUPPORT_H
#define HCENGINE_TESTS_HC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "hcengine/hc_internal.h"
#include "hcengine/service_host/service_host.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

using testsupport::ListDir;
using testsupport::WaitUntil;

struct SeenEvent {
    uint32_t head0, head1, code;
    bool freesWithHost;
    uint32_t state;
    std::string message;
};

std::vector<std::string> CapturedLogs();
void ClearCaptured();
std::vector<SeenEvent> DeliveredEvents();
bool LogContains(const std::string& text);
int LogCount(const std::string& text);

// A latch that check routines can wait on.
class Gate {
public:
    void Open();
    void Wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// One service of the test process. The record comes first so that a routine
// can find the whole service from its argument.
struct TestService {
    hc_srv_data_t record;
    bool healthyNext;
    const char* errorNext;
    Gate* gate;
    std::atomic<int> runs;
    std::atomic<int> finished;
};
static_assert(std::is_standard_layout<TestService>::value, "record must lead TestService");

void* TestCheckRoutine(void* arg);

// Fills a service of category 0 with the test routine.
void InitTestService(TestService& service, uint32_t number, bool healthy, const char* error = nullptr,
                     bool (*shouldRun)(void) = nullptr);
// Fills a service as InitTestService does and registers it with `engine`.
void RegisterTestService(HCEngine& engine, TestService& service, uint32_t number, bool healthy,
                         const char* error = nullptr, bool (*shouldRun)(void) = nullptr);
// Registers a healthy service whose routine waits at `gate` until it opens.
void RegisterGatedService(HCEngine& engine, TestService& service, uint32_t number, Gate& gate);
// Starts the worker and requests cycles until one is in `service`'s routine.
::testing::AssertionResult StartCycleIn(HCEngine& engine, TestService& service);

class HcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void WriteStateFile(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> ReadStateFile();

private:
    std::string m_dir;
};

std::vector<uint8_t> StateImage(uint8_t state0, uint8_t state1, uint32_t mask);
// Repeats `action` (a wake-up, which is lost when nobody waits) until `done`.
// `done` is asked before each repetition, so a wake-up that did arrive is
// not followed by another.
bool RepeatUntil(const std::function<void()>& action, const std::function<bool()>& done, int timeoutMs = 10000);

#endif  // HCENGINE_TESTS_HC_TEST_SUPPORT_H
