// Zip archives written byte by byte, so tests can give entries what a zip
// writer never would: link and device types, lying sizes and checksums,
// differing names, and gigabytes of zeros in a few kilobytes.
#ifndef QXA_CORE_TESTS_RAW_ZIP_H
#define QXA_CORE_TESTS_RAW_ZIP_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RawEntry {
    std::string name;
    std::string data;            // the content, followed by `zeroMiB` MiB of zeros
    uint32_t zeroMiB = 0;
    bool deflate = true;
    uint32_t unixMode = 0100644; // file type and mode; 0 makes a DOS entry
    int64_t declaredSize = -1;   // the size the headers give; -1 for the true one
    int64_t crc = -1;            // the checksum the headers give; -1 for the true one
    std::string localName;       // the local header's name when it differs from `name`
};

std::string BuildRawZip(const std::vector<RawEntry>& entries);
void WriteRawZip(const std::string& path, const std::vector<RawEntry>& entries);

}  // namespace testsupport

#endif
