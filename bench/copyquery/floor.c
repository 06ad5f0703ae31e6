#define OPENSSL_SUPPRESS_DEPRECATED
#include "floor.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

static int _digest(const struct cq_floor_input *in, unsigned char md[SHA_DIGEST_LENGTH])
{
    SHA_CTX ctx;
    return SHA1_Init(&ctx) > 0
        && SHA1_Update(&ctx, in->digest1, 20) > 0
        && SHA1_Update(&ctx, in->digest2, 20) > 0
        && SHA1_Update(&ctx, &in->kind, sizeof in->kind) > 0
        && SHA1_Update(&ctx, in->name, in->name_len) > 0
        && SHA1_Final(md, &ctx) > 0;
}

int cq_floor_missing_copy(const struct cq_floor_input *in)
{
    static const unsigned char record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char md[SHA_DIGEST_LENGTH];
    if (!_digest(in, md))
        return 0;
    int fd = open(in->copy_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    fd = open(in->meta_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    int ok = write(fd, record, sizeof record) == (ssize_t)sizeof record;
    return close(fd) == 0 && ok;
}

int cq_floor_fresh_copy(const struct cq_floor_input *in)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned char record[12];
    if (!_digest(in, md))
        return 0;
    int fd = open(in->copy_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    fd = open(in->meta_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int ok = read(fd, record, sizeof record) == (ssize_t)sizeof record;
    close(fd);
    return ok;
}
