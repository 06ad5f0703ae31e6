/*
 * Hand-written lower bounds for the two query paths, working on paths computed in advance. Both
 * first hash the inputs with SHA-1. The missing-copy path requires that no regular copy file
 * opens, then writes a 12-byte record to a new temporary file, flushes it and renames it over the
 * meta path. The fresh-copy path requires the copy to open as a regular file and reads 12 bytes of
 * the meta file.
 */
#define _GNU_SOURCE
#define OPENSSL_SUPPRESS_DEPRECATED
#include "floor.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

/* SHA-1 over both 20-byte digests, the kind's native bytes and the name; a failure at any step
   gives 0. */
static int _digest(const struct cq_floor_input* in, unsigned char md[SHA_DIGEST_LENGTH])
{
    SHA_CTX ctx;
    return SHA1_Init(&ctx) > 0 && SHA1_Update(&ctx, in->digest1, 20) > 0 && SHA1_Update(&ctx, in->digest2, 20) > 0 &&
           SHA1_Update(&ctx, &in->kind, sizeof in->kind) > 0 && SHA1_Update(&ctx, in->name, in->name_len) > 0 &&
           SHA1_Final(md, &ctx) > 0;
}

/* Opens without following a link or waiting, and checks for a regular file. */
static int _open_regular(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    /* A descriptor that opened but is not a regular file, such as a folder or FIFO, is closed and
       counted as absent. */
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

int cq_floor_missing_copy(const struct cq_floor_input* in)
{
    static const unsigned char record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char md[SHA_DIGEST_LENGTH];
    char tmp[4096];
    /* A temporary path that would be truncated fails the call instead of writing somewhere else. */
    if (!_digest(in, md) || snprintf(tmp, sizeof tmp, "%s.floor.tmp", in->meta_path) >= (int)sizeof tmp)
        return 0;
    int fd = _open_regular(in->copy_path);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    int ok = write(fd, record, sizeof record) == (ssize_t)sizeof record && fsync(fd) == 0;
    /* The close result is checked even when the write failed, and the descriptor is closed in both
       cases. */
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp, in->meta_path) == 0;
}

int cq_floor_fresh_copy(const struct cq_floor_input* in)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned char record[12];
    if (!_digest(in, md))
        return 0;
    int fd = _open_regular(in->copy_path);
    if (fd < 0)
        return 0;
    close(fd);
    fd = _open_regular(in->meta_path);
    if (fd < 0)
        return 0;
    int ok = read(fd, record, sizeof record) == (ssize_t)sizeof record;
    close(fd);
    return ok;
}
