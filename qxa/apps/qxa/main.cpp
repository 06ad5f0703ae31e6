#include "qxa.h"

wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

int main(int argc, char** argv)
{
    CAgentApp::s_rawArgc = argc;
    CAgentApp::s_rawArgv = argv;
    return wxEntry(argc, argv);
}
