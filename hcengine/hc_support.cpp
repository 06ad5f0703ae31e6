// Logging and the cancellation-safe waits shared by the engine and the monitors.
#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hcengine/hc_internal.h"

bool HCLogEnabled(int level)
{
    // The host may change the mask at any time from any thread.
    uint32_t mask = __atomic_load_n(&tavo_log_mask, __ATOMIC_RELAXED);
    return level >= 0 && level < 32 && ((mask >> level) & 1u) != 0;
}

void HCLog(int level, const char* file, int line, const char* func, const char* fmt, ...)
{
    if (!HCLogEnabled(level))
        return;
    char small[256];
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (len >= static_cast<int>(sizeof small)) {
        text.resize(static_cast<size_t>(len) + 1);
        vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<size_t>(len));
    } else if (len >= 0) {
        text.assign(small, static_cast<size_t>(len));
    }
    va_end(again);
    const char* slash = strrchr(file, '/');
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "[qx_am/%d] | %s | %s:%d:%s", level, text.c_str(), slash ? slash + 1 : file,
          line, func);
}

void HCUnlockMutex(void* mutex)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void HCCancellableWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* flag)
{
    pthread_mutex_lock(mutex);
    pthread_cleanup_push(HCUnlockMutex, mutex);
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    // A stop that came while the thread was busy acts here, even when a
    // request is already waiting.
    pthread_testcancel();
    if (flag == nullptr) {
        pthread_cond_wait(cond, mutex);
    } else {
        while (!*flag)
            pthread_cond_wait(cond, mutex);
    }
    pthread_setcancelstate(old, nullptr);
    pthread_cleanup_pop(1);
}
