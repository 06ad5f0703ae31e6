#define _GNU_SOURCE
#define OPENSSL_SUPPRESS_DEPRECATED
#include "copyquery.h"
#include "copy_dedup_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Only the declarations are used: SHA1_Init, SHA1_Update and SHA1_Final are
 * resolved against the loading process, which links the crypto library. */
#include <openssl/sha.h>

static const char _copy_ext[] = ".qtn";
static const char _meta_ext[] = ".meta";

void get_sha1_string(const unsigned char digest[20], char out[COPYQUERY_NAME_DIGITS + 1])
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < 20; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    out[COPYQUERY_NAME_DIGITS] = '\0';
}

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

int decode_meta_record(const unsigned char rec[COPYQUERY_META_RECORD_LEN], int64_t *t)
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

/* A longer path would be refused by the kernel anyway, so "does not fit" is
 * treated exactly like a failed open; nothing is ever truncated. */
static int _join_path(char out[PATH_MAX], const char *dir, const char *file)
{
    size_t dir_len = strlen(dir);
    size_t file_len = strlen(file);
    if (dir_len + file_len + 1 > PATH_MAX)
        return 0;
    memcpy(out, dir, dir_len);
    memcpy(out + dir_len, file, file_len + 1);
    return 1;
}

static int _read_full(int fd, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += (size_t)n;
    }
    return 1;
}

static int _write_full(int fd, const unsigned char *buf, size_t len)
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

int32_t create_meta_file(const char *path)
{
    unsigned char rec[COPYQUERY_META_RECORD_LEN];
    encode_meta_record((int64_t)time(NULL), rec);

    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return COPYQUERY_META_NOT_WRITTEN;
    int written = _write_full(fd, rec, sizeof rec);
    /* Some file systems only report a failed write when the file is closed. */
    if (close(fd) != 0)
        written = 0;
    return written ? COPYQUERY_META_WRITTEN : COPYQUERY_META_NOT_WRITTEN;
}

int32_t check_meta_file(const char *path, uint64_t threshold_minutes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char rec[COPYQUERY_META_RECORD_LEN];
        int read_ok = _read_full(fd, rec, sizeof rec);
        close(fd);
        int64_t t;
        if (read_ok && decode_meta_record(rec, &t)
            && get_elapsed_time_in_minute(t) <= threshold_minutes)
            return COPYQUERY_COPY_FRESH;
    }
    int32_t rc = create_meta_file(path);
    return COPYQUERY_IS_ERROR(rc) ? rc : COPYQUERY_COPY_REFRESHED;
}

static int32_t _test_copy_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return COPYQUERY_COPY_MISSING;
    close(fd);
    return COPYQUERY_COPY_EXISTS;
}

int32_t _query_copy_file(const char *dir, const char *copy_name,
                         const char *meta_name, uint64_t threshold_minutes)
{
    char copy_path[PATH_MAX];
    char meta_path[PATH_MAX];
    /* Whether or not the copy exists, the answer would be a meta file that
     * cannot be written. */
    if (!_join_path(meta_path, dir, meta_name))
        return COPYQUERY_META_NOT_WRITTEN;

    if (!_join_path(copy_path, dir, copy_name)
        || _test_copy_file(copy_path) != COPYQUERY_COPY_EXISTS) {
        int32_t rc = create_meta_file(meta_path);
        return COPYQUERY_IS_ERROR(rc) ? rc : COPYQUERY_COPY_MISSING;
    }
    return check_meta_file(meta_path, threshold_minutes);
}

static int _derive_digest(const unsigned char *digest1, const unsigned char *digest2,
                          uint64_t kind, const char *name, size_t name_len,
                          unsigned char out[SHA_DIGEST_LENGTH])
{
    SHA_CTX ctx;
    return SHA1_Init(&ctx) > 0
        && SHA1_Update(&ctx, digest1, COPYQUERY_DIGEST_LEN) > 0
        && SHA1_Update(&ctx, digest2, COPYQUERY_DIGEST_LEN) > 0
        && SHA1_Update(&ctx, &kind, sizeof kind) > 0
        && SHA1_Update(&ctx, name, name_len) > 0
        && SHA1_Final(out, &ctx) > 0;
}

static void _with_ext(char out[COPYQUERY_NAME_BUF_LEN], const char *digits, const char *ext)
{
    memcpy(out, digits, COPYQUERY_NAME_DIGITS);
    strcpy(out + COPYQUERY_NAME_DIGITS, ext);
}

int32_t query_copy_file(const char *dir, const unsigned char *digest1,
                        const unsigned char *digest2, uint64_t kind,
                        const char *name, uint64_t threshold_minutes,
                        uint64_t *name_buf_len, char *name_buf)
{
    if (!dir || !digest1 || !digest2 || !name || !name_buf_len)
        return COPYQUERY_BAD_ARGUMENT;
    if (kind > COPYQUERY_MAX_KIND)
        return COPYQUERY_BAD_ARGUMENT;
    if (!name_buf || *name_buf_len < COPYQUERY_NAME_BUF_LEN) {
        *name_buf_len = COPYQUERY_NAME_BUF_LEN;
        return COPYQUERY_BUFFER_TOO_SMALL;
    }
    size_t name_len = strnlen(name, COPYQUERY_MAX_NAME_LEN + 1);
    if (name_len > COPYQUERY_MAX_NAME_LEN)
        return COPYQUERY_BAD_ARGUMENT;

    unsigned char digest[SHA_DIGEST_LENGTH];
    if (!_derive_digest(digest1, digest2, kind, name, name_len, digest))
        return COPYQUERY_SHA1_FAILED;

    char digits[COPYQUERY_NAME_DIGITS + 1];
    char copy_name[COPYQUERY_NAME_BUF_LEN];
    char meta_name[COPYQUERY_NAME_BUF_LEN];
    get_sha1_string(digest, digits);
    _with_ext(copy_name, digits, _copy_ext);
    _with_ext(meta_name, digits, _meta_ext);

    int32_t rc = _query_copy_file(dir, copy_name, meta_name, threshold_minutes);
    memcpy(name_buf, digits, COPYQUERY_NAME_DIGITS + 1);
    return rc;
}
