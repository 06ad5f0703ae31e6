// Zip archives written byte by byte: ordinary ones, and ones holding what a
// zip tool never writes (link and device types, lying sizes and checksums,
// differing names, gigabytes of zeros in a few kilobytes).
#ifndef TESTSUPPORT_ZIP_WRITER_H
#define TESTSUPPORT_ZIP_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
    std::string name;             // a trailing "/" makes a folder entry
    std::string content;          // followed by `zeroMiB` MiB of zeros
    uint32_t unixMode = 0100644;  // file type and mode; 0 makes a DOS entry
    bool deflate = true;          // false: stored as is
    uint32_t zeroMiB = 0;
    int64_t declaredSize = -1;  // the size the headers give; -1 for the true one
    int64_t crc = -1;           // the checksum the headers give; -1 for the true one
    std::string localName{};    // the local header's name when it differs from `name`
};

// The archive's bytes: local headers and data, the central directory, then
// the end record with `comment`.
std::string ZipBytes(const std::vector<ZipEntry>& entries, const std::string& comment = "");
// The same with every entry stored as is, for tests that take archives apart.
std::string StoredZipBytes(std::vector<ZipEntry> entries, const std::string& comment = "");
// Writes ZipBytes(entries) to `path` as WriteFile does; throws
// std::runtime_error when it cannot.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace testsupport

#endif
