/*
 * Runs a category's health check. Each registered service owns one bit; DoHealthCheck starts one
 * thread per service routine, waits for all of them under the category mutex, then
 * JudgeHealthState turns the healthy flags into a connected or disconnected state and raises an
 * event on change. HCServiceSlots is shared by shared_ptr with the threads and tracks which
 * routines and should_run gates still run or were abandoned. That lets a hung routine be skipped
 * rather than restarted, and lets a cancelled wait leave its threads detached. HCEventCategory
 * sends those events to the host, with the error texts of failed services joined by '|'.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hcengine/hc_internal.h"

// Healthy always leads to CONNECTED, but the Connected event fires only when coming from
// DISCONNECTED. Unhealthy leads to DISCONNECTED and fires Disconnected from UNKNOWN or CONNECTED.
// So a first healthy check is silent, while a first unhealthy one is announced.
HCJudgement HCJudge(uint8_t state, bool healthy)
{
    if (healthy) {
        if (state == HC_STATE_DISCONNECTED)
            return {HC_STATE_CONNECTED, HCEvent::Connected};
        return {HC_STATE_CONNECTED, HCEvent::None};
    }
    if (state == HC_STATE_UNKNOWN || state == HC_STATE_CONNECTED)
        return {HC_STATE_DISCONNECTED, HCEvent::Disconnected};
    return {HC_STATE_DISCONNECTED, HCEvent::None};
}

// A service counts only when it is healthy and its routine was not skipped. The bit is cleared
// otherwise, so if two records share a bit, the later one decides.
uint32_t HCHealthyMask(const std::vector<hc_srv_data_t*>& srvs, uint32_t skipped)
{
    uint32_t mask = 0;
    for (const hc_srv_data_t* srv : srvs) {
        uint32_t bit = HCServiceBit(srv->service);
        if ((skipped & bit) == 0 && srv->healthy)
            mask |= bit;
        else
            mask &= ~bit;
    }
    return mask;
}

HCRegistration HCDecideRegistration(uint32_t registered, uint32_t service)
{
    // A mask with all 32 bits set is tested before duplicates, so a full category answers Full
    // even for a service it already holds.
    if (registered == UINT32_MAX)
        return HCRegistration::Full;
    if (registered & HCServiceBit(service))
        return HCRegistration::Duplicate;
    return HCRegistration::Accepted;
}

HCCategoryBase::HCCategoryBase()
    : m_state(HC_STATE_UNKNOWN), m_category(0), m_registeredSrvs(0), m_skippedSrvs(0),
      m_slots(std::make_shared<HCServiceSlots>())
{
    pthread_mutex_init(&m_mutex, nullptr);
}

HCCategoryBase::~HCCategoryBase()
{
    pthread_mutex_destroy(&m_mutex);
}

bool HCCategoryBase::RegisterSrv(hc_srv_data_t* record)
{
    if (record == nullptr)
        return false;
    // A duplicate is refused without a log, while a full category logs a warning. An accepted
    // record is kept by pointer.
    switch (HCDecideRegistration(m_registeredSrvs, record->service)) {
    case HCRegistration::Full:
        HC_LOG(HC_LOG_WARN, "[HealthCheck] Category %u already has %d services, service %u refused", m_category,
               static_cast<int>(HC_MAX_SERVICES), record->service);
        return false;
    case HCRegistration::Duplicate: return false;
    case HCRegistration::Accepted: break;
    }
    m_registeredSrvs |= HCServiceBit(record->service);
    m_srvs.push_back(record);
    return true;
}

void HCCategoryBase::DumpSrv(const hc_srv_data_t* record) const
{
    HC_LOG(HC_LOG_DEBUG, "[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p", "DumpSrv",
           record->service, record->type, record->healthy ? 1 : 0, record->errorString ? record->errorString : "(null)",
           reinterpret_cast<void*>(record->thread_start));
}

uint32_t HCCategoryBase::GetAbandonedRoutines() const
{
    return m_slots->AbandonedCount();
}

namespace {

// Sets `bit` in `bits` under `mutex`; false when it was set already.
bool _claim(pthread_mutex_t* mutex, uint32_t& bits, uint32_t bit)
{
    // Test and set happen under one lock, so only one of two racing callers gets true.
    pthread_mutex_lock(mutex);
    bool free = (bits & bit) == 0;
    bits |= bit;
    pthread_mutex_unlock(mutex);
    return free;
}

}  // namespace

HCServiceSlots::HCServiceSlots() : running(0), abandoned(0), gates(0)
{
    pthread_mutex_init(&mutex, nullptr);
}

HCServiceSlots::~HCServiceSlots()
{
    pthread_mutex_destroy(&mutex);
}

bool HCServiceSlots::StartRoutine(uint32_t bit)
{
    return _claim(&mutex, running, bit);
}

// Clears the running bit and the abandoned bit together, so the slot can be started again; the log
// reports how many abandoned routines remain after this one.
void HCServiceSlots::RoutineEnded(uint32_t bit, uint32_t service, uint32_t category)
{
    pthread_mutex_lock(&mutex);
    bool wasAbandoned = (abandoned & bit) != 0;
    running &= ~bit;
    abandoned &= ~bit;
    int left = __builtin_popcount(abandoned);
    pthread_mutex_unlock(&mutex);
    if (wasAbandoned)
        HC_LOG(HC_LOG_WARN, "[HealthCheck] Abandoned check routine of service %u on category %u returned, %d left",
               service, category, left);
}

// Only routines still running are marked abandoned, because ones that already returned need no
// tracking. Logging happens after the unlock.
void HCServiceSlots::Abandon(uint32_t bits, uint32_t category, const std::vector<hc_srv_data_t*>& srvs)
{
    pthread_mutex_lock(&mutex);
    uint32_t stuck = bits & running;
    abandoned |= stuck;
    int count = __builtin_popcount(abandoned);
    pthread_mutex_unlock(&mutex);
    for (const hc_srv_data_t* srv : srvs) {
        if (stuck & HCServiceBit(srv->service))
            HC_LOG(HC_LOG_WARN, "[HealthCheck] Abandon check routine of service %u on category %u, %d abandoned",
                   srv->service, category, count);
    }
}

uint32_t HCServiceSlots::AbandonedCount()
{
    pthread_mutex_lock(&mutex);
    uint32_t count = static_cast<uint32_t>(__builtin_popcount(abandoned));
    pthread_mutex_unlock(&mutex);
    return count;
}

bool HCServiceSlots::StartGate(uint32_t bit)
{
    return _claim(&mutex, gates, bit);
}

void HCServiceSlots::GateEnded(uint32_t bit)
{
    pthread_mutex_lock(&mutex);
    gates &= ~bit;
    pthread_mutex_unlock(&mutex);
}

namespace {

// Counts the check threads of one category check that have not finished.
// Shared with the threads, which may outlive an interrupted check.
struct CheckBatch {
    // pending counts started threads that have not yet called Done; the waiter sleeps on finished
    // until it reaches zero.
    pthread_mutex_t mutex;
    pthread_cond_t finished;
    size_t pending = 0;

    CheckBatch()
    {
        pthread_mutex_init(&mutex, nullptr);
        pthread_cond_init(&finished, nullptr);
    }
    ~CheckBatch()
    {
        pthread_cond_destroy(&finished);
        pthread_mutex_destroy(&mutex);
    }
    void Add()
    {
        pthread_mutex_lock(&mutex);
        ++pending;
        pthread_mutex_unlock(&mutex);
    }
    void Done()
    {
        pthread_mutex_lock(&mutex);
        // Only the last Done signals, and it does so under the mutex the waiter holds around its
        // pending check, so the wakeup cannot be lost.
        if (--pending == 0)
            pthread_cond_signal(&finished);
        pthread_mutex_unlock(&mutex);
    }
};

// One per thread, created by DoHealthCheck and owned by the thread from its first line. The
// shared_ptrs keep batch and slots alive if the thread outlives the check.
struct CheckTask {
    hc_srv_data_t* srv;
    uint32_t category;
    std::shared_ptr<CheckBatch> batch;
    std::shared_ptr<HCServiceSlots> slots;
};

// Ends a check thread however the routine leaves it: by returning, or by
// ending the thread itself (pthread_exit unwinds through here), which counts
// as a failed check.
struct RoutineEnd {
    std::unique_ptr<CheckTask> task;
    bool returned = false;

    ~RoutineEnd()
    {
        hc_srv_data_t* srv = task->srv;
        // Unless the routine returned normally, the service is marked unhealthy.
        if (!returned) {
            srv->healthy = false;
            HC_LOG(HC_LOG_WARN, "[HealthCheck] Check routine of service %u on category %u ended its thread",
                   srv->service, task->category);
        }
        // The healthy flag is settled and the slot freed before Done, since Done may wake the
        // waiter, which then reads the flags.
        task->slots->RoutineEnded(HCServiceBit(srv->service), srv->service, task->category);
        task->batch->Done();
    }
};

void* _run_check(void* arg)
{
    // Ownership is taken at once, so the task is freed and the batch counted down however the
    // thread ends.
    RoutineEnd end{std::unique_ptr<CheckTask>(static_cast<CheckTask*>(arg))};
    hc_srv_data_t* srv = end.task->srv;
    // The routine is given a pointer to the service field of its own record.
    srv->thread_start(&srv->service);
    end.returned = true;
    return nullptr;
}

// Everything the cancellation handler needs. It lives on DoHealthCheck's stack for the length of
// the wait.
struct StartedChecks {
    std::vector<pthread_t> ids;
    uint32_t bits;
    HCCategoryBase* category;
    const std::vector<hc_srv_data_t*>* srvs;
    HCServiceSlots* slots;
    pthread_mutex_t* categoryMutex;
};

// Runs only if the checking thread is cancelled during the wait. Detaching lets the still-running
// routines release their resources when they end, and marking them abandoned stops the next check
// from restarting them. Unlocking the category mutex keeps later checks from being shut out for
// good.
void _abandon_checks(void* arg)
{
    auto* checks = static_cast<StartedChecks*>(arg);
    for (pthread_t id : checks->ids)
        pthread_detach(id);
    checks->slots->Abandon(checks->bits, checks->category->GetCategory(), *checks->srvs);
    pthread_mutex_unlock(checks->categoryMutex);
}

}  // namespace

void HCCategoryBase::DoHealthCheck()
{
    // A check already running on this category makes this call give up; only the state log below
    // still runs.
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        HC_LOG(HC_LOG_WARN, "%s is doing, give up", "DoHealthCheck");
    } else {
        auto batch = std::make_shared<CheckBatch>();
        StartedChecks checks{{}, 0, this, &m_srvs, m_slots.get(), &m_mutex};
        checks.ids.reserve(m_srvs.size());
        // Reset on each check, so only routines found still running now count as skipped.
        m_skippedSrvs = 0;
        for (hc_srv_data_t* srv : m_srvs) {
            uint32_t bit = HCServiceBit(srv->service);
            // At most one routine per service: one that still runs from an
            // earlier check is not started again, and the service counts
            // as unhealthy.
            if (!m_slots->StartRoutine(bit)) {
                m_skippedSrvs |= bit;
                HC_LOG(HC_LOG_WARN, "[HealthCheck] Check routine of service %u on category %u is still running",
                       srv->service, m_category);
                continue;
            }
            auto* task = new CheckTask{srv, m_category, batch, m_slots};
            // Counted before the thread starts, so a routine that finishes at once cannot drop
            // pending to zero while other threads are still being started.
            batch->Add();
            pthread_t id;
            if (pthread_create(&id, nullptr, _run_check, task) == 0) {
                checks.ids.push_back(id);
                checks.bits |= bit;
                continue;
            }
            // If the thread cannot be created, the count and the slot claim are undone. The
            // service is not marked skipped, so its healthy flag from earlier checks still counts.
            delete task;
            batch->Done();
            m_slots->RoutineEnded(bit, srv->service, m_category);
        }
        // A routine may never return. The wait for the routines is where a
        // stop of this thread is honoured; the routines then run on detached.
        pthread_cleanup_push(_abandon_checks, &checks);
        pthread_mutex_lock(&batch->mutex);
        // pthread_cond_wait reacquires the batch mutex before a cancellation handler runs, so this
        // handler unlocks it. It runs before the abandon handler, in reverse order of push.
        pthread_cleanup_push(HCUnlockMutex, &batch->mutex);
        int old;
        // Cancellation is enabled only for this wait and the old state restored after, so a stop
        // cannot land while threads are being started or results judged.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
        while (batch->pending > 0)
            pthread_cond_wait(&batch->finished, &batch->mutex);
        pthread_setcancelstate(old, nullptr);
        // Pop(1) runs the handler to unlock the batch mutex. Pop(0) drops the abandon handler
        // without running it, because every routine has finished.
        pthread_cleanup_pop(1);
        pthread_cleanup_pop(0);
        // Each thread has passed Done, so the join only waits for its last steps and reclaims it.
        for (pthread_t id : checks.ids)
            pthread_join(id, nullptr);
        // The judgement runs while m_mutex is still held, so it never overlaps another check.
        JudgeHealthState();
        pthread_mutex_unlock(&m_mutex);
    }
    HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Health state for category %u is %d", m_category, GetState());
}

void HCCategoryBase::JudgeHealthState()
{
    // Healthy only if every registered bit is in the mask, so one unhealthy or skipped service
    // fails the category. With nothing registered, 0 equals 0 and the category counts as healthy.
    bool healthy = (HCHealthyMask(m_srvs, m_skippedSrvs) & m_registeredSrvs) == m_registeredSrvs;
    HCJudgement next = HCJudge(GetState(), healthy);
    if (next.event == HCEvent::Connected)
        GenHCEventConnected();
    else if (next.event == HCEvent::Disconnected)
        GenHCEventDisconnected();
    // The events are raised before the new state is stored.
    SetState(next.state);
}

namespace {

tavo_hc_cat_common_event* _new_payload(uint32_t state, const char* text)
{
    // calloc leaves every field the code does not set at zero.
    auto* payload = static_cast<tavo_hc_cat_common_event*>(calloc(1, sizeof(tavo_hc_cat_common_event)));
    if (payload == nullptr)
        return nullptr;
    payload->state = state;
    // The text is copied, so the caller's string may go away after the call. If the copy fails,
    // the whole payload is freed.
    payload->message = strdup(text);
    if (payload->message == nullptr) {
        free(payload);
        return nullptr;
    }
    return payload;
}

void _free_payload(tavo_hc_cat_common_event* payload)
{
    free(payload->message);
    free(payload);
}

// Builds the payload and hands it to the host; true once the host took it.
bool _send_state_event(const HCEventKind& kind, uint32_t state, const char* text)
{
    tavo_hc_cat_common_event* payload = _new_payload(state, text);
    // True only when the payload was built and the host accepted the event. HCSendEvent frees the
    // payload itself if no event can be allocated.
    return payload != nullptr && HCSendEvent(kind, payload) == 0;
}

// Asks the service's should_run. On the worker, a gate that still holds an
// abandoned worker is not asked again: it vetoes, so that restarts do not
// pile up workers in it.
bool _gate_allows(HCServiceSlots& slots, const hc_srv_data_t& srv, uint32_t category)
{
    // Off the worker thread, should_run is called directly with no gate bookkeeping.
    if (HCCurrentWorker() == nullptr)
        return srv.should_run();
    uint32_t bit = HCServiceBit(srv.service);
    if (!slots.StartGate(bit)) {
        HC_LOG(HC_LOG_WARN, "[HealthCheck] should_run of service %u on category %u is still running, give up",
               srv.service, category);
        return false;
    }
    // If this host call never returns, the gate bit stays set, and later checks give up at
    // StartGate instead of stacking more workers in the same should_run.
    bool allowed = HCHostCall("should_run", srv.should_run);
    slots.GateEnded(bit);
    return allowed;
}

}  // namespace

bool HCServicesAllowRun(const std::vector<hc_srv_data_t*>& srvs, uint32_t registered, HCServiceSlots& slots,
                        uint32_t category)
{
    // A category with no services never runs a check.
    if (registered == 0) {
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] No service is registered on category %d, give up",
               static_cast<int>(category));
        return false;
    }
    for (const hc_srv_data_t* srv : srvs) {
        // Services without should_run never block. The first veto stops the loop, so the later
        // gates are not asked.
        if (srv->should_run != nullptr && !_gate_allows(slots, *srv, category))
            return false;
    }
    return true;
}

void HCCollectErrorTexts(const std::vector<hc_srv_data_t*>& srvs, uint32_t skipped, std::string& text)
{
    for (hc_srv_data_t* srv : srvs) {
        // A service whose routine still runs is not read: the routine may be
        // writing its record.
        if (srv == nullptr || (skipped & HCServiceBit(srv->service)) || srv->healthy || srv->errorString == nullptr)
            continue;
        // Texts are joined with '|'; "a" and "b" become "a|b".
        if (!text.empty())
            text += '|';
        text += srv->errorString;
        // Each text taken is freed and cleared, so a later disconnect does not report it again.
        free(srv->errorString);
        srv->errorString = nullptr;
    }
}

int HCSendEvent(const HCEventKind& kind, tavo_hc_cat_common_event* payload)
{
    tavo_event_t* event = HCHostCall("tavo_event_alloc", [] { return tavo_event_alloc(0); });
    // Without an event, the payload has no owner, so it is freed here.
    if (event == nullptr) {
        _free_payload(payload);
        return -1;
    }
    event->head0 = HC_EVENT_HEAD0;
    event->head1 = HC_EVENT_HEAD1;
    event->code = kind.code;
    // The payload travels with the event, together with the kind's freePayload.
    event->free_data = kind.freePayload;
    event->data = payload;
    int rc = HCHostCall("send_tavo_event_async", [event] { return send_tavo_event_async(event); });
    // The local event reference is released whether or not the send succeeded.
    HCHostCall("tavo_event_release", [event] { tavo_event_release(event); });
    if (rc != 0)
        HC_LOG(HC_LOG_CRIT, "send_tavo_event_async(%s) failed: %d", kind.codeName, rc);
    return rc;
}

void HCAnnounceConnected(const HCEventKind& kind, uint32_t category)
{
    // The connected notice is logged only when the event was actually sent.
    if (_send_state_event(kind, HC_STATE_CONNECTED, kind.connectedText))
        HC_LOG(HC_LOG_NOTICE, "[HealthCheck] Send out CONNECTED event for category %u", category);
}

void HCAnnounceDisconnected(const HCEventKind& kind, uint32_t category, const std::string& text)
{
    if (_send_state_event(kind, HC_STATE_DISCONNECTED, text.c_str()))
        HC_LOG(HC_LOG_NOTICE, "[HealthCheck] Send out DISCONNECTED event for category %u", category);
}

bool HCEventCategory::ShouldRunHC() const
{
    return HCServicesAllowRun(m_srvs, m_registeredSrvs, *m_slots, m_category);
}

void HCEventCategory::GenHCEventConnected()
{
    HCAnnounceConnected(m_kind, m_category);
}

void HCEventCategory::GenHCEventDisconnected()
{
    std::string text;
    // Texts are gathered before the event is built, and that also clears them from the service
    // records.
    HCCollectErrorTexts(m_srvs, m_skippedSrvs, text);
    HCAnnounceDisconnected(m_kind, m_category, text);
}
