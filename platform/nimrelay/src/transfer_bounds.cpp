#include "transfer_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

namespace nimrelay {

const char* const kMinRateVariable = "NIMRELAY_MIN_RATE";
const char* const kRateWindowVariable = "NIMRELAY_RATE_WINDOW";

namespace {

// Samples closer together than this are not kept: the guard needs no finer
// grain than a tenth of a second to judge a window of whole seconds.
constexpr int64_t kSampleStepMs = 100;

std::optional<int64_t> _whole_number(const char* text, int64_t lowest, int64_t highest)
{
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < lowest || value > highest)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

TransferBounds transferBoundsFrom(const char* minRateText, const char* windowText, int64_t receiveCap)
{
    TransferBounds bounds;
    if (std::optional<int64_t> rate = _whole_number(minRateText, 1, 1000000000))
        bounds.minRate = *rate;
    if (std::optional<int64_t> seconds = _whole_number(windowText, 1, 3600))
        bounds.windowSeconds = *seconds;
    if (receiveCap > 0)
        bounds.minRate = std::max<int64_t>(1, std::min(bounds.minRate, receiveCap / 2));
    return bounds;
}

int64_t deadlineMs(FetchKind kind, uint64_t size, const TransferBounds& bounds)
{
    uint64_t budget = kind == FetchKind::kCatalogue   ? kCatalogueBudget
                      : kind == FetchKind::kSignature ? kSignatureBudget
                                                      : size;
    int64_t rate = std::max<int64_t>(1, bounds.minRate);
    int64_t window = std::max<int64_t>(1, bounds.windowSeconds);
    // Whole seconds, rounded up; a size beyond any sensible time is capped
    // where the arithmetic stays exact.
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 1000 / 4;
    uint64_t forBytes = budget / static_cast<uint64_t>(rate) + (budget % static_cast<uint64_t>(rate) ? 1 : 0);
    int64_t seconds =
        std::min<int64_t>(kLongest, 2 * window + static_cast<int64_t>(std::min<uint64_t>(forBytes, kLongest)));
    return seconds * 1000;
}

RateGuard::RateGuard(const TransferBounds& bounds, int64_t startMs)
    : m_windowMs(std::max<int64_t>(1, bounds.windowSeconds) * 1000),
      m_floor(static_cast<uint64_t>(std::max<int64_t>(1, bounds.minRate)) *
              static_cast<uint64_t>(std::max<int64_t>(1, bounds.windowSeconds))),
      m_startMs(startMs)
{
    m_samples.emplace_back(startMs, 0);
}

bool RateGuard::keepsUp(int64_t nowMs, uint64_t bytes)
{
    if (nowMs - m_samples.back().first >= kSampleStepMs)
        m_samples.emplace_back(nowMs, bytes);
    if (nowMs - m_startMs < m_windowMs)
        return true;
    // The reference is the latest sample at least a window old.
    while (m_samples.size() > 1 && nowMs - m_samples[1].first >= m_windowMs)
        m_samples.pop_front();
    uint64_t since = m_samples.front().second;
    return bytes < since || bytes - since >= m_floor;
}

}  // namespace nimrelay
