#include "nimrelay/nimrelay.h"

#include "catalogue.h"
#include "files.h"
#include "index.h"
#include "wide.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <semaphore.h>
#include <set>
#include <unistd.h>
#include <utility>

using namespace nimrelay;

namespace {

// Serialises repository work between processes; its file is /dev/shm/sem.nimrelay.
const char* const kLockName = "/nimrelay";
constexpr int kLockWaitSeconds = 30;

std::atomic<bool> _started{false};

struct Subscription {
    NIMRELAY_EventCallback callback = nullptr;
    void* user = nullptr;
};

struct RecordedSource {
    std::string folder;
    bool hasProxy = false;
    int proxyType = 0;
    std::wstring host, user, password;
    uint16_t port = 0;
};

}

struct NIMRELAY_Context {
    std::string repository;
    sem_t* lock = SEM_FAILED;
    std::map<int, long> options;
    std::map<int, std::wstring> stringOptions;
    Subscription subscriptions[NIMRELAY_EVENT_COUNT];
    std::vector<RecordedSource> sources; // of the latest request
};

namespace {

struct SelectedProduct {
    NIMRELAY_EntityItem entity;
    std::string folder;
    std::vector<OfferedComponent> components;
};

class RepositoryLock {
public:
    explicit RepositoryLock(sem_t* lock) : m_lock(lock)
    {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kLockWaitSeconds;
        int rc;
        do
            rc = sem_timedwait(m_lock, &deadline);
        while (rc != 0 && errno == EINTR);
        m_held = rc == 0;
    }
    ~RepositoryLock() { if (m_held) sem_post(m_lock); }
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;
    bool held() const { return m_held; }

private:
    sem_t* m_lock;
    bool m_held = false;
};

void emit(NIMRELAY_Context* context, int type, const std::string* information, uint64_t total, uint64_t finished)
{
    const Subscription& subscription = context->subscriptions[type];
    if (!subscription.callback)
        return;
    std::wstring text = information ? widen(*information) : std::wstring();
    NIMRELAY_EventMessage message{information ? &text[0] : nullptr, total, finished};
    subscription.callback(type, &message, subscription.user);
}

std::string inRepository(const NIMRELAY_Context* context, const std::string& relative)
{
    return context->repository + "/" + relative;
}

NIMRELAY_Status recordSources(NIMRELAY_Context* context, const NIMRELAY_Source* sources, long count)
{
    if (count < 0 || (count > 0 && !sources))
        return NIMRELAY_E_ARGUMENT;
    std::vector<RecordedSource> recorded;
    for (long i = 0; i < count; ++i) {
        std::optional<std::string> url = narrow(sources[i].url);
        std::optional<std::string> folder = url ? sourceFolder(*url) : std::nullopt;
        if (!folder)
            return NIMRELAY_E_SOURCE_LOCATION;
        RecordedSource source;
        source.folder = *folder;
        if (const NIMRELAY_Proxy* proxy = sources[i].proxy) {
            source.hasProxy = true;
            source.proxyType = proxy->type;
            source.host = proxy->host ? proxy->host : L"";
            source.user = proxy->user ? proxy->user : L"";
            source.password = proxy->password ? proxy->password : L"";
            source.port = proxy->port;
        }
        recorded.push_back(std::move(source));
    }
    context->sources = std::move(recorded);
    return NIMRELAY_OK;
}

// Picks, for each requested product, the first source that offers it and the
// components that the request covers there.
NIMRELAY_Status select(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                       const NIMRELAY_Source* sources, long sourceCount, std::vector<SelectedProduct>& selected)
{
    if (count < 0 || (count > 0 && !products))
        return NIMRELAY_E_ARGUMENT;
    NIMRELAY_Status status = recordSources(context, sources, sourceCount);
    if (status <= 0)
        return status;
    if (count > 0 && context->sources.empty())
        return NIMRELAY_E_NO_SOURCE;
    std::vector<std::optional<Catalogue>> catalogues(context->sources.size());
    std::set<std::pair<size_t, size_t>> taken;
    for (long p = 0; p < count; ++p) {
        const NIMRELAY_Product& wanted = products[p];
        if (wanted.componentCount < 0 || (wanted.componentCount > 0 && !wanted.components))
            return NIMRELAY_E_ARGUMENT;
        bool offered = false;
        for (size_t s = 0; s < catalogues.size() && !offered; ++s) {
            const std::string& folder = context->sources[s].folder;
            if (!catalogues[s]) {
                std::optional<std::string> text = readFile(folder + "/" + kCatalogueName);
                catalogues[s] = text ? parseCatalogue(*text) : std::nullopt;
                if (!catalogues[s])
                    return NIMRELAY_E_CATALOGUE;
            }
            const Catalogue& catalogue = *catalogues[s];
            for (size_t o = 0; o < catalogue.size(); ++o) {
                if (!matches(wanted.entity, catalogue[o].entity))
                    continue;
                offered = true;
                if (!taken.insert({s, o}).second)
                    continue;
                SelectedProduct product{catalogue[o].entity, folder, {}};
                if (wanted.componentCount == 0) {
                    product.components = catalogue[o].components;
                } else {
                    std::vector<bool> kept(catalogue[o].components.size(), false);
                    for (long c = 0; c < wanted.componentCount; ++c) {
                        bool found = false;
                        for (size_t k = 0; k < kept.size(); ++k)
                            if (matches(wanted.components[c], catalogue[o].components[k].entity))
                                found = kept[k] = true;
                        if (!found)
                            return NIMRELAY_E_NOT_OFFERED;
                    }
                    for (size_t k = 0; k < kept.size(); ++k)
                        if (kept[k])
                            product.components.push_back(catalogue[o].components[k]);
                }
                selected.push_back(std::move(product));
            }
        }
        if (!offered)
            return NIMRELAY_E_NOT_OFFERED;
    }
    return NIMRELAY_OK;
}

NIMRELAY_Information* toInformation(const std::vector<SelectedProduct>& selected)
{
    auto* information = new NIMRELAY_Information{nullptr, static_cast<long>(selected.size())};
    information->products = new NIMRELAY_Product[selected.size()]();
    for (size_t p = 0; p < selected.size(); ++p) {
        NIMRELAY_Product& product = information->products[p];
        product.entity = selected[p].entity;
        product.componentCount = static_cast<long>(selected[p].components.size());
        product.components = new NIMRELAY_EntityItem[selected[p].components.size()]();
        for (size_t c = 0; c < selected[p].components.size(); ++c)
            product.components[c] = selected[p].components[c].entity;
    }
    return information;
}

void destroyInformation(NIMRELAY_Information* information)
{
    if (!information)
        return;
    for (long p = 0; p < information->productCount; ++p)
        delete[] information->products[p].components;
    delete[] information->products;
    delete information;
}

template <typename Body>
NIMRELAY_Status guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return NIMRELAY_E_MEMORY;
    } catch (...) {
        return NIMRELAY_E_FAILED;
    }
}

