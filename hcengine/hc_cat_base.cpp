#include <cstdint>
#include <memory>
#include <vector>

#include "hcengine/hc_internal.h"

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

uint32_t HCHealthyMask(const std::vector<hc_srv_data_t *> &srvs, uint32_t skipped)
{
    uint32_t mask = 0;
    for (const hc_srv_data_t *srv : srvs) {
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

bool HCCategoryBase::RegisterSrv(hc_srv_data_t *record)
{
    if (record == nullptr)
        return false;
    switch (HCDecideRegistration(m_registeredSrvs, record->service)) {
    case HCRegistration::Full:
        HC_LOG(HC_LOG_WARN, "[HealthCheck] Category %u already has %d services, service %u refused", m_category,
               static_cast<int>(HC_MAX_SERVICES), record->service);
        return false;
    case HCRegistration::Duplicate:
        return false;
    case HCRegistration::Accepted:
        break;
    }
    m_registeredSrvs |= HCServiceBit(record->service);
    m_srvs.push_back(record);
    return true;
}

void HCCategoryBase::DumpSrv(const hc_srv_data_t *record) const
{
    HC_LOG(HC_LOG_DEBUG, "[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p",
           "DumpSrv", record->service, record->type, record->healthy ? 1 : 0,
           record->errorString ? record->errorString : "(null)",
           reinterpret_cast<void *>(record->thread_start));
}

uint32_t HCCategoryBase::GetAbandonedRoutines() const
{
    return m_slots->AbandonedCount();
}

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
    pthread_mutex_lock(&mutex);
    bool free = (running & bit) == 0;
    running |= bit;
    pthread_mutex_unlock(&mutex);
    return free;
}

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

void HCServiceSlots::Abandon(uint32_t bits, uint32_t category, const std::vector<hc_srv_data_t *> &srvs)
{
    pthread_mutex_lock(&mutex);
    uint32_t stuck = bits & running;
    abandoned |= stuck;
    int count = __builtin_popcount(abandoned);
    pthread_mutex_unlock(&mutex);
    for (const hc_srv_data_t *srv : srvs) {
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
    pthread_mutex_lock(&mutex);
    bool free = (gates & bit) == 0;
    gates |= bit;
    pthread_mutex_unlock(&mutex);
    return free;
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
        if (--pending == 0)
            pthread_cond_signal(&finished);
        pthread_mutex_unlock(&mutex);
    }
};

struct CheckTask {
    hc_srv_data_t *srv;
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
        hc_srv_data_t *srv = task->srv;
        if (!returned) {
            srv->healthy = false;
            HC_LOG(HC_LOG_WARN, "[HealthCheck] Check routine of service %u on category %u ended its thread",
                   srv->service, task->category);
        }
        task->slots->RoutineEnded(HCServiceBit(srv->service), srv->service, task->category);
        task->batch->Done();
    }
};

void *_run_check(void *arg)
{
    RoutineEnd end{std::unique_ptr<CheckTask>(static_cast<CheckTask *>(arg))};
    hc_srv_data_t *srv = end.task->srv;
    srv->thread_start(&srv->service);
    end.returned = true;
    return nullptr;
}

struct StartedChecks {
    std::vector<pthread_t> ids;
    uint32_t bits;
    HCCategoryBase *category;
    const std::vector<hc_srv_data_t *> *srvs;
    HCServiceSlots *slots;
    pthread_mutex_t *categoryMutex;
};

void _abandon_checks(void *arg)
{
    auto *checks = static_cast<StartedChecks *>(arg);
    for (pthread_t id : checks->ids)
        pthread_detach(id);
    checks->slots->Abandon(checks->bits, checks->category->GetCategory(), *checks->srvs);
    pthread_mutex_unlock(checks->categoryMutex);
}

}  // namespace

void HCCategoryBase::DoHealthCheck()
{
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        HC_LOG(HC_LOG_WARN, "%s is doing, give up", "DoHealthCheck");
    } else {
        auto batch = std::make_shared<CheckBatch>();
        StartedChecks checks{{}, 0, this, &m_srvs, m_slots.get(), &m_mutex};
        checks.ids.reserve(m_srvs.size());
        m_skippedSrvs = 0;
        for (hc_srv_data_t *srv : m_srvs) {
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
            auto *task = new CheckTask{srv, m_category, batch, m_slots};
            batch->Add();
            pthread_t id;
            if (pthread_create(&id, nullptr, _run_check, task) == 0) {
                checks.ids.push_back(id);
                checks.bits |= bit;
                continue;
            }
            delete task;
            batch->Done();
            m_slots->RoutineEnded(bit, srv->service, m_category);
        }
        // A routine may never return. The wait for the routines is where a
        // stop of this thread is honoured; the routines then run on detached.
        pthread_cleanup_push(_abandon_checks, &checks);
        pthread_mutex_lock(&batch->mutex);
        pthread_cleanup_push(HCUnlockMutex, &batch->mutex);
        int old;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
        while (batch->pending > 0)
            pthread_cond_wait(&batch->finished, &batch->mutex);
        pthread_setcancelstate(old, nullptr);
        pthread_cleanup_pop(1);
        pthread_cleanup_pop(0);
        for (pthread_t id : checks.ids)
            pthread_join(id, nullptr);
        JudgeHealthState();
        pthread_mutex_unlock(&m_mutex);
    }
    HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Health state for category %u is %d", m_category, GetState());
}

void HCCategoryBase::JudgeHealthState()
{
    bool healthy = (HCHealthyMask(m_srvs, m_skippedSrvs) & m_registeredSrvs) == m_registeredSrvs;
    HCJudgement next = HCJudge(GetState(), healthy);
    if (next.event == HCEvent::Connected)
        GenHCEventConnected();
    else if (next.event == HCEvent::Disconnected)
        GenHCEventDisconnected();
    SetState(next.state);
}
