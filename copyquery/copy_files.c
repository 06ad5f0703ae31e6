/* The copy test and the meta file.  The directory may be writable by others,
 * so nothing here follows a link, waits on a FIFO or device, or writes into
 * a file that is already there: the meta record is written to a new file and
 * renamed over the old one, so readers see the old or the new record whole. */
#define _GNU_SOURCE
#include "copyquery.h"
#include "copy_dedup_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

uint32_t get_timestamp_hash(int64_t t)
{
    uint64_t u = (uint64_t)t;
    return (uint32_t)(u >> 32) ^ (uint32_t)u ^ COPYQUERY_META_CHECK_SALT;
}

uint32_t elapsed_minutes_between(int64_t now, int64_t t)
{
    /* Subtracting as doubles cannot overflow, whatever T a damaged file holds. */
    double minutes = ((double)now - (double)t) / 60.0;
    return (uint32_t)(uint64_t)(int64_t)minutes;
}

uint32_t get_elapsed_time_in_minute(int64_t t)
{
    return elapsed_minutes_between((int64_t)time(NULL), t);
}

void encode_meta_record(int64_t t, unsigned char rec[COPYQUERY_META_RECORD_LEN])
{
    uint32_t check = get_timestamp_hash(t);
    memcpy(rec, &check, sizeof check);
    memcpy(rec + sizeof check, &t, sizeof t);
}

int decode_meta_record(const unsigned char rec[COPYQUERY_META_RECORD_LEN], int64_t* t)
{
    uint32_t check;
    int64_t stamp;
    memcpy(&check, rec, sizeof check);
    memcpy(&stamp, rec + sizeof check, sizeof stamp);
    if (check != get_timestamp_hash(stamp))
        return 0;
    *t = stamp;
    return 1;
}

int parse_meta_file(const unsigned char* data, size_t len, int64_t* t)
{
    return len >= COPYQUERY_META_RECORD_LEN && decode_meta_record(data, t);
}

int open_regular_file(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads up to `len` bytes; returns how many there were. */
static size_t _read_upto(int fd, unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

static int _write_full(int fd, const unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += (size_t)n;
    }
    return 1;
}

int read_meta_file(const char* path, int64_t* t)
{
    int fd = open_regular_file(path);
    if (fd < 0)
        return 0;
    unsigned char rec[COPYQUERY_META_RECORD_LEN];
    size_t len = _read_upto(fd, rec, sizeof rec);
    close(fd);
    return parse_meta_file(rec, len, t);
}

/* A name beside `path` for the new record: first one of this thread's own
 * (no other live thread on the system has its id, and reusing it keeps the
 * directory from filling with names), then, should someone have planted
 * that one, unpredictable ones. */
static int _temp_name(char* out, size_t size, const char* path, int attempt)
{
    uint64_t r = (uint64_t)gettid();
    if (attempt > 0 && getrandom(&r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        r = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)gettid() << 16);
    }
    int n = snprintf(out, size, "%s.%llx.tmp", path, (unsigned long long)r);
    return n > 0 && (size_t)n < size;
}

int32_t create_meta_file(const char* path)
{
    unsigned char rec[COPYQUERY_META_RECORD_LEN];
    encode_meta_record((int64_t)time(NULL), rec);

    char tmp[PATH_MAX];
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (!_temp_name(tmp, sizeof tmp, path, attempt))
            return COPYQUERY_META_NOT_WRITTEN;
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return COPYQUERY_META_NOT_WRITTEN;
    }
    if (fd < 0)
        return COPYQUERY_META_NOT_WRITTEN;
    int written = _write_full(fd, rec, sizeof rec) && fsync(fd) == 0;
    /* Some file systems only report a failed write when the file is closed. */
    if (close(fd) != 0)
        written = 0;
    if (!written || rename(tmp, path) != 0) {
        unlink(tmp);
        return COPYQUERY_META_NOT_WRITTEN;
    }
    return COPYQUERY_META_WRITTEN;
}

int32_t check_meta_file(const char* path, uint64_t threshold_minutes)
{
    int64_t t;
    if (read_meta_file(path, &t) && get_elapsed_time_in_minute(t) <= threshold_minutes)
        return COPYQUERY_COPY_FRESH;
    int32_t rc = create_meta_file(path);
    return COPYQUERY_IS_ERROR(rc) ? rc : COPYQUERY_COPY_REFRESHED;
}

int32_t test_copy_file(const char* path)
{
    int fd = open_regular_file(path);
    if (fd < 0)
        return COPYQUERY_COPY_MISSING;
    close(fd);
    return COPYQUERY_COPY_EXISTS;
}
