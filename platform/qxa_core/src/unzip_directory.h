// The archive's own directory (its "central directory"), read from the bytes
// at the end of the file: every entry's name, type, sizes and checksum are
// known, and checked, before any entry's data is read.
#ifndef QXA_CORE_UNZIP_DIRECTORY_H
#define QXA_CORE_UNZIP_DIRECTORY_H

#include <cstdint>
#include <string>
#include <vector>

namespace QxaCore {
namespace detail {

struct DirectoryEntry {
    std::string name;
    bool madeByUnix = false;
    uint32_t externalAttributes = 0;
    uint32_t flags = 0;
    uint32_t method = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t offset = 0;  // of the entry's local header
};

// The end record found in `tail`, the last bytes of an archive of
// `archiveSize` bytes: where the directory starts, its length and its entry
// count. Only the last record whose comment reaches the end of the archive
// counts (EndRecordSearch::Strict). False when there is none, or it points
// outside the archive or to a directory over the size limit.
bool FindDirectory(const std::string& tail, uint64_t archiveSize, uint64_t& start, uint64_t& length, uint64_t& count);

// Parses `count` directory records from `bytes` (names as they stand); false
// for a damaged directory.
bool ParseDirectory(const std::string& bytes, uint64_t count, std::vector<DirectoryEntry>& entries);

}  // namespace detail
}  // namespace QxaCore

#endif
