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

uint32_t HCHealthyMask(const std::vector<hc_srv_data_t *> &srvs)
{
    uint32_t mask = 0;
    for (const hc_srv_data_t *srv : srvs) {
        if (srv->healthy)
            mask |= HCServiceBit(srv->service);
        else
            mask &= ~HCServiceBit(srv->service);
    }
    return mask;
}

HCCategoryBase::HCCategoryBase() : m_state(HC_STATE_UNKNOWN), m_category(0), m_registeredSrvs(0)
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
    uint32_t bit = HCServiceBit(record->service);
    if (m_registeredSrvs & bit)
        return false;
    m_registeredSrvs |= bit;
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
};

struct CheckTask {
    hc_srv_data_t *srv;
    std::shared_ptr<CheckBatch> batch;
};

void *_run_check(void *arg)
{
    std::unique_ptr<CheckTask> task(static_cast<CheckTask *>(arg));
    task->srv->thread_start(&task->srv->service);
    CheckBatch &batch = *task->batch;
    pthread_mutex_lock(&batch.mutex);
    if (--batch.pending == 0)
        pthread_cond_signal(&batch.finished);
    pthread_mutex_unlock(&batch.mutex);
    return nullptr;
}

struct StartedChecks {
    std::vector<pthread_t> ids;
    pthread_mutex_t *categoryMutex;
};

void _abandon_checks(void *arg)
{
    auto *checks = static_cast<StartedChecks *>(arg);
    for (pthread_t id : checks->ids)
        pthread_detach(id);
    pthread_mutex_unlock(checks->categoryMutex);
}

}  // namespace

void HCCategoryBase::DoHealthCheck()
{
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        HC_LOG(HC_LOG_WARN, "%s is doing, give up", "DoHealthCheck");
    } else {
        auto batch = std::make_shared<CheckBatch>();
        StartedChecks checks{{}, &m_mutex};
        checks.ids.reserve(m_srvs.size());
        for (hc_srv_data_t *srv : m_srvs) {
            auto *task = new CheckTask{srv, batch};
            pthread_mutex_lock(&batch->mutex);
            ++batch->pending;
            pthread_mutex_unlock(&batch->mutex);
            pthread_t id;
            if (pthread_create(&id, nullptr, _run_check, task) == 0) {
                checks.ids.push_back(id);
                continue;
            }
            delete task;
            pthread_mutex_lock(&batch->mutex);
            --batch->pending;
            pthread_mutex_unlock(&batch->mutex);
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
    bool healthy = (HCHealthyMask(m_srvs) & m_registeredSrvs) == m_registeredSrvs;
    HCJudgement next = HCJudge(GetState(), healthy);
    if (next.event == HCEvent::Connected)
        GenHCEventConnected();
    else if (next.event == HCEvent::Disconnected)
        GenHCEventDisconnected();
    SetState(next.state);
}
