// Staged files written first and made durable together: each file's
// write-back is started as soon as it is written; when a batch of them is
// written, each is waited for (which reports a failed write of that file)
// and closed; at the end one flush of the file system commits their metadata
// and empties the disk's cache once, instead of once per file.
#ifndef FDIO_STAGED_FLUSH_H
#define FDIO_STAGED_FLUSH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fdio {

// How many written files are kept open, their write-back started, before they
// are waited for together, given the soft limit of open descriptors: a
// quarter of what the limit leaves, at least 1 and at most 256. Waiting for
// many at once lets the disk take their data in one go.
size_t FlushBatchSize(uint64_t openFilesLimit);
// The same for this process's present limit.
size_t FlushBatchSize();

class StagedFlush {
public:
    // `folder`: an open folder on the files' file system (not taken over);
    // `batch`: how many written files may wait open.
    StagedFlush(int folder, size_t batch) : m_folder(folder), m_batch(batch ? batch : 1) {}
    ~StagedFlush();
    StagedFlush(const StagedFlush&) = delete;
    StagedFlush& operator=(const StagedFlush&) = delete;

    // Takes the descriptor of a written file known as `tag` and starts its
    // write-back; waits for the batch when it is full. False when a write or
    // close failed: `failedTag` and `err` say which file and why; the
    // descriptors still waiting are closed.
    bool Add(int fd, size_t tag, size_t& failedTag, int& err);
    // Waits for every file still waiting, then flushes the file system (not
    // when no file was ever given). On a failure of that last flush
    // `failedTag` is `allTag`.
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
    bool m_added = false;
};

}  // namespace fdio

#endif
