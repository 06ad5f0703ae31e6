#include "qxa_core/qxa_core.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace QxaCore {

namespace {

// Enough for the error texts, trace and log lines written on the way out.
const size_t kReserveSize = 4 << 20;
std::atomic<void*> _reserve{nullptr};

}  // namespace

void HoldMemoryReserve()
{
    if (_reserve.load())
        return;
    void* block = std::malloc(kReserveSize);
    if (!block)
        return;
    // Touched, so the pages are really the process's and not a promise.
    std::memset(block, 0, kReserveSize);
    void* expected = nullptr;
    if (!_reserve.compare_exchange_strong(expected, block))
        std::free(block);
}

void ReleaseMemoryReserve()
{
    std::free(_reserve.exchange(nullptr));
}

}  // namespace QxaCore
