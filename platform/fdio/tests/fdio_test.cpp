/*
 * Tests fdio's helpers in two ways. A table of cases runs each call against a closed descriptor,
 * /dev/full, a pipe or a small file, and checks its result, errno, byte count, the data and the
 * file position. Two threaded tests then keep a pipe writer or reader blocked, interrupt it with
 * SIGUSR1, and check that the whole data still arrives.
 */
#include "fdio/fdio.h"

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Counts handler runs across threads; each InterruptingSignal starts it again at zero.
std::atomic<int> _signals{0};

void _count_signal(int)
{
    ++_signals;
}

// SIGUSR1 interrupts a blocked read or write (no SA_RESTART) while the object
// lives, so the call returns EINTR or a short count.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action = {};
        action.sa_handler = _count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The previous action is saved so the destructor can restore it.
        sigaction(SIGUSR1, &action, &m_previous);
        _signals = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &m_previous, nullptr); }

private:
    struct sigaction m_previous;
};

std::string _pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// A descriptor number nothing has open.
int _closed_descriptor()
{
    // Takes the lowest free number from 900 up and closes it again, so the number is free when the
    // case runs.
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
    close(fd);
    return fd;
}

// Which fdio function a case calls.
enum class Call { Write, WriteAt, ReadAt, ReadUpTo, ReadSome };

// errno is EDOM before each call; a case expecting EDOM expects it untouched.
struct Case {
    const char* name;
    Call call;
    const char*
        target;  // "closed", "/dev/full", "pipe", "file": the ten bytes of _pattern(10), "copy": a writable copy
    size_t length;
    uint64_t offset;
    bool ok;
    int err;
    size_t done;  // ReadUpTo's count, ReadSome's result; for reads that succeed, the bytes from `offset`
};

// Example: "positioned read past the end" asks for bytes 6 to 10 of a ten-byte file; pread gives 4
// and then 0, so the call fails and errno stays EDOM.
const Case kCases[] = {
    {"write to a closed descriptor", Call::Write, "closed", 4, 0, false, EBADF, 0},
    {"write to a full disk", Call::Write, "/dev/full", 4, 0, false, ENOSPC, 0},
    {"write of nothing tries nothing", Call::Write, "closed", 0, 0, true, EDOM, 0},
    {"positioned write inside the file", Call::WriteAt, "copy", 4, 3, true, EDOM, 0},
    {"positioned write past the end", Call::WriteAt, "copy", 4, 12, true, EDOM, 0},
    {"positioned write to a full disk", Call::WriteAt, "/dev/full", 4, 0, false, ENOSPC, 0},
    {"positioned write to a pipe", Call::WriteAt, "pipe", 4, 0, false, ESPIPE, 0},
    {"positioned write to a closed descriptor", Call::WriteAt, "closed", 4, 0, false, EBADF, 0},
    {"positioned write of nothing tries nothing", Call::WriteAt, "closed", 0, 0, true, EDOM, 0},
    {"positioned read of the whole file", Call::ReadAt, "file", 10, 0, true, EDOM, 10},
    {"positioned read of the tail", Call::ReadAt, "file", 4, 6, true, EDOM, 4},
    {"positioned read past the end", Call::ReadAt, "file", 5, 6, false, EDOM, 0},
    {"positioned read at the end", Call::ReadAt, "file", 1, 10, false, EDOM, 0},
    {"positioned read of a closed descriptor", Call::ReadAt, "closed", 4, 0, false, EBADF, 0},
    {"positioned read of a pipe", Call::ReadAt, "pipe", 4, 0, false, ESPIPE, 0},
    {"positioned read of nothing tries nothing", Call::ReadAt, "closed", 0, 0, true, EDOM, 0},
    {"read up to more than the file", Call::ReadUpTo, "file", 16, 0, true, EDOM, 10},
    {"read up to less than the file", Call::ReadUpTo, "file", 4, 0, true, EDOM, 4},
    {"read up to nothing tries nothing", Call::ReadUpTo, "closed", 0, 0, true, EDOM, 0},
    {"read up to from a closed descriptor", Call::ReadUpTo, "closed", 4, 0, false, EBADF, 0},
    {"read some of the file", Call::ReadSome, "file", 16, 0, true, EDOM, 10},
    {"read some from a closed descriptor", Call::ReadSome, "closed", 4, 0, false, EBADF, 0},
};