NIMRELAY_Status loadIndex(const NIMRELAY_Context* context, Index& index)
{
    std::optional<std::string> text = readOptionalFile(inRepository(context, kIndexName));
    if (!text)
        return NIMRELAY_E_REPOSITORY;
    std::optional<Index> parsed = parseIndex(*text);
    if (!parsed)
        return NIMRELAY_E_INDEX;
    index = std::move(*parsed);
    return NIMRELAY_OK;
}

void removeDropped(NIMRELAY_Context* context, const std::vector<std::string>& dropped)
{
    for (const std::string& file : dropped) {
        emit(context, NIMRELAY_EVENT_REMOVEBEGIN, &file, 0, 0);
        if (::unlink(inRepository(context, file).c_str()) != 0 && errno != ENOENT)
            emit(context, NIMRELAY_EVENT_REMOVEFAILED, &file, 0, 0);
    }
}

// Copies the selected components and records them; whatever was copied before
// a failure stays recorded.
NIMRELAY_Status download(NIMRELAY_Context* context, const std::vector<SelectedProduct>& selected)
{
    Index index;
    NIMRELAY_Status status = loadIndex(context, index);
    if (status <= 0)
        return status;
    if (!makeFolders(inRepository(context, kPackagesName)))
        return NIMRELAY_E_REPOSITORY_WRITE;

    uint64_t total = 0;
    for (const SelectedProduct& product : selected)
        for (const OfferedComponent& component : product.components)
            for (const std::string& file : component.files) {
                std::optional<uint64_t> size = fileSize(product.folder + "/" + file);
                if (!size)
                    return NIMRELAY_E_SOURCE_READ;
                total += *size;
            }

    uint64_t finished = 0;
    emit(context, NIMRELAY_EVENT_DOWNLOADBEGIN, nullptr, total, finished);
    status = NIMRELAY_OK;
    for (const SelectedProduct& product : selected) {
        for (const OfferedComponent& component : product.components) {
            IndexEntry entry;
            entry.entity = component.entity;
            for (const std::string& file : component.files) {
                std::string stored = std::string(kPackagesName) + "/" + baseName(file);
                uint64_t before = finished;
                CopyResult copied = copyFile(product.folder + "/" + file, inRepository(context, stored),
                                             [&](uint64_t bytes) {
                                                 finished += bytes;
                                                 emit(context, NIMRELAY_EVENT_PROGRESS, &stored, total, finished);
                                             });
                if (copied != CopyResult::kDone) {
                    status = copied == CopyResult::kSourceFailed ? NIMRELAY_E_SOURCE_READ
                                                                 : NIMRELAY_E_REPOSITORY_WRITE;
                    break;
                }
                emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, finished - before, finished - before);
                entry.files.push_back(stored);
            }
            if (status <= 0)
                break;
            removeDropped(context, recordEntry(index, std::move(entry)));
        }
        if (status <= 0)
            break;
        IndexEntry entry;
        entry.product = true;
        entry.entity = product.entity;
        recordEntry(index, std::move(entry));
    }
    if (!replaceFile(inRepository(context, kIndexName), formatIndex(index)) && status > 0)
        status = NIMRELAY_E_REPOSITORY_WRITE;
    emit(context, NIMRELAY_EVENT_DOWNLOADEND, nullptr, total, finished);
    return status;
}

