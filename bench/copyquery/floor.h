#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What any safe implementation of a copy query has to do, with the paths
 * already known: the SHA-1 over the inputs, the open of the copy without
 * following a link and its regular-file check, and the 12-byte read of the
 * meta file (checked alike) or its write to a new file that is flushed and
 * renamed over the old one. */
struct cq_floor_input {
    const unsigned char* digest1;
    const unsigned char* digest2;
    uint64_t kind;
    const char* name;
    size_t name_len;
    const char* copy_path;
    const char* meta_path;
};

/* Each returns 1 when the files behaved as the path expects. */
int cq_floor_missing_copy(const struct cq_floor_input* in);
int cq_floor_fresh_copy(const struct cq_floor_input* in);

#ifdef __cplusplus
}
#endif
