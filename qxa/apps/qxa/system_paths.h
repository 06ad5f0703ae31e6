// Fixed system paths and limits of an installed agent.
#ifndef QXA_APPS_QXA_SYSTEM_PATHS_H
#define QXA_APPS_QXA_SYSTEM_PATHS_H

#include <wx/string.h>

// Folder of the pid file: "/var/run".
wxString PidFileDirectory();
// The kernel-driver control script: "/opt/qx_agent/SunOS.init".
wxString DriverControlScript();
// How long the driver control script may run before it is killed and the
// supervisor goes on: 60 seconds.
int DriverStepTimeoutMillis();

#endif
