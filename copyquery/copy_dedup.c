/*
 * Derives a stable 40-digit file name from two 20-byte digests, a kind and a short name, then asks
 * the file layer whether a copy under that name exists and whether its meta record is fresh.
 * query_copy_file checks every argument before anything is hashed or written. It then hashes the
 * inputs with SHA-1 and renders the digest as uppercase hex. It adds the ".qtn" and ".meta"
 * extensions and hands both names, joined to dir, to _query_copy_file. The meta path is built and
 * checked before the copy path, because every outcome ends by reading or writing the meta file.
 */
#define _GNU_SOURCE
#define OPENSSL_SUPPRESS_DEPRECATED
#include "copyquery.h"
#include "copy_dedup_internal.h"

#include <limits.h>
#include <string.h>

/* Only the declarations are used: SHA1_Init, SHA1_Update and SHA1_Final are
 * resolved against the loading process, which links the crypto library. */
#include <openssl/sha.h>

/* Both extensions follow the 40 digits; the longer one sets the buffer size: 40 + 5 (".meta") + 1
   NUL = 46, which is COPYQUERY_NAME_BUF_LEN. */
static const char _copy_ext[] = ".qtn";
static const char _meta_ext[] = ".meta";

/* Each byte becomes two digits, high nibble first, so 0x0A gives "0A". Twenty bytes fill positions
   0 to 39, and the NUL goes at position 40. */
void get_sha1_string(const unsigned char digest[20], char out[COPYQUERY_NAME_DIGITS + 1])
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < 20; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    out[COPYQUERY_NAME_DIGITS] = '\0';
}

/* A longer path would be refused by the kernel anyway, so "does not fit" is
 * treated exactly like a failed open; nothing is ever truncated. */
static int _join_path(char out[PATH_MAX], const char* dir, const char* file)
{
    size_t dir_len = strlen(dir);
    size_t file_len = strlen(file);
    /* The +1 leaves room for the NUL, so the join succeeds only when dir_len + file_len <=
       PATH_MAX - 1. */
    if (dir_len + file_len + 1 > PATH_MAX)
        return 0;
    memcpy(out, dir, dir_len);
    /* Copying file_len + 1 bytes carries the file name's terminator, so out is a complete string. */
    memcpy(out + dir_len, file, file_len + 1);
    return 1;
}

int32_t _query_copy_file(const char* dir, const char* copy_name, const char* meta_name, uint64_t threshold_minutes)
{
    char copy_path[PATH_MAX];
    char meta_path[PATH_MAX];
    /* Whether or not the copy exists, the answer would be a meta file that
     * cannot be written. */
    if (!_join_path(meta_path, dir, meta_name))
        return COPYQUERY_META_NOT_WRITTEN;

    /* A copy path that does not fit counts as a missing copy. In both cases a new meta record is
       written, and MISSING is returned unless that write failed. */
    if (!_join_path(copy_path, dir, copy_name) || test_copy_file(copy_path) != COPYQUERY_COPY_EXISTS) {
        int32_t rc = create_meta_file(meta_path);
        return COPYQUERY_IS_ERROR(rc) ? rc : COPYQUERY_COPY_MISSING;
    }
    /* The copy exists, so the answer is FRESH, REFRESHED or the meta file's write error. */
    return check_meta_file(meta_path, threshold_minutes);
}

/* Hashes digest1 and digest2 (20 bytes each), then the 8 bytes of kind in host byte order, then
   name without its NUL. The && chain stops at the first call that does not return a positive value
   and yields 0. */
static int _derive_digest(const unsigned char* digest1, const unsigned char* digest2, uint64_t kind, const char* name,
                          size_t name_len, unsigned char out[SHA_DIGEST_LENGTH])
{
    SHA_CTX ctx;
    return SHA1_Init(&ctx) > 0 && SHA1_Update(&ctx, digest1, COPYQUERY_DIGEST_LEN) > 0 &&
           SHA1_Update(&ctx, digest2, COPYQUERY_DIGEST_LEN) > 0 && SHA1_Update(&ctx, &kind, sizeof kind) > 0 &&
           SHA1_Update(&ctx, name, name_len) > 0 && SHA1_Final(out, &ctx) > 0;
}

/* Copies exactly the 40 digits without their NUL and then ext with its own NUL. out must hold 40 +
   strlen(ext) + 1 bytes. */
static void _with_ext(char out[COPYQUERY_NAME_BUF_LEN], const char* digits, const char* ext)
{
    memcpy(out, digits, COPYQUERY_NAME_DIGITS);
    strcpy(out + COPYQUERY_NAME_DIGITS, ext);
}

int32_t query_copy_file(const char* dir, const unsigned char* digest1, const unsigned char* digest2, uint64_t kind,
                        const char* name, uint64_t threshold_minutes, uint64_t* name_buf_len, char* name_buf)
{
    /* These checks come first, so a refused call has written nothing, not even *name_buf_len. */
    if (!dir || !digest1 || !digest2 || !name || !name_buf_len)
        return COPYQUERY_BAD_ARGUMENT;
    /* kind may range from 0 to 4. Any larger value changes nothing and is refused. */
    if (kind > COPYQUERY_MAX_KIND)
        return COPYQUERY_BAD_ARGUMENT;
    /* A null buffer, or a length below 46, stores 46 in *name_buf_len, so the caller can retry
       with a buffer of that size. */
    if (!name_buf || *name_buf_len < COPYQUERY_NAME_BUF_LEN) {
        *name_buf_len = COPYQUERY_NAME_BUF_LEN;
        return COPYQUERY_BUFFER_TOO_SMALL;
    }
    /* The scan is capped at 65 bytes, so an unterminated name is never read further. A result of
       65 means the name is longer than the 64 allowed. */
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
    /* The digits are copied after the query, whatever rc says, so the caller learns the name even
       on META_NOT_WRITTEN. The copy is 41 bytes, including the NUL. */
    memcpy(name_buf, digits, COPYQUERY_NAME_DIGITS + 1);
    return rc;
}
