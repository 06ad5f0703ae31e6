// SHA-256 digests as lower-case hexadecimal text.
#pragma once

#include <cstdint>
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

}
