// The stand-in for the agent service process that loads libhcengine: it owns
// the log mask and a reference-counted event bus (the tavo_* symbols the
// library takes from its host), plus a few helpers for driving checks.
#ifndef PLATFORM_SERVICE_HOST_SERVICE_HOST_H
#define PLATFORM_SERVICE_HOST_SERVICE_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "hcengine/hcengine.h"

// Receives each delivered event on the bus's delivery thread.
using TavoEventHandler = std::function<void(const tavo_event_t&)>;

struct TavoBusStats {
    long allocated;  // records handed out by tavo_event_alloc
    long accepted;   // sends queued
    long refused;    // sends turned down
    long released;   // tavo_event_release calls
    long live;       // records not yet freed
    long payloadsFreed;
};

// Starts delivery; sends are refused (ESHUTDOWN) while the bus is stopped.
void TavoBusStart(TavoEventHandler handler, size_t capacity = 64);
// Delivers what is queued, then stops.
void TavoBusStop();
// Waits until nothing is queued or being delivered; false on time-out.
bool TavoBusDrain(int timeoutMs);
// Fault injection: refuse every send with `rc` (0 accepts again), or make the
// next `count` allocations fail.
void TavoBusSetSendError(int rc);
void TavoBusFailAllocs(int count);
// Runs `hook` at the start of every send (null: none), as a host whose bus
// blocks or is slow would.
void TavoBusSetSendHook(std::function<void()> hook);
TavoBusStats TavoBusGetStats();

void HostSetLogMask(uint32_t mask);

// The record whose check routine was started with `arg`.
hc_srv_data_t* HostRecordOf(void* arg);

// Requests a cycle until `started` says it began (a request only reaches a
// worker that is waiting, so one may be lost), then waits for the cycle to
// end. False when it did not begin or end within `timeoutMs`.
bool HostDriveCycle(HCEngine& engine, const std::function<bool()>& started, int timeoutMs);

#endif  // PLATFORM_SERVICE_HOST_SERVICE_HOST_H
