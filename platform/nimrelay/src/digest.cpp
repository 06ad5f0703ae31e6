/*
 * Computes lowercase hex SHA-256 digests with OpenSSL, either of a string, of a whole file from
 * offset 0, or of a file while it is being written. Hasher wraps one EVP context and remembers any
 * failure. RunningDigest feeds Hasher the writes it is told of, in order. When those writes did
 * not cover the file exactly from its start, it falls back to reading the file.
 */
#include "digest.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

namespace {

std::string _hex(const unsigned char* bytes, unsigned length)
{
    // Each byte becomes two digits, high half first: 0x3a gives "3a".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

}  // namespace

class Hasher {
public:
    Hasher() : m_context(EVP_MD_CTX_new())
    {
        // A failed init or update leaves m_ok false, and add then skips OpenSSL, so the failure
        // shows up once, in finish.
        m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1;
    }
    ~Hasher() { EVP_MD_CTX_free(m_context); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void add(const void* data, size_t size) { m_ok = m_ok && EVP_DigestUpdate(m_context, data, size) == 1; }
    std::optional<std::string> finish()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &length) != 1)
            return std::nullopt;
        return _hex(digest, length);
    }

private:
    EVP_MD_CTX* m_context;
    bool m_ok;
};

bool isDigestText(const std::string& text)
{
    return text.size() == kDigestHexLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string digestOf(const std::string& bytes)
{
    Hasher hasher;
    hasher.add(bytes.data(), bytes.size());
    // A failed hash gives an empty string.
    return hasher.finish().value_or("");
}

std::optional<FileDigest> digestOfFile(int fd)
{
    // The size is counted from the bytes read rather than taken from fstat, so it matches what was
    // hashed.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return std::nullopt;
    Hasher hasher;
    FileDigest result;
    char buffer[64 * 1024];
    ssize_t n;
    while ((n = fdio::ReadSome(fd, buffer, sizeof buffer)) > 0) {
        hasher.add(buffer, static_cast<size_t>(n));
        result.size += static_cast<uint64_t>(n);
    }
    if (n < 0)
        return std::nullopt;
    std::optional<std::string> digest = hasher.finish();
    if (!digest)
        return std::nullopt;
    result.sha256 = *digest;
    return result;
}

RunningDigest::RunningDigest()
{
    restart();
}

RunningDigest::~RunningDigest() = default;

void RunningDigest::restart()
{
    m_hasher = std::make_unique<Hasher>();
    m_hashed = 0;
    m_whole = true;
}

void RunningDigest::add(uint64_t offset, const void* data, size_t size)
{
    // Any gap, overlap or reordering stops hashing for good. Writes at 0 (100 bytes) and then at
    // 100 (50 bytes) keep it whole with 150 hashed, but a following write at 200 does not.
    if (!m_whole || offset != m_hashed) {
        m_whole = false;
        return;
    }
    m_hasher->add(data, size);
    m_hashed += size;
}

std::optional<FileDigest> RunningDigest::finish(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    // A file longer than what was hashed, for example one that others also wrote to, is read again
    // instead.
    bool whole = m_whole && static_cast<uint64_t>(info.st_size) == m_hashed;
    // EVP finalises only once, so a second finish, or any add before restart, takes the re-read
    // path.
    m_whole = false;  // the hasher is spent either way
    if (!whole)
        return digestOfFile(fd);
    std::optional<std::string> digest = m_hasher->finish();
    if (!digest)
        return std::nullopt;
    return FileDigest{m_hashed, *digest};
}

}  // namespace nimrelay
