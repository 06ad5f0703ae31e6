// The one way tests reach into a CAgentApp: its state as references.
#ifndef QXA_TESTS_APP_TEST_ACCESS_H
#define QXA_TESTS_APP_TEST_ACCESS_H

#include "qxa.h"

// Hands out references to private members of a CAgentApp. Through the bool and wxString references
// a test can also set them before it calls the app. It holds only a reference, so it must not
// outlive the app it was made from.
class CAgentAppTestAccess {
public:
    explicit CAgentAppTestAccess(CAgentApp& app) : m_app(app) {}

    QxaCore::CDom* dom() const { return m_app.m_dom; }
    QxaCore::CLuaInterpreter* lua() const { return m_app.m_lua; }
    bool& installPlugins() const { return m_app.m_settings.installPlugins; }
    bool& defaultName() const { return m_app.m_settings.defaultName; }
    bool& background() const { return m_app.m_settings.background; }
    bool& service() const { return m_app.m_settings.service; }
    wxString& extensionDir() const { return m_app.m_settings.extensionDir; }
    wxString& unitTest() const { return m_app.m_settings.unitTest; }
    wxString& zipPath() const { return m_app.m_zipPath; }

private:
    CAgentApp& m_app;
};

// Lets a test write Inside(*app).member() without naming the access class; the object is made anew
// on each call.
inline CAgentAppTestAccess Inside(CAgentApp& app)
{
    return CAgentAppTestAccess(app);
}

#endif
