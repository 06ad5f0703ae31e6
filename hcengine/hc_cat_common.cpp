#include <cstdlib>
#include <cstring>
#include <string>

#include "hcengine/hc_internal.h"

namespace {

tavo_hc_cat_common_event *_new_payload(uint32_t state, const char *text)
{
    auto *payload = static_cast<tavo_hc_cat_common_event *>(calloc(1, sizeof(tavo_hc_cat_common_event)));
    if (payload == nullptr)
        return nullptr;
    payload->state = state;
    payload->message = strdup(text);
    if (payload->message == nullptr) {
        free(payload);
        return nullptr;
    }
    return payload;
}

void _free_payload(tavo_hc_cat_common_event *payload)
{
    free(payload->message);
    free(payload);
}

// Builds the payload and hands it to the host; true once the host took it.
bool _send_event(HCCategoryCommon &category, uint32_t state, const char *text)
{
    tavo_hc_cat_common_event *payload = _new_payload(state, text);
    return payload != nullptr && category.SendHealthCheckEvent(payload) == 0;
}

// Asks the service's should_run. On the worker, a gate that still holds an
// abandoned worker is not asked again: it vetoes, so that restarts do not
// pile up workers in it.
bool _gate_allows(HCServiceSlots &slots, const hc_srv_data_t &srv, uint32_t category)
{
    if (HCCurrentWorker() == nullptr)
        return srv.should_run();
    uint32_t bit = HCServiceBit(srv.service);
    if (!slots.StartGate(bit)) {
        HC_LOG(HC_LOG_WARN, "[HealthCheck] should_run of service %u on category %u is still running, give up",
               srv.service, category);
        return false;
    }
    bool allowed = HCHostCall("should_run", srv.should_run);
    slots.GateEnded(bit);
    return allowed;
}

}  // namespace

bool HCCategoryCommon::ShouldRunHC() const
{
    if (m_registeredSrvs == 0) {
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] No service is registered on category %d, give up",
               static_cast<int>(m_category));
        return false;
    }
    for (const hc_srv_data_t *srv : m_srvs) {
        if (srv->should_run != nullptr && !_gate_allows(*m_slots, *srv, m_category))
            return false;
    }
    return true;
}

void HCCategoryCommon::GenHCEventConnected()
{
    if (_send_event(*this, HC_STATE_CONNECTED, "Ostrel and Pelvane Service are connected"))
        HC_LOG(HC_LOG_NOTICE, "[HealthCheck] Send out CONNECTED event for category %u", m_category);
}

void HCCategoryCommon::GenHCEventDisconnected()
{
    std::string text;
    BuildErrorMessage(text);
    if (_send_event(*this, HC_STATE_DISCONNECTED, text.c_str()))
        HC_LOG(HC_LOG_NOTICE, "[HealthCheck] Send out DISCONNECTED event for category %u", m_category);
}

void HCCategoryCommon::BuildErrorMessage(std::string &text)
{
    for (hc_srv_data_t *srv : m_srvs) {
        // A service whose routine still runs is not read: the routine may be
        // writing its record.
        if (srv == nullptr || (m_skippedSrvs & HCServiceBit(srv->service)) || srv->healthy
            || srv->errorString == nullptr)
            continue;
        if (!text.empty())
            text += '|';
        text += srv->errorString;
        free(srv->errorString);
        srv->errorString = nullptr;
    }
}

int HCCategoryCommon::SendHealthCheckEvent(tavo_hc_cat_common_event *payload)
{
    tavo_event_t *event = HCHostCall("tavo_event_alloc", [] { return tavo_event_alloc(0); });
    if (event == nullptr) {
        _free_payload(payload);
        return -1;
    }
    event->head0 = HC_EVENT_HEAD0;
    event->head1 = HC_EVENT_HEAD1;
    event->code = TAVO_EVENT_MGMT_HC_CAT_COMMON;
    event->free_data = tavo_event_free_hc_cat_common;
    event->data = payload;
    int rc = HCHostCall("send_tavo_event_async", [event] { return send_tavo_event_async(event); });
    HCHostCall("tavo_event_release", [event] { tavo_event_release(event); });
    if (rc != 0)
        HC_LOG(HC_LOG_CRIT, "send_tavo_event_async(TAVO_EVENT_MGMT_HC_CAT_COMMON) failed: %d", rc);
    return rc;
}
