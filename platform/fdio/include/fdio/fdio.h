// Whole transfers on a file descriptor: the loops that go on through short
// reads and writes and through EINTR. Async-signal-safe; nothing allocates.
#ifndef FDIO_FDIO_H
#define FDIO_FDIO_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace fdio {

// Writes all `length` bytes of `data`. False on failure with errno set (EIO
// for a write that made no progress); true at once for `length` 0.
bool WriteAll(int fd, const void* data, size_t length);

// Writes all `length` bytes of `data` at `offset` with pwrite, leaving the
// file position alone. False on failure with errno set (EIO for a write that
// made no progress); true at once for `length` 0.
bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset);

// Reads exactly `length` bytes at `offset` with pread, leaving the file
// position alone. False on an error (errno set) or when the file ends first
// (errno as it was).
bool ReadAllAt(int fd, void* buf, size_t length, uint64_t offset);

// Reads until `length` bytes are in `buf` or the file ends; `done` says how
// many arrived, on failure too. False on an error, with errno set.
bool ReadUpTo(int fd, void* buf, size_t length, size_t& done);

// One read, repeated while EINTR interrupts it: read's result.
ssize_t ReadSome(int fd, void* buf, size_t length);

}  // namespace fdio

#endif
