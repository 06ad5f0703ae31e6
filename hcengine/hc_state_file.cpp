#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hcengine/hc_internal.h"

uint32_t HCApplyFailOpen(uint32_t mask, uint32_t service, bool failOpen)
{
    return failOpen ? (mask | HCServiceBit(service)) : (mask & ~HCServiceBit(service));
}

void HCEncodeStateImage(const uint8_t states[HC_CATEGORY_COUNT], uint32_t failOpenMask,
                        uint8_t image[HC_STATE_IMAGE_SIZE])
{
    const uint32_t count = HC_CATEGORY_COUNT;
    memcpy(image, &count, 4);
    memcpy(image + 4, states, HC_CATEGORY_COUNT);
    memcpy(image + 4 + HC_CATEGORY_COUNT, &failOpenMask, 4);
}

namespace {

bool _write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` with `data` through a temporary file in the same directory,
// so that a reader never sees a partial image. False when `path` cannot be
// replaced at all; a failed write keeps the old file and still counts as tried.
bool _replace_file(const char *path, const uint8_t *data, size_t size)
{
    static std::atomic<unsigned> sequence{0};
    char tmp[256];
    snprintf(tmp, sizeof tmp, "%s.%ld.%u.tmp", path, static_cast<long>(getpid()), sequence++);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool written = _write_all(fd, data, size);
    written = (close(fd) == 0) && written;
    if (!written) {
        unlink(tmp);
        return true;
    }
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return false;
    }
    return true;
}

// Skips `count` bytes; false when the stream ends first.
bool _skip(FILE *file, uint64_t count)
{
    char buf[4096];
    while (count > 0) {
        size_t n = fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(count, sizeof buf)), file);
        if (n == 0)
            return false;
        count -= n;
    }
    return true;
}

}  // namespace

void HCEngine::ReadPersistantStates()
{
    FILE *file = fopen(HC_STATE_FILE, "rb");
    if (file == nullptr)
        return;
    uint32_t count;
    if (fread(&count, sizeof count, 1, file) != 1) {
        fclose(file);
        return;
    }
    uint8_t states[HC_CATEGORY_COUNT];
    size_t take = std::min<size_t>(count, HC_CATEGORY_COUNT);
    if (fread(states, 1, take, file) != take || !_skip(file, count - take)) {
        fclose(file);
        return;
    }
    pthread_mutex_lock(&m_statesMutex);
    memcpy(m_states, states, take);
    pthread_mutex_unlock(&m_statesMutex);
    uint32_t ignoredMask;
    (void)!fread(&ignoredMask, sizeof ignoredMask, 1, file);
    fclose(file);
    for (int id = 0; id < HC_CATEGORY_COUNT; ++id)
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Read health state for category[%d]=0x%.02X", id, GetState(id));
}

void HCEngine::WritePersistantStates()
{
    uint8_t states[HC_CATEGORY_COUNT];
    pthread_mutex_lock(&m_statesMutex);
    memcpy(states, m_states, sizeof states);
    uint32_t mask = m_srvFailOpenState;
    pthread_mutex_unlock(&m_statesMutex);

    uint8_t image[HC_STATE_IMAGE_SIZE];
    HCEncodeStateImage(states, mask, image);
    // A stop must not interrupt the file in the middle of its replacement.
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    bool opened = _replace_file(HC_STATE_FILE, image, sizeof image);
    pthread_setcancelstate(old, nullptr);
    if (!opened)
        return;
    for (int id = 0; id < HC_CATEGORY_COUNT; ++id)
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Write health state for category[%d]=0x%.02X", id, states[id]);
    HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Write services fail-oepn state: 0x%.08X", mask);
}

void HCEngine::UpdateServiceFailOpenState(uint32_t service, bool failOpen)
{
    pthread_mutex_lock(&m_statesMutex);
    uint32_t old = m_srvFailOpenState;
    uint32_t mask = HCApplyFailOpen(old, service, failOpen);
    if (mask == old) {
        pthread_mutex_unlock(&m_statesMutex);
        return;
    }
    m_srvFailOpenState = mask;
    pthread_mutex_unlock(&m_statesMutex);
    HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Update service failopen state to 0x%.08X", mask);
    WritePersistantStates();
}
