/*
 * Implements the common health-check category by passing its members to the shared helpers, with
 * HC_COMMON_EVENT as its event kind: the run decision, the connected and disconnected events, the
 * error text and the sending of a payload.
 */
#include <string>

#include "hcengine/hc_internal.h"

const HCEventKind HC_COMMON_EVENT = {TAVO_EVENT_MGMT_HC_CAT_COMMON, "TAVO_EVENT_MGMT_HC_CAT_COMMON",
                                     tavo_event_free_hc_cat_common, "Ostrel and Pelvane Service are connected"};

bool HCCategoryCommon::ShouldRunHC() const
{
    return HCServicesAllowRun(m_srvs, m_registeredSrvs, *m_slots, m_category);
}

void HCCategoryCommon::GenHCEventConnected()
{
    HCAnnounceConnected(HC_COMMON_EVENT, m_category);
}

void HCCategoryCommon::GenHCEventDisconnected()
{
    std::string text;
    // The disconnected text joins the failing services' error texts with "|", leaving out skipped
    // services, and frees those texts.
    BuildErrorMessage(text);
    HCAnnounceDisconnected(HC_COMMON_EVENT, m_category, text);
}

void HCCategoryCommon::BuildErrorMessage(std::string& text)
{
    HCCollectErrorTexts(m_srvs, m_skippedSrvs, text);
}

int HCCategoryCommon::SendHealthCheckEvent(tavo_hc_cat_common_event* payload)
{
    return HCSendEvent(HC_COMMON_EVENT, payload);
}
