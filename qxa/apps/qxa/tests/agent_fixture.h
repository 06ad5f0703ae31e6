// Fixtures for tests that run parts of the agent against a real installation
// folder and look at what it logged.
#ifndef QXA_TESTS_AGENT_FIXTURE_H
#define QXA_TESTS_AGENT_FIXTURE_H

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include <qxa_core/domain_keys.h>

#include "app_test_access.h"
#include "test_support.h"

// Collects the framework log messages while the object lives.
class LogCapture : public wxLog {
public:
    struct Message {
        wxLogLevel level;
        std::string text;
    };

    LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }

    const std::vector<Message>& messages() const { return m_messages; }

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
        m_messages.push_back({level, msg.utf8_string()});
    }

private:
    wxLog* m_previous;
    std::vector<Message> m_messages;
};

// An agent installed in a temporary folder: "app.path.bin" is root/bin and
// "app.path.work" root/work.
class AgentFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin = root / "bin";
        work = root / "work";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(work);
        Inside(*app).dom()->SetWx(QxaCore::DomKey::kPathBin, wxString::FromUTF8(bin));
        Inside(*app).dom()->SetWx(QxaCore::DomKey::kPathWork, wxString::FromUTF8(work));
    }

    std::string In(const std::string& name) const { return bin + "/" + name; }

    TempDir root;
    ScopedApp app;
    std::string bin, work;
};

#endif
