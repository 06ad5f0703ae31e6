// The least a framework console program does: start, run nothing, end.
#include <wx/app.h>

class BareApp : public wxAppConsole {
public:
    int OnRun() override { return 0; }
};

wxIMPLEMENT_APP_CONSOLE(BareApp);
