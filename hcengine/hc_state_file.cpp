#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fdio/fdio.h"
#include "hcengine/hc_internal.h"

uint32_t HCApplyFailOpen(uint32_t mask, uint32_t service, bool failOpen)
{
    return failOpen ? (mask | HCServiceBit(service)) : (mask & ~HCServiceBit(service));
}

namespace {

// A name beside `path` for the new image: first one of this thread's own,
// then, should someone have planted that one, unpredictable ones.
bool _temp_name(char* out, size_t size, const char* path, int attempt)
{
    uint64_t r = static_cast<uint64_t>(gettid());
    if (attempt > 0 && getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
        r ^= static_cast<uint64_t>(attempt) << 40 ^ static_cast<uint64_t>(clock());
    int n = snprintf(out, size, "%s.%llx.tmp", path, static_cast<unsigned long long>(r));
    return n > 0 && static_cast<size_t>(n) < size;
}

// Replaces `path` with `data` through a new file in the same directory, so
// that a reader never sees a partial image and a planted link is replaced,
// not followed. False when `path` cannot be replaced at all; a failed write
// keeps the old file and still counts as tried.
bool _replace_file(const char* path, const uint8_t* data, size_t size)
{
    char tmp[256];
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (!_temp_name(tmp, sizeof tmp, path, attempt))
            return false;
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool written = fdio::WriteAll(fd, data, size) && fsync(fd) == 0;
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

// Reads a whole small file; the size when it fits into `size`, else -1.
ssize_t _read_small(int fd, uint8_t* buf, size_t size)
{
    size_t done = 0;
    if (!fdio::ReadUpTo(fd, buf, size, done) || done == size)
        return -1;
    return static_cast<ssize_t>(done);
}

}  // namespace

void HCEngine::ReadPersistantStates()
{
    // Others may write the working directory: no link is followed, nothing
    // waits on a FIFO or device, and only a file of the size its count
    // declares is taken.
    int fd = open(HC_STATE_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // No file is the ordinary first start.
        if (errno != ENOENT)
            HC_LOG(HC_LOG_WARN, "[HealthCheck] Ignore health state file: %s",
                   errno == ELOOP ? "not a regular file" : strerror(errno));
        return;
    }
    struct stat st;
    uint8_t data[HC_STATE_FILE_MAX + 1];
    ssize_t size = -1;
    const char* why = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > HC_STATE_FILE_MAX || (size = _read_small(fd, data, sizeof data)) < 0)
        why = "too large or unreadable";
    close(fd);
    uint8_t states[HC_CATEGORY_COUNT];
    size_t taken = 0;
    if (why == nullptr && !HCDecodeStateImage(data, static_cast<size_t>(size), states, &taken))
        why = "size does not match its count";
    if (why != nullptr) {
        HC_LOG(HC_LOG_WARN, "[HealthCheck] Ignore health state file: %s", why);
        return;
    }
    pthread_mutex_lock(&m_statesMutex);
    memcpy(m_states, states, taken);
    pthread_mutex_unlock(&m_statesMutex);
    for (int id = 0; id < HC_CATEGORY_COUNT; ++id)
        HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Read health state for category[%d]=0x%.02X", id, GetState(id));
}

void HCEngine::WritePersistantStates()
{
    // A stop must not interrupt the file in the middle of its replacement.
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    // One writer at a time, and it writes again while newer states came in,
    // so the file always ends with the newest.
    pthread_mutex_lock(&m_statesMutex);
    ++m_writeRequests;
    bool writing = m_writerActive;
    m_writerActive = true;
    pthread_mutex_unlock(&m_statesMutex);
    for (bool more = !writing; more;) {
        uint8_t states[HC_CATEGORY_COUNT];
        pthread_mutex_lock(&m_statesMutex);
        memcpy(states, m_states, sizeof states);
        uint32_t mask = m_srvFailOpenState;
        uint64_t request = m_writeRequests;
        pthread_mutex_unlock(&m_statesMutex);

        uint8_t image[HC_STATE_IMAGE_SIZE];
        HCEncodeStateImage(states, mask, image);
        if (_replace_file(HC_STATE_FILE, image, sizeof image)) {
            for (int id = 0; id < HC_CATEGORY_COUNT; ++id)
                HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Write health state for category[%d]=0x%.02X", id, states[id]);
            HC_LOG(HC_LOG_DEBUG, "[HealthCheck] Write services fail-oepn state: 0x%.08X", mask);
        }
        pthread_mutex_lock(&m_statesMutex);
        more = m_writeRequests != request;
        m_writerActive = more;
        pthread_mutex_unlock(&m_statesMutex);
    }
    pthread_setcancelstate(old, nullptr);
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
