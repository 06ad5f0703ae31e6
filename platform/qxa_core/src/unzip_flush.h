// Staged files written first and made durable together: each file's
// write-back is started as soon as it is written; when a batch of them is
// written, each is waited for (which reports a failed write of that file)
// and closed; at the end one flush of the file system commits their metadata
// and empties the disk's cache once, instead of once per file.
#ifndef QXA_CORE_UNZIP_FLUSH_H
#define QXA_CORE_UNZIP_FLUSH_H

#include <cstddef>
#include <vector>

namespace QxaCore {
namespace detail {

class CStagedFlush {
public:
    // `folder`: an open folder on the files' file system (not taken over);
    // `batch`: how many written files may wait open.
    CStagedFlush(int folder, size_t batch) : m_folder(folder), m_batch(batch ? batch : 1) {}
    ~CStagedFlush();
    CStagedFlush(const CStagedFlush&) = delete;
    CStagedFlush& operator=(const CStagedFlush&) = delete;

    // Takes the descriptor of a written file known as `tag` and starts its
    // write-back; waits for the batch when it is full. False when a write or
    // close failed: `failedTag` and `err` say which file and why; the
    // descriptors still waiting are closed.
    bool Add(int fd, size_t tag, size_t& failedTag, int& err);
    // Waits for every file still waiting, then flushes the file system. On
    // a failure of that last flush `failedTag` is `allTag`.
    bool FlushAll(size_t allTag, size_t& failedTag, int& err);

private:
    struct Waiting {
        int fd;
        size_t tag;
    };
    bool WaitForBatch(size_t& failedTag, int& err);

    int m_folder;
    size_t m_batch;
    std::vector<Waiting> m_waiting;
};

}  // namespace detail
}  // namespace QxaCore

#endif
