// Library-internal helpers: logging and the engine's plain decision rules.
#ifndef HCENGINE_HC_INTERNAL_H
#define HCENGINE_HC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hcengine/hcengine.h"

enum { HC_LOG_CRIT = 2, HC_LOG_ERR = 3, HC_LOG_WARN = 4, HC_LOG_NOTICE = 5, HC_LOG_DEBUG = 7 };

bool HCLogEnabled(int level);
void HCLog(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define HC_LOG(level, ...) HCLog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

inline uint32_t HCServiceBit(uint32_t service) { return 1u << (service % 32); }

enum class HCEvent { None, Connected, Disconnected };
struct HCJudgement {
    uint8_t state;
    HCEvent event;
};
// Next state of a category and the event it announces, given its current
// state and whether every registered service was healthy.
HCJudgement HCJudge(uint8_t state, bool healthy);
// Bits of the services whose last check was healthy.
uint32_t HCHealthyMask(const std::vector<hc_srv_data_t *> &srvs);
uint32_t HCApplyFailOpen(uint32_t mask, uint32_t service, bool failOpen);

#define HC_STATE_FILE "health_state"
enum { HC_STATE_IMAGE_SIZE = 4 + HC_CATEGORY_COUNT + 4 };
void HCEncodeStateImage(const uint8_t states[HC_CATEGORY_COUNT], uint32_t failOpenMask,
                        uint8_t image[HC_STATE_IMAGE_SIZE]);

// Waits once on `cond`. The calling thread runs with cancellation disabled
// except here; a cancellation in the wait still releases `mutex`.
void HCCancellableWait(pthread_cond_t *cond, pthread_mutex_t *mutex);
void HCUnlockMutex(void *mutex);

#endif  // HCENGINE_HC_INTERNAL_H
