#include "system_paths.h"

#include <cstdlib>

namespace {

#ifdef QXA_PATHS_FROM_ENVIRONMENT
// Only the end-to-end test copy of the program is built with this, so tests
// can move the paths into their own temporary folders.
wxString _override(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    return wxString::FromUTF8(value && *value ? value : fallback);
}
#else
wxString _override(const char*, const char* fallback)
{
    return wxString::FromUTF8(fallback);
}
#endif

}  // namespace

wxString PidFileDirectory()
{
    return _override("QXA_TEST_PID_DIR", "/var/run");
}

wxString DriverControlScript()
{
    return _override("QXA_TEST_DRIVER_SCRIPT", "/opt/qx_agent/SunOS.init");
}

int DriverStepTimeoutMillis()
{
    return 1000 * atoi(_override("QXA_TEST_DRIVER_TIMEOUT", "60").utf8_str());
}
