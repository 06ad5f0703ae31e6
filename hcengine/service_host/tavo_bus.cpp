/*
 * Implements the tavo_* symbols the library takes from its host as an in-process bus.
 * tavo_event_alloc hands out a reference-counted HostEvent, send_tavo_event_async queues it with a
 * second reference, and one delivery thread pops each event, calls the handler and drops that
 * reference while the sender's tavo_event_release drops the other; whichever drop is last frees
 * the payload and the record. One Bus under one mutex holds the queue, the counters and the
 * fault-injection settings, and TavoBusStop delivers what is queued before joining the thread.
 */
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "hcengine/service_host/service_host.h"

// Read atomically by HCLogEnabled; with 0 no level is enabled until HostSetLogMask sets bits.
uint32_t tavo_log_mask = 0;

namespace {

// The engine only ever holds &head; send and release cast it back, which holds because head sits
// at offset 0.
struct HostEvent {
    tavo_event_t head;  // first, so the engine's view of the record is ours
    // One reference from tavo_event_alloc plus one per accepted send; the record is freed when the
    // count reaches 0.
    std::atomic<int> refs;
};
static_assert(offsetof(HostEvent, head) == 0, "head leads the record");

struct Bus {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<HostEvent*> queue;
    size_t capacity = 0;
    bool running = false;
    // True while the handler runs outside the lock, so TavoBusDrain does not report idle halfway
    // through a delivery.
    bool delivering = false;
    int sendError = 0;
    int failAllocs = 0;
    std::function<void()> sendHook;
    TavoEventHandler handler;
    std::thread thread;
    TavoBusStats stats{};
};

Bus& _bus()
{
    // Built on first use, so a send made before TavoBusStart finds running false and is refused
    // with ESHUTDOWN.
    static Bus bus;
    return bus;
}

// Only the drop that takes refs from 1 to 0 frees. Example: alloc gives 1, an accepted send 2,
// delivery drops to 1, the sender's release to 0 and frees data through free_data, then the
// record.
void _drop_ref(HostEvent* event)
{
    if (event->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (event->head.free_data != nullptr)
        event->head.free_data(event->head.data);
    delete event;
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    --bus.stats.live;
}

// Leaves the loop only once the bus is stopped and the queue is empty, so a stop still delivers
// what was queued. The handler runs unlocked, so it may call bus functions without deadlocking.
void _deliver()
{
    Bus& bus = _bus();
    std::unique_lock<std::mutex> lock(bus.mutex);
    for (;;) {
        bus.wake.wait(lock, [&] { return !bus.queue.empty() || !bus.running; });
        if (bus.queue.empty())
            break;
        HostEvent* event = bus.queue.front();
        bus.queue.pop_front();
        bus.delivering = true;
        lock.unlock();
        if (bus.handler)
            bus.handler(event->head);
        _drop_ref(event);
        lock.lock();
        bus.delivering = false;
        if (bus.queue.empty())
            bus.idle.notify_all();
    }
    // Wakes drainers once more at stop, when the queue is empty and nothing is delivering.
    bus.idle.notify_all();
}

}  // namespace

// The flags are ignored; an injected failure returns null without counting the record as allocated
// or live.
tavo_event_t* tavo_event_alloc(int)
{
    Bus& bus = _bus();
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        if (bus.failAllocs > 0) {
            --bus.failAllocs;
            return nullptr;
        }
        ++bus.stats.allocated;
        ++bus.stats.live;
    }
    // Value-initialised, so head.free_data and head.data start null.
    auto* event = new HostEvent();
    event->refs.store(1, std::memory_order_relaxed);
    return &event->head;
}

// The hook is copied under the lock and run outside it, so a hook that blocks does not hold up the
// bus. Checks then go in order: injected error, stopped bus (ESHUTDOWN), full queue (EAGAIN). A
// refused event gains no reference, so the sender's release frees it.
int send_tavo_event_async(tavo_event_t* head)
{
    auto* event = reinterpret_cast<HostEvent*>(head);
    Bus& bus = _bus();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        hook = bus.sendHook;
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> lock(bus.mutex);
    int rc = bus.sendError;
    if (rc == 0 && !bus.running)
        rc = ESHUTDOWN;
    if (rc == 0 && bus.queue.size() >= bus.capacity)
        rc = EAGAIN;
    if (rc != 0) {
        ++bus.stats.refused;
        return rc;
    }
    event->refs.fetch_add(1, std::memory_order_relaxed);
    bus.queue.push_back(event);
    ++bus.stats.accepted;
    bus.wake.notify_one();
    return 0;
}

void tavo_event_release(tavo_event_t* head)
{
    {
        Bus& bus = _bus();
        std::lock_guard<std::mutex> lock(bus.mutex);
        ++bus.stats.released;
    }
    _drop_ref(reinterpret_cast<HostEvent*>(head));
}

// A null payload is ignored and not counted.
void tavo_event_free_hc_cat_common(void* data)
{
    auto* payload = static_cast<tavo_hc_cat_common_event*>(data);
    if (payload == nullptr)
        return;
    free(payload->message);
    free(payload);
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    ++bus.stats.payloadsFreed;
}

// A second start while running is ignored, keeping the first handler and capacity.
void TavoBusStart(TavoEventHandler handler, size_t capacity)
{
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    if (bus.running)
        return;
    bus.handler = std::move(handler);
    bus.capacity = capacity;
    bus.running = true;
    bus.thread = std::thread(_deliver);
}

void TavoBusStop()
{
    Bus& bus = _bus();
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        if (!bus.running)
            return;
        bus.running = false;
        bus.wake.notify_all();
    }
    bus.thread.join();
    std::lock_guard<std::mutex> lock(bus.mutex);
    // Cleared after the join so whatever the handler captured is released.
    bus.handler = nullptr;
}

bool TavoBusDrain(int timeoutMs)
{
    Bus& bus = _bus();
    std::unique_lock<std::mutex> lock(bus.mutex);
    // Does not need the bus to be running; false only when the wait times out.
    return bus.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return bus.queue.empty() && !bus.delivering; });
}

void TavoBusSetSendError(int rc)
{
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.sendError = rc;
}

void TavoBusFailAllocs(int count)
{
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.failAllocs = count;
}

void TavoBusSetSendHook(std::function<void()> hook)
{
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.sendHook = std::move(hook);
}

TavoBusStats TavoBusGetStats()
{
    Bus& bus = _bus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.stats;
}

void HostSetLogMask(uint32_t mask)
{
    __atomic_store_n(&tavo_log_mask, mask, __ATOMIC_RELAXED);
}

hc_srv_data_t* HostRecordOf(void* arg)
{
    // The routine's argument is &record->service, so subtracting that member's offset gives back
    // the record.
    return reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
}

// Both phases share one deadline: the engine is signalled every millisecond until `started` holds,
// then IsDoHCThreadDoing is polled until the cycle ends.
bool HostDriveCycle(HCEngine& engine, const std::function<bool()>& started, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!started()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        engine.SignalDoHCThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (engine.IsDoHCThreadDoing()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
