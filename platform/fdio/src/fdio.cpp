/*
 * Reads and writes whole buffers on a descriptor, retrying a call that a signal interrupts (EINTR)
 * and going on after short counts. The writers turn a write of zero bytes into a failure with
 * errno EIO. The positioned variants ask pwrite and pread for offset plus the bytes already done,
 * so the descriptor's own file position is never moved. ReadAllAt fails when the file ends before
 * length bytes, while ReadUpTo stops there and reports how many bytes it got.
 */
#include "fdio/fdio.h"

#include <cerrno>

#include <unistd.h>

namespace fdio {

namespace {

// Goes on through short writes and EINTR; write_from(done) writes the bytes
// from `done` on and returns what write or pwrite does.
template <typename WriteFrom>
bool _write_all(size_t length, WriteFrom write_from)
{
    // A length of 0 skips the loop, so the result is true without any call and errno is left as it
    // was.
    for (size_t done = 0; done < length;) {
        const ssize_t n = write_from(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero count would repeat forever, so it ends the loop as a failure with EIO as its
            // cause; a negative count keeps the errno of write.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    return _write_all(length, [&](size_t done) { return ::write(fd, bytes + done, length - done); });
}

bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset)
{
    const char* bytes = static_cast<const char*>(data);
    return _write_all(length, [&](size_t done) {
        // Each retry starts right after the bytes already written: with offset 12 and 3 of 4 bytes
        // done, it writes 1 byte at 15.
        return ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    });
}

bool ReadAllAt(int fd, void* buf, size_t length, uint64_t offset)
{
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (0) before length bytes also fails, with errno untouched.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadUpTo(int fd, void* buf, size_t length, size_t& done)
{
    for (done = 0; done < length;) {
        const ssize_t n = ReadSome(fd, static_cast<char*>(buf) + done, length - done);
        if (n < 0)
            return false;
        // End of file ends the read as a success; `done` holds the bytes read so far.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadSome(int fd, void* buf, size_t length)
{
    ssize_t n;
    // Only EINTR is retried; -1 with errno for other errors and 0 at end of file are returned as
    // they are.
    do
        n = ::read(fd, buf, length);
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace fdio
