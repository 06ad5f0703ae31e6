#include "fdio/staged_flush.h"

#include <algorithm>

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fdio {

size_t FlushBatchSize(uint64_t openFilesLimit)
{
    // Descriptors the process may be holding besides: standard streams, the
    // archive or source, the folders, the logs, the libraries' own.
    const uint64_t reserved = 64;
    if (openFilesLimit <= reserved + 4)
        return 1;
    return static_cast<size_t>(std::min<uint64_t>((openFilesLimit - reserved) / 4, 256));
}

size_t FlushBatchSize()
{
    struct rlimit files {};
    return FlushBatchSize(::getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<uint64_t>(files.rlim_cur) : 0);
}

StagedFlush::~StagedFlush()
{
    for (const Waiting& w : m_waiting)
        ::close(w.fd);
}

bool StagedFlush::Add(int fd, size_t tag, size_t& failedTag, int& err)
{
    // Only a start; waiting for it and the file system's flush come later.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    m_waiting.push_back({fd, tag});
    m_added = true;
    return m_waiting.size() < m_batch || WaitForBatch(failedTag, err);
}

bool StagedFlush::WaitForBatch(size_t& failedTag, int& err)
{
    const unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    bool ok = true;
    for (const Waiting& w : m_waiting) {
        // The wait reports a failed write-back of this file's data; a file
        // system without it (EINVAL, ESPIPE) is covered by the flush below.
        const bool written = !ok || ::sync_file_range(w.fd, 0, 0, all) == 0 || errno == EINVAL || errno == ESPIPE;
        const int writeErr = errno;
        const bool closed = ::close(w.fd) == 0;
        if (ok && (!written || !closed)) {
            ok = false;
            failedTag = w.tag;
            err = written ? errno : writeErr;
        }
    }
    m_waiting.clear();
    return ok;
}

bool StagedFlush::FlushAll(size_t allTag, size_t& failedTag, int& err)
{
    if (!WaitForBatch(failedTag, err))
        return false;
    if (!m_added)
        return true;
    // Commits the files' metadata and flushes the disk's cache, once for all
    // of them; also reports any failed write-back on the file system since
    // the folder was opened.
    if (::syncfs(m_folder) == 0)
        return true;
    failedTag = allTag;
    err = errno;
    return false;
}

}  // namespace fdio
