/* Copy query: tells whether a stored copy of a piece of content exists in a
 * directory and whether its meta record is fresh.  The library takes
 * SHA1_Init, SHA1_Update and SHA1_Final from the process that loads it. */
#ifndef COPYQUERY_H
#define COPYQUERY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The top two bits of every result are its severity; 3 means an error. */
#define COPYQUERY_IS_ERROR(rc) ((((uint32_t)(rc)) >> 30) == 3u)

/* No copy; the meta file has just been written.  The ordinary first answer. */
#define COPYQUERY_COPY_MISSING ((int32_t)0xE0000001u)
/* The copy exists and its meta record is within the threshold. */
#define COPYQUERY_COPY_FRESH ((int32_t)0x20000002u)
/* The copy exists; its meta record was missing, damaged or too old and has
 * just been rewritten. */
#define COPYQUERY_COPY_REFRESHED ((int32_t)0x20000003u)
#define COPYQUERY_BAD_ARGUMENT ((int32_t)0xE0000003u)
#define COPYQUERY_SHA1_FAILED ((int32_t)0xE0000005u)
/* name_buf is null or too short; the needed length has been stored. */
#define COPYQUERY_BUFFER_TOO_SMALL ((int32_t)0xE0000006u)
/* The meta file could not be written; the copy test's outcome is lost. */
#define COPYQUERY_META_NOT_WRITTEN ((int32_t)0xE0000007u)

#define COPYQUERY_DIGEST_LEN 20u
#define COPYQUERY_MAX_KIND 4u
#define COPYQUERY_MAX_NAME_LEN 64u
/* Length the caller must offer in *name_buf_len. */
#define COPYQUERY_NAME_BUF_LEN 46u

#if defined(__GNUC__)
#define COPYQUERY_EXPORT __attribute__((visibility("default")))
#else
#define COPYQUERY_EXPORT
#endif

/* dir must end with "/": the file names are appended to it unchanged.
 * digest1 and digest2 point to COPYQUERY_DIGEST_LEN bytes each.  On return
 * name_buf holds the 40-digit derived name and a NUL whenever the arguments
 * were accepted and the digest could be computed. */
COPYQUERY_EXPORT int32_t query_copy_file(const char* dir, const unsigned char* digest1, const unsigned char* digest2,
                                         uint64_t kind, const char* name, uint64_t threshold_minutes,
                                         uint64_t* name_buf_len, char* name_buf);

#ifdef __cplusplus
}
#endif

#endif
