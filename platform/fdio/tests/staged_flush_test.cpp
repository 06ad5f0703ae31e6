/*
 * Tests StagedFlush's batching and its report of which file failed, using fresh temporary folders,
 * and tests how FlushBatchSize maps an open-files limit to a batch size. Each run also checks that
 * every descriptor given to StagedFlush is closed afterwards, whether the run succeeded or failed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "testsupport/temp_dir.h"
#include "fdio/staged_flush.h"

using fdio::StagedFlush;

namespace {

// Creates a new file (O_EXCL fails if it exists), writes 4 bytes and returns the still open
// descriptor.
int _written(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "data", 4), 4);
    return fd;
}

bool _open(int fd)
{
    // F_GETFD fails on a descriptor that is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// Each case: how many files, the batch, which of them (if any) has a
// descriptor that is no longer valid when its turn comes, and whether the
// folder given for the final flush is valid.
TEST(StagedFlush, WaitsInBatchesFlushesOnceAndNamesWhatFailed)
{
    const struct {
        const char* what;
        size_t files, batch;
        int broken;  // -1: none
        bool folderValid;
        bool ok;
        size_t failedTag;
        int err;
    } cases[] = {
        {"all good, batches of 2", 5, 2, -1, true, true, 0, 0},
        {"all good, one batch", 3, 10, -1, true, true, 0, 0},
        {"batch of 0 counts as 1", 2, 0, -1, true, true, 0, 0},
        {"broken descriptor in a full batch", 4, 2, 1, true, false, 1, EBADF},
        {"broken descriptor in the last batch", 5, 2, 4, true, false, 4, EBADF},
        {"the file system flush fails", 3, 2, -1, false, false, 99, EBADF},
        {"no file given: no flush to fail", 0, 2, -1, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        // A folder of -1 makes the final syncfs fail with EBADF; the case with no files shows that
        // FlushAll then skips it.
        const int folder = c.folderValid ? ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        std::vector<int> fds;
        bool ok = true;
        size_t failed = 0;
        int err = 0;
        {
            // Inner scope, so the destructor has closed whatever still waits before the checks.
            StagedFlush flush(folder, c.batch);
            for (size_t i = 0; i < c.files && ok; ++i) {
                int fd = _written(dir / ("f" + std::to_string(i)));
                if (static_cast<int>(i) == c.broken) {
                    ::close(fd);
                    fd = 1 << 20;  // never an open descriptor
                }
                fds.push_back(fd);
                // Example: 4 files, batch 2, file 1 broken. Add of file 1 fills the batch, and the
                // wait reports tag 1 with EBADF; the loop stops at that false result.
                ok = flush.Add(fd, i, failed, err);
            }
            if (ok)
                ok = flush.FlushAll(99, failed, err);
        }
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(failed, c.failedTag);
            EXPECT_EQ(err, c.err);
        }
        for (int fd : fds)
            EXPECT_FALSE(_open(fd)) << "descriptor " << fd << " left open";
        if (folder >= 0)
            ::close(folder);
    }
}

TEST(StagedFlush, BatchFollowsTheOpenFilesLimit)
{
    const struct {
        uint64_t limit;
        size_t batch;
    } cases[] = {
        {0, 1}, {20, 1}, {68, 1}, {72, 2}, {1024, 240}, {1088, 256}, {4096, 256}, {UINT64_MAX, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(fdio::FlushBatchSize(c.limit), c.batch);
    }
}
