// Library-internal helpers: logging, the engine's plain decision rules, the
// state file image and the bookkeeping that lets a stop abandon threads that
// are stuck in the host's code.
#ifndef HCENGINE_HC_INTERNAL_H
#define HCENGINE_HC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hcengine/hcengine.h"

enum { HC_LOG_CRIT = 2, HC_LOG_ERR = 3, HC_LOG_WARN = 4, HC_LOG_NOTICE = 5, HC_LOG_DEBUG = 7 };

bool HCLogEnabled(int level);
void HCLog(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define HC_LOG(level, ...) HCLog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

inline uint32_t HCServiceBit(uint32_t service)
{
    return 1u << (service % 32);
}

// A category holds one service per bit of its 32-bit mask.
enum { HC_MAX_SERVICES = 32 };
enum class HCRegistration { Accepted, Duplicate, Full };
HCRegistration HCDecideRegistration(uint32_t registered, uint32_t service);

enum class HCEvent { None, Connected, Disconnected };
struct HCJudgement {
    uint8_t state;
    HCEvent event;
};
// Next state of a category and the event it announces, given its current
// state and whether every registered service was healthy.
HCJudgement HCJudge(uint8_t state, bool healthy);
// Bits of the services whose last check was healthy; the `skipped` services
// (not checked this time) count as unhealthy and their records are not read.
uint32_t HCHealthyMask(const std::vector<hc_srv_data_t*>& srvs, uint32_t skipped = 0);
uint32_t HCApplyFailOpen(uint32_t mask, uint32_t service, bool failOpen);

#define HC_STATE_FILE "health_state"
enum { HC_STATE_IMAGE_SIZE = 4 + HC_CATEGORY_COUNT + 4 };
// A larger file is not one of ours and is not read.
enum { HC_STATE_FILE_MAX = 256 };
void HCEncodeStateImage(const uint8_t states[HC_CATEGORY_COUNT], uint32_t failOpenMask,
                        uint8_t image[HC_STATE_IMAGE_SIZE]);
// Takes the states from a whole file: a count N, N state bytes and optionally
// the 4-byte fail-open mask, nothing more or less. Stores min(N, 2) states
// and their number in `taken`; false when the size does not fit the count.
bool HCDecodeStateImage(const uint8_t* data, size_t size, uint8_t states[HC_CATEGORY_COUNT], size_t* taken);

// Waits on `cond` until `*flag` is set (once, when `flag` is null). The
// calling thread runs with cancellation disabled except here; a cancellation
// in the wait still releases `mutex`.
void HCCancellableWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* flag = nullptr);
void HCUnlockMutex(void* mutex);
// A value the threads share, read or set under the mutex that guards it.
template <class T>
T HCLockedRead(pthread_mutex_t* mutex, const T& value)
{
    pthread_mutex_lock(mutex);
    T copy = value;
    pthread_mutex_unlock(mutex);
    return copy;
}
template <class T>
void HCLockedWrite(pthread_mutex_t* mutex, T& value, T to)
{
    pthread_mutex_lock(mutex);
    value = to;
    pthread_mutex_unlock(mutex);
}

// How long FiniHCEngine waits for the worker before abandoning it.
enum { HC_FINI_WAIT_MS = 1000 };

// Shared by the engine and one worker thread, which may outlive a stop and
// even the engine when the host's code holds it.
struct HCWorkerLife {
    HCWorkerLife(HCEngine* owner);
    ~HCWorkerLife();

    // On the worker, around each call of the host's code.
    void EnterHostCall(const char* name);
    void LeaveHostCall();
    // On the worker: sets the engine's busy flag unless the worker was abandoned.
    void SetDoing(bool doing);
    void RequestStop();
    bool StopRequested();
    // The worker's last step.
    void Finished();
    // True once the worker ended, waiting at most `ms`.
    bool WaitFinished(int ms);
    // Marks the worker abandoned unless it already ended (false then); tells
    // where it is stuck.
    bool Abandon(const char** where);
    // Before the engine goes: the worker must never touch it again. Waits at
    // most `ms` for it to end or to be inside the host's code.
    void ReleaseEngine(int ms);
    bool IsFinished();

    HCEngine* const engine;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool stopping;
    bool finished;
    bool abandoned;
    bool engineGone;
    const char* hostCall;  // the host function the worker is in, or null
};

