/* Functions behind query_copy_file.  They are hidden from the library's
 * dynamic symbol table and declared here for the unit tests. */
#ifndef COPY_DEDUP_INTERNAL_H
#define COPY_DEDUP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COPYQUERY_META_WRITTEN ((int32_t)0x20000000u)
#define COPYQUERY_COPY_EXISTS ((int32_t)0x20000001u)

/* Mixed into every meta record's check value so that an all-zero record is
 * never valid.  Changing it invalidates every meta file already written. */
#define COPYQUERY_META_CHECK_SALT 0x5A3C96E1u

#define COPYQUERY_META_RECORD_LEN 12u
#define COPYQUERY_NAME_DIGITS 40u

void get_sha1_string(const unsigned char digest[20], char out[COPYQUERY_NAME_DIGITS + 1]);
uint32_t get_timestamp_hash(int64_t t);

/* Whole minutes from t to now, truncated toward zero; a negative count comes
 * back modulo 2^32 so that a record from the future looks very old. */
uint32_t elapsed_minutes_between(int64_t now, int64_t t);
uint32_t get_elapsed_time_in_minute(int64_t t);

void encode_meta_record(int64_t t, unsigned char rec[COPYQUERY_META_RECORD_LEN]);
/* Returns 1 and stores T when the check value matches, else 0. */
int decode_meta_record(const unsigned char rec[COPYQUERY_META_RECORD_LEN], int64_t* t);

/* Returns 1 and stores T when `data` starts with a valid record, else 0. */
int parse_meta_file(const unsigned char* data, size_t len, int64_t* t);

/* A read-only descriptor of `path` when it is a regular file (not followed
 * through a link, opened without waiting), else -1. */
int open_regular_file(const char* path);
/* Returns 1 and stores T when `path` is a regular file holding a valid
 * record, else 0. */
int read_meta_file(const char* path, int64_t* t);

/* Writes a record of the current time to a new file beside `path` and
 * renames it over `path`. */
int32_t create_meta_file(const char* path);
int32_t check_meta_file(const char* path, uint64_t threshold_minutes);
/* A copy is a regular file that can be opened for reading. */
int32_t test_copy_file(const char* path);
int32_t _query_copy_file(const char* dir, const char* copy_name, const char* meta_name, uint64_t threshold_minutes);

#ifdef __cplusplus
}
#endif

#endif
