// Collects the framework log messages of a test while the object lives.
#ifndef QXA_TESTS_LOG_CAPTURE_H
#define QXA_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

#include <wx/log.h>

class LogCapture : public wxLog {
public:
    struct Message {
        wxLogLevel level;
        std::string text;
    };

    // The constructor installs this object as the active log target and keeps the previous one,
    // which the destructor restores. Nested captures must therefore end in reverse order of
    // creation.
    LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }

    const std::vector<Message>& messages() const { return m_messages; }

    // Returns the texts logged at exactly that level, in arrival order.
    std::vector<std::string> at(wxLogLevel level) const
    {
        std::vector<std::string> texts;
        for (const Message& m : m_messages)
            if (m.level == level)
                texts.push_back(m.text);
        return texts;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        // Every record is stored with its level as UTF-8 text and is not forwarded to the previous
        // target.
        m_messages.push_back({level, msg.utf8_string()});
    }

private:
    wxLog* m_previous;
    std::vector<Message> m_messages;
};

#endif
