#include "unzip_flush.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace QxaCore {
namespace detail {

CStagedFlush::~CStagedFlush()
{
    for (const Waiting& w : m_waiting)
        ::close(w.fd);
}

bool CStagedFlush::Add(int fd, size_t tag, size_t& failedTag, int& err)
{
    // Only a start; waiting for it and the file system's flush come later.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    m_waiting.push_back({fd, tag});
    return m_waiting.size() < m_batch || WaitForBatch(failedTag, err);
}

bool CStagedFlush::WaitForBatch(size_t& failedTag, int& err)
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

bool CStagedFlush::FlushAll(size_t allTag, size_t& failedTag, int& err)
{
    if (!WaitForBatch(failedTag, err))
        return false;
    // Commits the files' metadata and flushes the disk's cache, once for all
    // of them; also reports any failed write-back on the file system since
    // the folder was opened.
    if (::syncfs(m_folder) == 0)
        return true;
    failedTag = allTag;
    err = errno;
    return false;
}

}  // namespace detail
}  // namespace QxaCore
