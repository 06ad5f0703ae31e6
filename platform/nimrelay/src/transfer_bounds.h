// How long a network transfer may take, as plain functions of their inputs.
//
// Every transfer must keep a minimum average rate over a sliding window
// (1000 bytes a second over 60 seconds unless NIMRELAY_MIN_RATE and
// NIMRELAY_RATE_WINDOW say otherwise), and every fetch of a file, its retries
// included, ends by a deadline derived from the most bytes it may have: twice
// the window plus that size at the minimum rate. A catalogue counts as a file
// of kCatalogueBudget bytes and its signature as one of kSignatureBudget,
// whatever their caps in bytes, so that a trickling mirror is soon left for
// the next one.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace nimrelay {

struct TransferBounds {
    int64_t minRate = 1000;  // bytes per second, averaged over the window
    int64_t windowSeconds = 60;
};

// The variables that change the defaults.
extern const char* const kMinRateVariable;
extern const char* const kRateWindowVariable;

// The defaults, changed by texts of whole numbers: a rate of 1 to 10^9 bytes
// per second, a window of 1 to 3600 seconds; anything else keeps the default.
// With a receive cap (bytes per second, 0 for none) the rate asked for is at
// most half the cap, so that a capped transfer never trips its own floor.
TransferBounds transferBoundsFrom(const char* minRateText, const char* windowText, int64_t receiveCap);

// What a fetch moves, for its deadline.
enum class FetchKind { kFile, kCatalogue, kSignature };
constexpr uint64_t kCatalogueBudget = 1000000;
constexpr uint64_t kSignatureBudget = 4096;

// Milliseconds from the start of a fetch (retries included) to its end at
// the latest; size is the declared size of a file.
int64_t deadlineMs(FetchKind kind, uint64_t size, const TransferBounds& bounds);

// Watches one transfer attempt: told the bytes received so far at moments
// in milliseconds (of any clock that only goes forward), it answers false
// once a whole window has passed with fewer than minRate × window bytes in
// the latest window.
class RateGuard {
public:
    RateGuard(const TransferBounds& bounds, int64_t startMs);
    bool keepsUp(int64_t nowMs, uint64_t bytes);

private:
    int64_t m_windowMs;
    uint64_t m_floor;  // bytes a window must bring
    int64_t m_startMs;
    std::deque<std::pair<int64_t, uint64_t>> m_samples;  // oldest first
};

}  // namespace nimrelay
