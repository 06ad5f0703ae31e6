// Health-check engine loaded by an agent service process.
//
// The process fills and registers one hc_srv_data_t per service, calls
// InitHCEngine once, DoHealthCheck whenever it wants a check, and
// FiniHCEngine at shutdown. It must also define the symbols declared under
// "Supplied by the loading process" below; the library only references them.
//
// FiniHCEngine returns within about a second whatever the host's code does:
// a worker held in should_run or in the tavo_event_* functions is abandoned
// (and logged), as are check routines that have not returned. A request
// made while the worker is not yet waiting is kept until it runs.
#ifndef HCENGINE_HCENGINE_H
#define HCENGINE_HCENGINE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#else
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>
#endif

#define HC_EXPORT __attribute__((visibility("default")))

enum {
    HC_STATE_UNKNOWN = 0,
    HC_STATE_CONNECTED = 1,
    HC_STATE_DISCONNECTED = 2,
};

enum { HC_CATEGORY_COMMON = 0, HC_CATEGORY_COUNT = 2 };

#ifdef __cplusplus
extern "C" {
#endif

// Owned by the loading process and kept alive as long as the engine. The check
// routine receives &record->service and writes healthy (and optionally a
// malloc'ed errorString) before it returns.
typedef struct hc_srv_data {
    void* (*thread_start)(void*);
    uint32_t service;
    uint32_t type;
    bool healthy;
    char* errorString;
    bool (*should_run)(void);
} hc_srv_data_t;

// Payload of the health event; belongs to the event once attached to it.
typedef struct tavo_hc_cat_common_event {
    uint32_t state;
    char* message;
} tavo_hc_cat_common_event;

// Leading part of the host's event record, the part the engine fills. The
// host may append fields of its own after it.
typedef struct tavo_event {
    uint32_t head0;
    uint32_t head1;
    uint32_t code;
    uint32_t reserved;
    void (*free_data)(void*);
    void* data;
} tavo_event_t;

#define HC_EVENT_HEAD0 0x00040000u
#define HC_EVENT_HEAD1 0x00002000u
#define TAVO_EVENT_MGMT_HC_CAT_COMMON 0x0004000Bu

// Supplied by the loading process.
extern uint32_t tavo_log_mask;
tavo_event_t* tavo_event_alloc(int flags);
int send_tavo_event_async(tavo_event_t* event);
void tavo_event_release(tavo_event_t* event);
void tavo_event_free_hc_cat_common(void* payload);

HC_EXPORT int InitHCEngine(void);
HC_EXPORT void FiniHCEngine(void);
HC_EXPORT void DoHealthCheck(void);

#ifdef __cplusplus
}

static_assert(offsetof(hc_srv_data_t, thread_start) == 0, "record layout");
static_assert(offsetof(hc_srv_data_t, service) == 8, "record layout");
static_assert(offsetof(hc_srv_data_t, type) == 12, "record layout");
static_assert(offsetof(hc_srv_data_t, healthy) == 16, "record layout");
static_assert(offsetof(hc_srv_data_t, errorString) == 24, "record layout");
static_assert(offsetof(hc_srv_data_t, should_run) == 32, "record layout");
static_assert(sizeof(hc_srv_data_t) == 40, "record layout");
static_assert(sizeof(tavo_hc_cat_common_event) == 16, "payload layout");
static_assert(offsetof(tavo_hc_cat_common_event, message) == 8, "payload layout");
static_assert(offsetof(tavo_event_t, code) == 8, "event layout");
static_assert(offsetof(tavo_event_t, free_data) == 16, "event layout");
static_assert(offsetof(tavo_event_t, data) == 24, "event layout");

// The classes below are compiled into the loading process, which holds the
// engine's static and may hold monitors by value: their sizes, member offsets
// and virtual-function tables are part of the library's interface, pinned by
// tests/test_layout.cpp and tests/check_exports.sh. These change that layout:
// adding, removing, reordering or retyping a data member of an exported class
// (HC_CATEGORY_COUNT sizes m_states), adding, removing or reordering a virtual
// function, and a new base class. These do not: non-virtual member functions,
// static members, friends, and everything in the library's private header,
// including the categories it makes itself. New state goes behind a pointer
// the classes already hold to a private structure: HCServiceSlots (m_slots)
// per category, HCWorkerLife (m_worker) per worker, or into a category class
// of the library's own. HCEngine and HCMonitorThread hold no such pointer of
// their own, so state of theirs needs a new, deliberate layout.
struct HCServiceSlots;
struct HCWorkerLife;

// Services of one category, checked together and judged as one.
class HC_EXPORT HCCategoryBase {
public:
    HCCategoryBase();
    virtual ~HCCategoryBase();
    virtual bool ShouldRunHC() const = 0;
    virtual void JudgeHealthState();
    virtual void GenHCEventConnected() {}
    virtual void GenHCEventDisconnected() {}

    bool RegisterSrv(hc_srv_data_t* record);
    void DumpSrv(const hc_srv_data_t* record) const;
    void DoHealthCheck();

