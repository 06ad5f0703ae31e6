/*
 * Tests CAgentEvent in four ways: how numeric levels map to severities, how each attribute's null
 * mark is set and copied, how detail::FormatAgentEvent writes one line holding only the present
 * attributes, and how CDom::AgentEventWrite appends such lines to agent_events.log in the work
 * directory. _plugin_event builds an event with five attributes filled and marked present, and the
 * formatting and writing tests reuse it.
 */
#include <gtest/gtest.h>

#include "internal.h"
#include "test_support.h"

using namespace QxaCore;
using testsupport::RootDom;
using testsupport::TempDir;

namespace {

// Fills text, both times, event number and severity, then clears the null mark of each, since only
// attributes whose mark is cleared count as present.
CAgentEvent _plugin_event(const wxString& text)
{
    CAgentEvent e;
    e.m_text = text;
    e.m_timeMillis = 1797501600123LL;
    e.m_time = 1797501600;
    e.m_eventNumber = 5101;
    e.m_severity = CAgentEvent::ToSeverity(5);
    // Marks are keyed by the field's address, so each field of this same event is passed as a
    // const void* pointer.
    for (const void* a : {static_cast<const void*>(&e.m_text), static_cast<const void*>(&e.m_timeMillis),
                          static_cast<const void*>(&e.m_time), static_cast<const void*>(&e.m_eventNumber),
                          static_cast<const void*>(&e.m_severity)})
        e.SetAttributeNull(a, false);
    return e;
}

}  // namespace

TEST(AgentEvent, SeverityOfSuccessFailureAndOtherLevels)
{
    // Level 5 maps to info, 2 to error, and both 3 and 0 to warning.
    EXPECT_EQ(CAgentEvent::ToSeverity(5), CAgentEvent::SeverityInfo);
    EXPECT_EQ(CAgentEvent::ToSeverity(2), CAgentEvent::SeverityError);
    EXPECT_EQ(CAgentEvent::ToSeverity(3), CAgentEvent::SeverityWarning);
    EXPECT_EQ(CAgentEvent::ToSeverity(0), CAgentEvent::SeverityWarning);
}

TEST(AgentEvent, AttributesStartNullAndCopiesKeepTheirOwnMarks)
{
    CAgentEvent e;
    EXPECT_TRUE(e.IsAttributeNull(&e.m_text));
    e.SetAttributeNull(&e.m_text, false);
    // Clearing an already cleared mark leaves it cleared; marks are per attribute, so severity
    // stays null.
    e.SetAttributeNull(&e.m_text, false);
    EXPECT_FALSE(e.IsAttributeNull(&e.m_text));
    EXPECT_TRUE(e.IsAttributeNull(&e.m_severity));

    // The copy gets its own marks: setting the original's text back to null afterwards leaves the
    // copy's text present.
    CAgentEvent copy = e;
    EXPECT_FALSE(copy.IsAttributeNull(&copy.m_text));
    EXPECT_TRUE(copy.IsAttributeNull(&copy.m_severity));
    e.SetAttributeNull(&e.m_text, true);
    EXPECT_TRUE(e.IsAttributeNull(&e.m_text));
    EXPECT_FALSE(copy.IsAttributeNull(&copy.m_text));
}

TEST(AgentEvent, LineHasOnlyPresentAttributesAndEscapedText)
{
    // With TZ fixed to UTC, the local time at the start of the line does not depend on the
    // machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    CAgentEvent e = _plugin_event("Alpha|Plugin \"A\"\nx|/bin/P.qxp");
    // The prefix is the second argument as local date and time, followed by event, severity, time,
    // millis and text in that order; quotes inside text become \" and the newline becomes \n,
    // while | stays as it is.
    EXPECT_EQ(detail::FormatAgentEvent(e, 1797501600999LL),
              "2026-12-17 10:00:00 event=5101 severity=info time=1797501600 millis=1797501600123 "
              "text=\"Alpha|Plugin \\\"A\\\"\\nx|/bin/P.qxp\"\n");

    CAgentEvent partial;
    partial.m_eventNumber = 5106;
    partial.m_severity = CAgentEvent::SeverityError;
    partial.SetAttributeNull(&partial.m_eventNumber, false);
    partial.SetAttributeNull(&partial.m_severity, false);
    // With only event number and severity marked present, the line ends after severity=error; this
    // second argument differs from the earlier one only below the second, and the prefix comes out
    // the same.
    EXPECT_EQ(detail::FormatAgentEvent(partial, 1797501600000LL), "2026-12-17 10:00:00 event=5106 severity=error\n");
}

TEST(AgentEvent, EachWriteAppendsOneLineToTheEventsFile)
{
    TempDir tmp;
    RootDom dom;
    CAgentEvent e = _plugin_event("Alpha|line1\nline2|/p");
    // With app.path.work unset, the write returns false.
    EXPECT_FALSE(dom->AgentEventWrite(e));  // no work directory

    dom->Set("app.path.work", tmp.path());
    EXPECT_TRUE(dom->AgentEventWrite(e));
    e.m_eventNumber = 5102;
    e.m_severity = CAgentEvent::ToSeverity(2);
    EXPECT_TRUE(dom->AgentEventWrite(e));

    std::string text = testsupport::ReadFile(tmp / "agent_events.log");
    // Two writes give exactly two lines, because the newline inside text is escaped.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    size_t second = text.find('\n') + 1;
    EXPECT_NE(text.find("event=5101 severity=info"), std::string::npos);
    // Searching from the start of the second line checks that the second write came after the
    // first.
    EXPECT_NE(text.find("event=5102 severity=error", second), std::string::npos);
    EXPECT_NE(text.find("text=\"Alpha|line1\\nline2|/p\""), std::string::npos);
}
