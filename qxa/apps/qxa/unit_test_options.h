// The value of "--unittest": the test scripts, then the runner's options.
//
//   SPEC [--pattern LUAPATTERN]... [--exclude LUAPATTERN]... [--junit FILE]
//        [--tap FILE] [--no-init]
//
// SPEC is a path whose file name may hold the wildcards * and ?; the
// options begin at the first " --" (a blank and two dashes) and are words
// separated by blanks. The runner (lua/tests/qxaunit.lua) reads the same
// grammar from the whole value, which the host hands it unchanged; the
// host reads it to check SPEC and the options before anything runs, and to
// learn "--no-init".
#ifndef QXA_APPS_QXA_UNIT_TEST_OPTIONS_H
#define QXA_APPS_QXA_UNIT_TEST_OPTIONS_H

#include <string>

#include <wx/string.h>

struct UnitTestRequest {
    wxString spec;            // the test scripts
    bool withoutApp = false;  // "--no-init": no module load, init or shutdown
    std::string problem;      // not empty: the options are wrong, and why
};

// Splits and checks `value`; never touches the system.
UnitTestRequest ParseUnitTestValue(const wxString& value);

#endif
