// The worker's life beside the engine: a stop waits a bounded time for the
// worker and then abandons it where the host's code holds it. An abandoned
// worker goes on once the host lets it, until its next cancellation point;
// if the engine is gone by then, it stays parked inside the host call.
#include <time.h>
#include <unistd.h>

#include "hcengine/hc_internal.h"

namespace {

thread_local HCWorkerLife* _current_worker = nullptr;

timespec _deadline_in(int ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

[[noreturn]] void _park_for_ever()
{
    for (;;)
        sleep(3600);
}

}  // namespace

HCWorkerLife* HCCurrentWorker()
{
    return _current_worker;
}

void HCSetCurrentWorker(HCWorkerLife* worker)
{
    _current_worker = worker;
}

HCWorkerLife::HCWorkerLife(HCEngine* owner)
    : engine(owner), stopping(false), finished(false), abandoned(false), engineGone(false), hostCall(nullptr)
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attr);
    pthread_condattr_destroy(&attr);
}

HCWorkerLife::~HCWorkerLife()
{
    pthread_cond_destroy(&changed);
    pthread_mutex_destroy(&mutex);
}

void HCWorkerLife::EnterHostCall(const char* name)
{
    pthread_mutex_lock(&mutex);
    bool gone = engineGone;
    hostCall = name;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    if (gone)
        _park_for_ever();
}

void HCWorkerLife::LeaveHostCall()
{
    pthread_mutex_lock(&mutex);
    bool gone = engineGone;
    hostCall = nullptr;
    pthread_mutex_unlock(&mutex);
    if (gone)
        _park_for_ever();
}

void HCWorkerLife::SetDoing(bool doing)
{
    pthread_mutex_lock(&mutex);
    if (!abandoned)
        engine->SetDoHCThreadDoing(doing);
    pthread_mutex_unlock(&mutex);
}

void HCWorkerLife::RequestStop()
{
    HCLockedWrite(&mutex, stopping, true);
}

bool HCWorkerLife::StopRequested()
{
    return HCLockedRead(&mutex, stopping);
}

void HCWorkerLife::Finished()
{
    pthread_mutex_lock(&mutex);
    // Still ours: the stop waiting for this thread keeps the engine alive.
    if (!abandoned)
        engine->SetDoHCThreadDoing(false);
    finished = true;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

bool HCWorkerLife::WaitFinished(int ms)
{
    timespec deadline = _deadline_in(ms);
    pthread_mutex_lock(&mutex);
    int rc = 0;
    while (!finished && rc == 0)
        rc = pthread_cond_timedwait(&changed, &mutex, &deadline);
    bool done = finished;
    pthread_mutex_unlock(&mutex);
    return done;
}

bool HCWorkerLife::Abandon(const char** where)
{
    pthread_mutex_lock(&mutex);
    bool stuck = !finished;
    if (stuck)
        abandoned = true;
    *where = hostCall != nullptr ? hostCall : "the engine";
    pthread_mutex_unlock(&mutex);
    return stuck;
}

void HCWorkerLife::ReleaseEngine(int ms)
{
    timespec deadline = _deadline_in(ms);
    pthread_mutex_lock(&mutex);
    int rc = 0;
    while (!finished && hostCall == nullptr && rc == 0)
        rc = pthread_cond_timedwait(&changed, &mutex, &deadline);
    engineGone = true;
    pthread_mutex_unlock(&mutex);
}

bool HCWorkerLife::IsFinished()
{
    return HCLockedRead(&mutex, finished);
}
