#include "qxa_core/qxa_core.h"

// No profiler is linked in; the script thread's idle/running marks have no effect.
extern "C" void profiler_idle(void) {}
extern "C" void profiler_running(void) {}
