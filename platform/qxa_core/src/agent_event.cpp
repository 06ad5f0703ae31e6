/*
 * Tracks which attributes of an object are set by storing each one's byte offset within the
 * object, maps numeric levels to agent event severities, and appends one line per agent event to a
 * log in the work directory. FormatAgentEvent writes only the attributes marked present, so an
 * attribute appears only after SetAttributeNull(attribute, false). AgentEventWrite stamps each
 * line with the current time and reports failures through wx logging.
 */
#include "qxa_core/qxa_core.h"
#include "qxa_core/domain_keys.h"

#include <algorithm>

#include "internal.h"

namespace QxaCore {

void XMLObject::SetAttributeNull(const void* attribute, bool isNull)
{
    // The offset matches across calls only if the pointer is to a member of this same object.
    std::ptrdiff_t offset = static_cast<const char*>(attribute) - reinterpret_cast<const char*>(this);
    // m_present lists the offsets of non-null attributes, with no duplicates because an offset is
    // added only when absent.
    auto it = std::find(m_present.begin(), m_present.end(), offset);
    if (isNull) {
        if (it != m_present.end())
            m_present.erase(it);
    } else if (it == m_present.end()) {
        m_present.push_back(offset);
    }
}

bool XMLObject::IsAttributeNull(const void* attribute) const
{
    std::ptrdiff_t offset = static_cast<const char*>(attribute) - reinterpret_cast<const char*>(this);
    // An attribute that was never marked counts as null.
    return std::find(m_present.begin(), m_present.end(), offset) == m_present.end();
}

int CAgentEvent::ToSeverity(int level)
{
    // For example, level 5 gives info, 2 gives error, and any other level, such as 0 or 3, gives
    // warning.
    switch (level) {
    case 5: return SeverityInfo;
    case 2: return SeverityError;
    default: return SeverityWarning;
    }
}

namespace detail {

std::string FormatAgentEvent(const CAgentEvent& event, int64_t nowMillis)
{
    std::string line = FormatLocalTime(nowMillis, "%Y-%m-%d %H:%M:%S");
    if (!event.IsAttributeNull(&event.m_eventNumber))
        line += " event=" + std::to_string(event.m_eventNumber);
    if (!event.IsAttributeNull(&event.m_severity)) {
        line += " severity=";
        switch (event.m_severity) {
        case CAgentEvent::SeverityInfo: line += "info"; break;
        case CAgentEvent::SeverityWarning: line += "warning"; break;
        case CAgentEvent::SeverityError: line += "error"; break;
        // A severity value outside the three known ones is written as its number.
        default: line += std::to_string(event.m_severity); break;
        }
    }
    if (!event.IsAttributeNull(&event.m_time))
        line += " time=" + std::to_string(event.m_time);
    if (!event.IsAttributeNull(&event.m_timeMillis))
        line += " millis=" + std::to_string(event.m_timeMillis);
    if (!event.IsAttributeNull(&event.m_text))
        line += " text=\"" + EscapeLineText(ToUtf8(event.m_text)) + "\"";
    line += '\n';
    return line;
}

}  // namespace detail

bool CDom::AgentEventWrite(CAgentEvent& event)
{
    std::string work = Get(DomKey::kPathWork);
    // An empty work path means nothing is written.
    if (work.empty()) {
        wxLogWarning("No work directory; agent event %d not recorded", event.m_eventNumber);
        return false;
    }
    std::string path = work + "/agent_events.log";
    if (!detail::AppendToFile(path, detail::FormatAgentEvent(event, TimeNowMillis()))) {
        wxLogSysError("Cannot write agent event to '%s'", detail::FromUtf8(path));
        return false;
    }
    return true;
}

}  // namespace QxaCore
