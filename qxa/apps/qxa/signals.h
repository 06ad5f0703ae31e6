// Signal handlers of the host and the description of an escaped exception.
#ifndef QXA_APPS_QXA_SIGNALS_H
#define QXA_APPS_QXA_SIGNALS_H

#include <csignal>
#include <cstddef>

// Describes the exception being handled into `text` (at most `size` bytes),
// without allocating. Call only inside a handler.
void DescribeCurrentException(char* text, size_t size);

void QxaSignalHandler(int sig);
void pass_signal(int sig, siginfo_t* info, void* context);

#endif