bool validContext(const NIMRELAY_Context* context)
{
    return context && context->lock != SEM_FAILED;
}

// What a request covers; with download, also copied into the repository.
NIMRELAY_Status answer(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                       const NIMRELAY_Source* sources, long sourceCount, NIMRELAY_Information** information,
                       bool withDownload)
{
    return guarded([&]() -> NIMRELAY_Status {
        if (!validContext(context) || !information)
            return NIMRELAY_E_ARGUMENT;
        *information = nullptr;
        std::vector<SelectedProduct> selected;
        NIMRELAY_Status status = select(context, products, count, sources, sourceCount, selected);
        if (status > 0 && withDownload) {
            RepositoryLock lock(context->lock);
            status = lock.held() ? download(context, selected) : NIMRELAY_E_BUSY;
        }
        if (status > 0)
            *information = toInformation(selected);
        return status;
    });
}

}

extern "C" {

NIMRELAY_Status NIMRELAY_Startup(int)
{
    _started = true;
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_Shutdown(void)
{
    return _started.exchange(false) ? NIMRELAY_OK : NIMRELAY_E_NOT_STARTED;
}

NIMRELAY_Status NIMRELAY_GetVersion(NIM_Version* version)
{
    if (!version)
        return NIMRELAY_E_ARGUMENT;
    *version = {1, 0, 0, 0};
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_CreateContext(NIMRELAY_Context** out, const wchar_t* repositoryPath)
{
    return guarded([&]() -> NIMRELAY_Status {
        if (!out)
            return NIMRELAY_E_ARGUMENT;
        *out = nullptr;
        if (!_started)
            return NIMRELAY_E_NOT_STARTED;
        std::optional<std::string> path = narrow(repositoryPath);
        if (!path || path->empty())
            return NIMRELAY_E_ARGUMENT;
        while (path->size() > 1 && path->back() == '/')
            path->pop_back();
        if (!makeFolders(*path))
            return NIMRELAY_E_REPOSITORY;
        auto* context = new NIMRELAY_Context;
        context->repository = *path;
        context->lock = sem_open(kLockName, O_CREAT, 0660, 1);
        if (context->lock == SEM_FAILED) {
            delete context;
            return NIMRELAY_E_LOCK;
        }
        *out = context;
        return NIMRELAY_OK;
    });
}

void NIMRELAY_DestroyContext(NIMRELAY_Context* context)
{
    if (!context)
        return;
    if (context->lock != SEM_FAILED)
        sem_close(context->lock);
    delete context;
}

NIMRELAY_Status NIMRELAY_SetOption(NIMRELAY_Context* context, int id, long value)
{
    return guarded([&]() -> NIMRELAY_Status {
        if (!validContext(context))
            return NIMRELAY_E_ARGUMENT;
        context->options[id] = value;
        return NIMRELAY_OK;
    });
}

NIMRELAY_Status NIMRELAY_SetStringOption(NIMRELAY_Context* context, int id, const wchar_t* value)
{
    return guarded([&]() -> NIMRELAY_Status {
        if (!validContext(context) || !value)
            return NIMRELAY_E_ARGUMENT;
        context->stringOptions[id] = value;
        return NIMRELAY_OK;
    });
}

NIMRELAY_Status NIMRELAY_SubscribeEvent(NIMRELAY_Context* context, int type, NIMRELAY_EventCallback callback,
                                        void* user)
{
    if (!validContext(context) || type < 0 || type >= NIMRELAY_EVENT_COUNT)
        return NIMRELAY_E_ARGUMENT;
    context->subscriptions[type] = {callback, user};
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_GetInformation(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                                        const NIMRELAY_Source* sources, long sourceCount,
                                        NIMRELAY_Information** information)
{
    return answer(context, products, count, sources, sourceCount, information, false);
}

NIMRELAY_Status NIMRELAY_Duplicate(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                                   const NIMRELAY_Source* sources, long sourceCount,
                                   NIMRELAY_Information** information)
{
    return answer(context, products, count, sources, sourceCount, information, true);
}

NIMRELAY_Status NIMRELAY_ExportComponent(NIMRELAY_Context* context, const NIMRELAY_EntityItem* component,
                                         const wchar_t* destinationDirectory)
{
    return guarded([&]() -> NIMRELAY_Status {
        std::optional<std::string> destination = narrow(destinationDirectory);
        if (!validContext(context) || !component || !destination || destination->empty())
            return NIMRELAY_E_ARGUMENT;
        RepositoryLock lock(context->lock);
        if (!lock.held())
            return NIMRELAY_E_BUSY;
        Index index;
        NIMRELAY_Status status = loadIndex(context, index);
        if (status <= 0)
            return status;
        for (const IndexEntry& entry : index) {
            if (entry.product || !matches(*component, entry.entity))
                continue;
            if (!makeFolders(*destination))
                return NIMRELAY_E_DESTINATION;
            for (const std::string& file : entry.files) {
                CopyResult copied = copyFile(inRepository(context, file), *destination + "/" + baseName(file),
                                             [](uint64_t) {});
                if (copied == CopyResult::kSourceFailed)
                    return NIMRELAY_E_NOT_IN_REPOSITORY;
                if (copied == CopyResult::kTargetFailed)
                    return NIMRELAY_E_DESTINATION;
            }
            return NIMRELAY_OK;
        }
        return NIMRELAY_E_NOT_IN_REPOSITORY;
    });
}

void NIMRELAY_DestroyData(NIMRELAY_Information* information)
{
    destroyInformation(information);
}

}
