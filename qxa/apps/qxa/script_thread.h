// The thread that runs the application's Lua module.
#ifndef QXA_APPS_QXA_SCRIPT_THREAD_H
#define QXA_APPS_QXA_SCRIPT_THREAD_H

#include <wx/string.h>

#include <qxa_core/qxa_core.h>

class CScriptThread : public QxaCore::CRunnable {
public:
    CScriptThread();
    ~CScriptThread() override;
    wxString GetThreadName() const override;
    void OnRun() override;
};

#endif
