/*
 * Runs the health checks of every category on one worker thread and keeps each category's state
 * byte. The constructor restores the states from the state file, makes the common category plus
 * the table's categories, and hands each one its saved state. InitHCEngine starts the worker; it
 * sleeps until SignalDoHCThread posts a request, then DoHealthCheck runs each category whose
 * services allow it, copies the result into m_states under m_statesMutex, and rewrites the file
 * when any state changed. FiniHCEngine stops the worker, or abandons it when the host's code holds
 * it, keeping its HCWorkerLife until the engine is destroyed.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "hcengine/hc_internal.h"

int HCEngine::MaxRetryCount = 3;

template class Singleton<HCEngine>;

HCEngine::HCEngine()
    : m_doHCThread(), m_doHCThreadCreated(false), m_doHCThreadDoing(false), m_states{0, 0}, m_srvFailOpenState(0),
      m_doHCRequested(false), m_writeRequests(0), m_writerActive(false)
{
    // Initialised first because ReadPersistantStates, called next, locks it.
    pthread_mutex_init(&m_statesMutex, nullptr);
    // The file is read before the categories receive their states, so a restart resumes the saved
    // judgement; without a usable file every state stays at the zero from the initialiser.
    ReadPersistantStates();
    m_commonCategory.SetCategory(HC_CATEGORY_COMMON);
    // The common category is a member, not a heap object, so HCDeleteMadeCategories is told to
    // skip it; a table row with its id is refused as taken.
    m_categories[HC_CATEGORY_COMMON] = &m_commonCategory;
    HCMakeCategories(HCCategoryTable(), m_categories);
    for (uint32_t id = 0; id < HC_CATEGORY_COUNT; ++id) {
        if (HCCategoryBase* category = FindCategory(id))
            category->SetState(m_states[id]);
    }
    pthread_mutex_init(&m_doingMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_cond_init(&m_waitCond, nullptr);
}

HCEngine::~HCEngine()
{
    WritePersistantStates();
    FiniHCEngine();
    // Each abandoned worker is cut off from the engine before the mutexes and categories below are
    // destroyed, so that it never touches them afterwards.
    for (const auto& life : m_abandonedWorkers)
        life->ReleaseEngine(HC_FINI_WAIT_MS);
    pthread_cond_destroy(&m_waitCond);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_doingMutex);
    pthread_mutex_destroy(&m_statesMutex);
    HCDeleteMadeCategories(m_categories, &m_commonCategory);
}

void HCMakeCategories(const std::vector<HCCategoryRow>& rows, std::map<uint32_t, HCCategoryBase*>& categories)
{
    for (const HCCategoryRow& row : rows) {
        // Cycles visit, and the state file keeps, only the first ids.
        if (row.id >= HC_CATEGORY_COUNT || categories.count(row.id) != 0) {
            HC_LOG(HC_LOG_ERR, "[HealthCheck] Category %u refused: its id is taken or not below %d", row.id,
                   static_cast<int>(HC_CATEGORY_COUNT));
            continue;
        }
        HCCategoryBase* category = row.make();
        category->SetCategory(row.id);
        categories[row.id] = category;
    }
}

void HCDeleteMadeCategories(std::map<uint32_t, HCCategoryBase*>& categories, const HCCategoryBase* held)
{
    for (const auto& entry : categories) {
        // The held category is the engine's own member and must not be deleted.
        if (entry.second != held)
            delete entry.second;
    }
    categories.clear();
}

HCCategoryBase* HCEngine::FindCategory(uint32_t category) const
{
    auto it = m_categories.find(category);
    return it == m_categories.end() ? nullptr : it->second;
}

void HCEngine::InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t* record, void* (*thread_start)(void*),
                             bool (*should_run)(void))
{
    if (record == nullptr)
        return;
    record->thread_start = thread_start;
    record->service = service;
    record->type = type;
    record->should_run = should_run;
    // A newly initialised record counts as unhealthy until its first check reports otherwise.
    record->healthy = false;
    record->errorString = nullptr;
}

void HCEngine::RegisterSrv(hc_srv_data_t* record)
{
    if (record == nullptr)
        return;
    HCCategoryBase* category = FindCategory(record->type);
    // A record whose type names no category is dropped without a log.
    if (category == nullptr)
        return;
    category->DumpSrv(record);
    category->RegisterSrv(record);
}

int HCEngine::InitHCEngine()
{
    // A second worker would be lost to FiniHCEngine and outlive the engine.
    if (m_doHCThreadCreated)
        return 0;
    // Requests made while no worker ran are not carried over.
    HCLockedWrite(&m_waitMutex, m_doHCRequested, false);
    auto life = std::make_shared<HCWorkerLife>(this);
    // The thread receives its own heap copy of the shared pointer and deletes it, so the
    // HCWorkerLife lives as long as either side needs it; when creation fails, it is deleted here.
    auto* arg = new std::shared_ptr<HCWorkerLife>(life);
    int rc = pthread_create(&m_doHCThread, nullptr, DoHealthThreadFunc, arg);
    if (rc == 0) {
        m_doHCThreadCreated = true;
        m_worker = std::move(life);
        HC_LOG(HC_LOG_ERR, "Create DOHCThread successfully");
    } else {
        delete arg;
        char buf[128];
        HC_LOG(HC_LOG_ERR, "pthread_create failed: %s(%d)", strerror_r(rc, buf, sizeof buf), rc);
    }
    return rc;
}

void HCEngine::FiniHCEngine()
{
    if (!m_doHCThreadCreated)
        return;
    m_doHCThreadCreated = false;
    std::shared_ptr<HCWorkerLife> life = std::move(m_worker);
    // The stop flag covers a worker in the middle of a cycle: DoHealthCheck starts no further
    // category. The cancel acts only in the worker's two waits, because cancellation is disabled
    // everywhere else.
    life->RequestStop();
    pthread_cancel(m_doHCThread);
    // The worker honours the stop at once unless the host's code holds it.
    const char* where = nullptr;
    // The worker is joined when it ends within HC_FINI_WAIT_MS, or when Abandon finds it already
    // ended; otherwise it is detached and left running.
    if (life->WaitFinished(HC_FINI_WAIT_MS) || !life->Abandon(&where)) {
        pthread_join(m_doHCThread, nullptr);
        return;
    }
    pthread_detach(m_doHCThread);
    // An abandoned worker no longer clears the busy flag, so the engine clears it here; otherwise
    // signals to a later worker would be dropped as busy.
    SetDoHCThreadDoing(false);
    // Workers that have ended since an earlier stop are dropped, so the list does not grow over
    // repeated restarts.
    m_abandonedWorkers.erase(std::remove_if(m_abandonedWorkers.begin(), m_abandonedWorkers.end(),
                                            [](const std::shared_ptr<HCWorkerLife>& w) { return w->IsFinished(); }),
                             m_abandonedWorkers.end());
    m_abandonedWorkers.push_back(std::move(life));
    HC_LOG(HC_LOG_ERR, "DOHCThread did not stop within %d ms, abandoned in %s", HC_FINI_WAIT_MS, where);
}

void HCEngine::SetDoHCThreadDoing(bool doing)
{
    // A request stays pending until its cycle is over, so that requests
    // that slip in while the cycle starts merge with it instead of queueing
    // a second one; it ends before the busy flag does.
    if (!doing) {
        HCLockedWrite(&m_waitMutex, m_doHCRequested, false);
    }
    HCLockedWrite(&m_doingMutex, m_doHCThreadDoing, doing);
}

bool HCEngine::IsDoHCThreadDoing()
{
    return HCLockedRead(&m_doingMutex, m_doHCThreadDoing);
}

void HCEngine::WaitDoHCThread()
{
    HCCancellableWait(&m_waitCond, &m_waitMutex, &m_doHCRequested);
}

void HCEngine::SignalDoHCThread()
{
    // A signal during a cycle is dropped; the pending request clears only when that cycle ends.
    if (IsDoHCThreadDoing()) {
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Doing health check now, give up");
        return;
    }
    // A request is posted only when at least one category would run; ShouldRunHC may call the
    // services' should_run gates on the signalling thread.
    for (uint32_t id = 0; id < HC_CATEGORY_COUNT; ++id) {
        HCCategoryBase* category = FindCategory(id);
        if (category != nullptr && category->ShouldRunHC()) {
            // Remembered, so that a worker not yet waiting still runs it.
            HCLockedWrite(&m_waitMutex, m_doHCRequested, true);
            pthread_cond_signal(&m_waitCond);
            HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Send signal to DoHealthCheck Thread");
            return;
        }
    }
}

namespace {

// Cleanup handler: a cancellation in a wait runs it, so that WaitFinished sees the worker ended.
void _worker_ended(void* life)
{
    static_cast<HCWorkerLife*>(life)->Finished();
}

}  // namespace

void* HCEngine::DoHealthThreadFunc(void* arg)
{
    // Takes over the heap copy passed by InitHCEngine.
    std::shared_ptr<HCWorkerLife> life = std::move(*static_cast<std::shared_ptr<HCWorkerLife>*>(arg));
    delete static_cast<std::shared_ptr<HCWorkerLife>*>(arg);
    HCEngine* engine = life->engine;
    // Lets HCHostCall on this thread record when the worker is inside the host's code.
    HCSetCurrentWorker(life.get());
    // Stops are honoured only in the wait for a request and in the wait for
    // check threads, where nothing of the engine is half done.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_push(_worker_ended, life.get());
    // The loop is left only by cancellation inside a wait, which runs _worker_ended;
    // pthread_cleanup_pop has to stay because it pairs lexically with the push.
    for (;;) {
        engine->WaitDoHCThread();
        life->SetDoing(true);
        engine->DoHealthCheck();
        life->SetDoing(false);
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

void HCEngine::DoHealthCheck()
{
    bool changed = false;
    HCWorkerLife* worker = HCCurrentWorker();
    for (uint32_t id = 0; id < HC_CATEGORY_COUNT; ++id) {
        HCCategoryBase* category = FindCategory(id);
        if (category == nullptr || !category->ShouldRunHC())
            continue;
        // A stop that came while should_run held the worker: no new checks.
        if (worker != nullptr && worker->StopRequested())
            break;
        // The category's check runs without the lock because it can block in the host's code, and
        // GetState callers must not wait on it.
        pthread_mutex_lock(&m_statesMutex);
        uint8_t old = m_states[id];
        pthread_mutex_unlock(&m_statesMutex);

        category->DoHealthCheck();

        pthread_mutex_lock(&m_statesMutex);
        uint8_t now = category->GetState();
        m_states[id] = now;
        pthread_mutex_unlock(&m_statesMutex);
        // The file is rewritten only when at least one category's byte differs, so a cycle with no
        // change writes nothing.
        if (now != old)
            changed = true;
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] %s: m_states[%d]=0x%.02X", "DoHealthCheck", static_cast<int>(id), now);
    }
    if (changed)
        WritePersistantStates();
}

uint8_t HCEngine::GetState(uint32_t category)
{
    // Ids at or above HC_CATEGORY_COUNT have no stored state.
    if (category >= HC_CATEGORY_COUNT)
        return HC_STATE_UNKNOWN;
    return HCLockedRead(&m_statesMutex, m_states[category]);
}

uint32_t HCEngine::GetAbandonedRoutines() const
{
    uint32_t count = 0;
    // The sum covers every category, including the common one.
    for (const auto& entry : m_categories)
        count += entry.second->GetAbandonedRoutines();
    return count;
}

uint32_t HCEngine::GetServiceFailOpenState()
{
    return HCLockedRead(&m_statesMutex, m_srvFailOpenState);
}