HCWorkerLife* HCCurrentWorker();
void HCSetCurrentWorker(HCWorkerLife* worker);

// Calls the host's code. On the worker, a stop that finds it there abandons
// the worker instead of waiting for ever.
template <class F>
auto HCHostCall(const char* name, F&& call) -> decltype(call())
{
    HCWorkerLife* worker = HCCurrentWorker();
    if (worker == nullptr)
        return call();
    struct Leave {
        HCWorkerLife* worker;
        ~Leave() { worker->LeaveHostCall(); }
    } leave{worker};
    worker->EnterHostCall(name);
    return call();
}

// Which services of a category have a check routine or a should_run gate
// still running. Shared with the check threads, which may outlive a check.
struct HCServiceSlots {
    HCServiceSlots();
    ~HCServiceSlots();

    // False (and nothing changes) when the service's routine still runs.
    bool StartRoutine(uint32_t bit);
    // The routine returned or ended its thread.
    void RoutineEnded(uint32_t bit, uint32_t service, uint32_t category);
    // The check stopped waiting for these routines.
    void Abandon(uint32_t bits, uint32_t category, const std::vector<hc_srv_data_t*>& srvs);
    uint32_t AbandonedCount();
    bool StartGate(uint32_t bit);
    void GateEnded(uint32_t bit);

    pthread_mutex_t mutex;
    uint32_t running;    // routines started and not yet ended
    uint32_t abandoned;  // of those, the ones no check waits for
    uint32_t gates;      // should_run calls of a worker in progress
};

// How a category's judgement goes out on the host's event bus: the code of
// the event record, that code's name in the log, the host function that
// frees the payload, and the text of the connected event. A disconnected
// event carries the failing services' texts instead.
struct HCEventKind {
    uint32_t code;
    const char* codeName;
    void (*freePayload)(void*);
    const char* connectedText;
};
extern const HCEventKind HC_COMMON_EVENT;

// The steps every category shares, on the members of HCCategoryBase.
// True when services are registered and none of their should_run gates vetoes.
bool HCServicesAllowRun(const std::vector<hc_srv_data_t*>& srvs, uint32_t registered, HCServiceSlots& slots,
                        uint32_t category);
// Appends the error texts of the unhealthy services not `skipped`, joined by
// "|", and frees them.
void HCCollectErrorTexts(const std::vector<hc_srv_data_t*>& srvs, uint32_t skipped, std::string& text);
// Hands `payload` to the host in an event of `kind`; 0 once the host took it.
// The payload then belongs to the event; otherwise it is freed.
int HCSendEvent(const HCEventKind& kind, tavo_hc_cat_common_event* payload);
// Send the category's connected or disconnected event, and log once sent.
void HCAnnounceConnected(const HCEventKind& kind, uint32_t category);
void HCAnnounceDisconnected(const HCEventKind& kind, uint32_t category, const std::string& text);

// A category that runs and announces its judgement as the common one does,
// with events of its own kind: the base of the categories in the table.
class HCEventCategory : public HCCategoryBase {
public:
    explicit HCEventCategory(const HCEventKind& kind) : m_kind(kind) {}
    bool ShouldRunHC() const override;
    void GenHCEventConnected() override;
    void GenHCEventDisconnected() override;

private:
    const HCEventKind& m_kind;
};

// A category the engine makes beside the common one, which it holds itself.
struct HCCategoryRow {
    uint32_t id;
    HCCategoryBase* (*make)();
};
template <class T>
HCCategoryBase* HCMakeCategory()
{
    return new T();
}
// The table of those categories (hc_categories.cpp).
const std::vector<HCCategoryRow>& HCCategoryTable();
// Makes the category of each row and enters it in `categories` under its id;
// a row whose id is taken or not below HC_CATEGORY_COUNT is refused aloud.
void HCMakeCategories(const std::vector<HCCategoryRow>& rows, std::map<uint32_t, HCCategoryBase*>& categories);
// Deletes the categories HCMakeCategories made, all but `held`, and empties
// the map.
void HCDeleteMadeCategories(std::map<uint32_t, HCCategoryBase*>& categories, const HCCategoryBase* held);

#endif  // HCENGINE_HC_INTERNAL_H
