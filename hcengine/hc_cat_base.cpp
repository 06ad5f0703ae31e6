#include <cstdint>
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

// Check threads still owed a join when the checking thread is cancelled.
struct CheckThreads {
    std::vector<pthread_t> ids;
    size_t joined = 0;
    pthread_mutex_t *categoryMutex = nullptr;
};

void _abandon_checks(void *arg)
{
    auto *checks = static_cast<CheckThreads *>(arg);
    for (size_t i = checks->joined; i < checks->ids.size(); ++i)
        pthread_detach(checks->ids[i]);
    pthread_mutex_unlock(checks->categoryMutex);
}

}  // namespace

void HCCategoryBase::DoHealthCheck()
{
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        HC_LOG(HC_LOG_WARN, "%s is doing, give up", "DoHealthCheck");
    } else {
        CheckThreads checks;
        checks.categoryMutex = &m_mutex;
        checks.ids.reserve(m_srvs.size());
        for (hc_srv_data_t *srv : m_srvs) {
            pthread_t id;
            if (pthread_create(&id, nullptr, srv->thread_start, &srv->service) == 0)
                checks.ids.push_back(id);
        }
        // A routine may never return; a stop of the checking thread then
        // leaves the routines running detached rather than hanging.
        pthread_cleanup_push(_abandon_checks, &checks);
        int old;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
        for (; checks.joined < checks.ids.size(); ++checks.joined)
            pthread_join(checks.ids[checks.joined], nullptr);
        pthread_setcancelstate(old, nullptr);
        pthread_cleanup_pop(0);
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
