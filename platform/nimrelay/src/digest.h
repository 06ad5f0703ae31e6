// SHA-256 digests as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nimrelay {

constexpr size_t kDigestHexLength = 64;

bool isDigestText(const std::string& text);
std::string digestOf(const std::string& bytes);

struct FileDigest {
    uint64_t size = 0;
    std::string sha256;
};
// Reads fd from offset 0 to its end.
std::optional<FileDigest> digestOfFile(int fd);

class Hasher;

// The digest of a file taken from its bytes as they are written, front to
// back, so that the file need not be read again. A write anywhere but at the
// end of what was hashed, or a file that holds more than was seen, leaves the
// digest to a reading of the whole file.
class RunningDigest {
public:
    RunningDigest();
    ~RunningDigest();
    RunningDigest(const RunningDigest&) = delete;
    RunningDigest& operator=(const RunningDigest&) = delete;
    // The file was emptied.
    void restart();
    // size bytes were written at offset.
    void add(uint64_t offset, const void* data, size_t size);
    // The digest of what fd holds now.
    std::optional<FileDigest> finish(int fd);

private:
    std::unique_ptr<Hasher> m_hasher;
    uint64_t m_hashed = 0;
    bool m_whole = true;  // every byte written so far was hashed, in order
};

}  // namespace nimrelay