TEST(Fdio, EndsAndErrorsAsDocumented)
{
    testsupport::TempDir dir("fdio_test_");
    const std::string content = _pattern(10);
    ASSERT_TRUE(testsupport::WriteFile(dir / "file", content));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int ends[2] = {-1, -1};
        int fd = -1;
        const std::string target = c.target;
        if (target == "closed")
            fd = _closed_descriptor();
        else if (target == "pipe" && pipe2(ends, O_CLOEXEC) == 0)
            fd = ends[0];
        else if (target == "file")
            fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
        else if (target == "copy" && testsupport::WriteFile(dir / "copy", content))
            fd = open((dir / "copy").c_str(), O_RDWR | O_CLOEXEC);
        else if (target == "/dev/full")
            fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        // Each target string leads to one branch; an unknown target or a failed setup leaves fd at
        // -1 and stops the test here.
        ASSERT_GE(fd, 0);
        const std::string data = _pattern(c.length);
        // One byte more than the length, so &buf[0] is valid even for a length of 0.
        std::string buf(c.length + 1, '\0');
        bool ok = false;
        size_t done = 0;
        // None of these calls sets EDOM, so finding it afterwards shows that no failing call was
        // made.
        errno = EDOM;
        switch (c.call) {
        case Call::Write: ok = fdio::WriteAll(fd, data.data(), c.length); break;
        case Call::WriteAt: ok = fdio::WriteAllAt(fd, data.data(), c.length, c.offset); break;
        case Call::ReadAt: ok = fdio::ReadAllAt(fd, &buf[0], c.length, c.offset); break;
        case Call::ReadUpTo: ok = fdio::ReadUpTo(fd, &buf[0], c.length, done); break;
        case Call::ReadSome: {
            const ssize_t n = fdio::ReadSome(fd, &buf[0], c.length);
            ok = n >= 0;
            done = ok ? static_cast<size_t>(n) : 0;
            break;
        }
        }
        // Taken right after the call, before any test macro can change errno.
        const int err = errno;
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        // ReadAllAt reports no count; when it succeeds it has read exactly length bytes.
        if (c.call == Call::ReadAt && ok)
            done = c.length;
        EXPECT_EQ(done, c.done);
        if (c.call != Call::Write && c.call != Call::WriteAt && ok) {
            EXPECT_EQ(buf.substr(0, done), content.substr(static_cast<size_t>(c.offset), done));
        }
        if (c.call == Call::ReadAt && target == "file") {
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "a positioned read moves no file position";
        }
        if (c.call == Call::WriteAt && target == "copy") {
            std::string written = content;
            // Expected content: the file grows with zero bytes up to offset plus length, then the
            // data overwrites it. Offset 12 and length 4 give 16 bytes, with zeros at 10 and 11;
            // offset 3 keeps 10 bytes and replaces bytes 3 to 6.
            written.resize(std::max(written.size(), static_cast<size_t>(c.offset) + c.length), '\0');
            written.replace(static_cast<size_t>(c.offset), c.length, data);
            EXPECT_EQ(testsupport::ReadFile(dir / "copy"), written);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "a positioned write moves no file position";
        }
        // For a pipe both ends are closed; the closed descriptor is not closed again.
        if (target == "pipe") {
            close(ends[0]);
            close(ends[1]);
        } else if (target != "closed") {
            close(fd);
        }
    }
}

TEST(Fdio, WriteAllGoesOnThroughShortWritesAndInterruptions)
{
    InterruptingSignal interrupting;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // A one-page pipe keeps the writer blocked, so signals land mid-write.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    // 256 KiB is far more than the one-page pipe holds, so the writer blocks many times.
    const std::string sent = _pattern(256 * 1024);
    bool ok = false;
    std::thread writer([&] {
        // Closing the write end gives the reader end of file, which ends its loop.
        ok = fdio::WriteAll(ends[1], sent.data(), sent.size());
        close(ends[1]);
    });
    std::string received;
    char buf[1000];
    for (int reads = 0;; ++reads) {
        // Every fourth read, the writer thread alone is signalled, so the signal interrupts its
        // blocked write.
        if (reads % 4 == 0)
            pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = read(ends[0], buf, sizeof buf);
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    close(ends[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // Shows that at least one signal reached the writer.
    EXPECT_GT(_signals.load(), 0);
}

// Bytes arrive in pieces, each after a signal has interrupted the waiting
// reader; the read ends at the length asked for or where the writer stops.
TEST(Fdio, ReadUpToGoesOnThroughShortReadsAndInterruptions)
{
    // The first row asks for 20001 of 40000 bytes, so the read stops in the middle of a piece; the
    // second asks for 80000, so it stops at end of file with 40000.
    const size_t piece = 1000, pieces = 40;
    const std::string sent = _pattern(piece * pieces);
    const struct {
        size_t length;
        size_t done;
    } rows[] = {{piece * pieces / 2 + 1, piece * pieces / 2 + 1}, {piece * pieces * 2, piece * pieces}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        InterruptingSignal interrupting;
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::string buf(row.length, '\0');
        size_t done = 0;
        bool ok = false;
        std::thread reader([&] { ok = fdio::ReadUpTo(ends[0], &buf[0], row.length, done); });
        for (size_t i = 0; i < pieces; ++i) {
            // The pause gives the reader time to block in read before the signal arrives.
            usleep(1000);
            pthread_kill(reader.native_handle(), SIGUSR1);
            EXPECT_TRUE(fdio::WriteAll(ends[1], sent.data() + i * piece, piece));
        }
        // End of file for the reader; the second row ends here.
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_TRUE(ok);
        EXPECT_EQ(done, row.done);
        EXPECT_TRUE(buf.compare(0, done, sent, 0, done) == 0);
        EXPECT_GT(_signals.load(), 0);
    }
}

}  // namespace
