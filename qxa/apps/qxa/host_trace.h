// Trace lines of the host program, all under one module.
#ifndef QXA_APPS_QXA_HOST_TRACE_H
#define QXA_APPS_QXA_HOST_TRACE_H

#include <wx/string.h>

#include <qxa_core/qxa_core.h>

// The module of every trace line of the host.
inline constexpr char kHostTraceModule[] = "Appl";

// Trace under the host's module, only when it is enabled.
#define QXA_TRACE(...)                                                                                                 \
    do {                                                                                                               \
        if (QxaCore::LogTraceIsEnabled(kHostTraceModule))                                                              \
            QxaCore::LogTrace(kHostTraceModule, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__));          \
    } while (0)

#endif