    uint8_t GetState() const { return m_state.load(std::memory_order_acquire); }
    void SetState(uint8_t state) { m_state.store(state, std::memory_order_release); }
    uint32_t GetCategory() const { return m_category; }
    void SetCategory(uint32_t category) { m_category = category; }
    // Check routines still running that no check waits for any more.
    uint32_t GetAbandonedRoutines() const;

    HCCategoryBase(const HCCategoryBase&) = delete;
    HCCategoryBase& operator=(const HCCategoryBase&) = delete;

protected:
    pthread_mutex_t m_mutex;
    // Written by whichever thread holds m_mutex, read by the engine after a
    // check that may have given up, hence atomic.
    std::atomic<uint8_t> m_state;
    uint32_t m_category;
    uint32_t m_registeredSrvs;
    std::vector<hc_srv_data_t*> m_srvs;
    // Services left out of the running check because their routine from an
    // earlier one still runs; guarded by m_mutex.
    uint32_t m_skippedSrvs;
    std::shared_ptr<HCServiceSlots> m_slots;

    friend struct HCExportedLayout;
};

class HC_EXPORT HCCategoryCommon : public HCCategoryBase {
public:
    bool ShouldRunHC() const override;
    void GenHCEventConnected() override;
    void GenHCEventDisconnected() override;

    void BuildErrorMessage(std::string& text);
    int SendHealthCheckEvent(tavo_hc_cat_common_event* payload);
};

class HC_EXPORT HCEngine {
public:
    // Reads the saved states from "health_state" in the working directory.
    HCEngine();
    virtual ~HCEngine();

    static int MaxRetryCount;

    static void InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t* record, void* (*thread_start)(void*),
                              bool (*should_run)(void));
    void RegisterSrv(hc_srv_data_t* record);

    int InitHCEngine();
    void FiniHCEngine();
    void SignalDoHCThread();
    void DoHealthCheck();
    void SetDoHCThreadDoing(bool doing);
    bool IsDoHCThreadDoing();
    void WaitDoHCThread();
    // Runs the worker; `life` is the worker's HCWorkerLife.
    static void* DoHealthThreadFunc(void* life);

    void ReadPersistantStates();
    void WritePersistantStates();
    void UpdateServiceFailOpenState(uint32_t service, bool failOpen);

    uint8_t GetState(uint32_t category);
    uint32_t GetServiceFailOpenState();
    // Check routines of all categories still running that no check waits for.
    uint32_t GetAbandonedRoutines() const;

    HCEngine(const HCEngine&) = delete;
    HCEngine& operator=(const HCEngine&) = delete;

private:
    HCCategoryBase* FindCategory(uint32_t category) const;

    pthread_t m_doHCThread;
    pthread_mutex_t m_doingMutex;
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_waitCond;
    bool m_doHCThreadCreated;
    bool m_doHCThreadDoing;
    uint8_t m_states[HC_CATEGORY_COUNT];
    uint32_t m_srvFailOpenState;
    std::map<uint32_t, HCCategoryBase*> m_categories;
    pthread_mutex_t m_statesMutex;
    HCCategoryCommon m_commonCategory;
    // A request pending until its cycle ends; guarded by m_waitMutex.
    bool m_doHCRequested;
    // State writes asked for, and whether a thread is writing; guarded by
    // m_statesMutex. The one writing writes again until it has the newest.
    uint64_t m_writeRequests;
    bool m_writerActive;
    std::shared_ptr<HCWorkerLife> m_worker;
    // Workers a stop gave up waiting for, because the host's code held them.
    std::vector<std::shared_ptr<HCWorkerLife>> m_abandonedWorkers;

    friend struct HCExportedLayout;
};

template <class T>
class Singleton {
public:
    static T& GetInstance()
    {
        static T engine;
        return engine;
    }
};

extern template class HC_EXPORT Singleton<HCEngine>;

// Watches one service: repeated failures switch it to fail-open mode, the
// first good check afterwards switches it back.
class HC_EXPORT HCMonitorThread {
public:
    HCMonitorThread();
    virtual ~HCMonitorThread();

    static int32_t TriggerFailOpenCount;

    bool ThreadStart();
    void ThreadStop();
    void SendSignal();
    void IncreaseFailureCount();
    bool IsFailOpened();
    bool IsChecking();
    void SetChecking(bool checking);
    void UpdateMonitorStatus(bool ok);
    void WaitSignal();
    static void* ThreadMonitorEntryFunc(void* monitor);

    int32_t GetFailureCount();

    HCMonitorThread(const HCMonitorThread&) = delete;
    HCMonitorThread& operator=(const HCMonitorThread&) = delete;

private:
    bool m_started;
    bool m_failOpened;
    int32_t m_failureCount;
    bool m_checking;

public:
    // Set by the loading process before ThreadStart.
    uint32_t m_srvId;
    std::string m_name;
    bool (*m_checkFunc)(void);

private:
    pthread_t m_thread;
    pthread_mutex_t m_statusMutex;
    pthread_mutex_t m_signalMutex;
    pthread_cond_t m_signalCond;

    friend struct HCExportedLayout;
};

#endif  // __cplusplus

#endif  // HCENGINE_HCENGINE_H
