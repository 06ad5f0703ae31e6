// The records a zip archive ends with, read from memory: the end record (and
// its zip64 form) that says where the central directory lies, and the
// directory's records one by one. The module loader and the plugin package
// unpacker both read archives through these and add checks of their own.
// Every offset and length is checked against the bytes given.
#ifndef QXA_CORE_ZIP_RECORDS_H
#define QXA_CORE_ZIP_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace QxaCore {
namespace detail {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
// A directory larger than this, or with more entries, is refused.
constexpr uint64_t kMaxDirectorySize = uint64_t(64) << 20;
constexpr size_t kMaxDirectoryEntries = 1 << 20;

inline uint16_t ZipU16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ZipU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t ZipU64(const unsigned char* p)
{
    return static_cast<uint64_t>(ZipU32(p)) | (static_cast<uint64_t>(ZipU32(p + 4)) << 32);
}

struct ZipDirectoryLocation {
    uint64_t offset = 0;  // of the central directory in the file
    uint64_t size = 0;
    uint64_t entries = 0;
};

enum class EndRecordSearch {
    // The last end record whose comment reaches the end of the file decides;
    // its fields are taken as they are (no zip64).
    Strict,
    // An end record whose comment reaches the end of the file and whose
    // directory ends where the end records begin is preferred, then one whose
    // comment reaches the end, then one inside a comment; one that does not
    // fit is passed over. Zip64 records are followed.
    Tolerant,
};

// Finds the end record in `tail`, the last `tailSize` bytes of a file of
// `fileSize` bytes, and checks that the directory it names lies inside the
// file before it, within the limits above, and (where the tail holds it)
// begins like a directory. False when there is no usable end record.
bool FindZipDirectory(const unsigned char* tail, size_t tailSize, uint64_t fileSize, EndRecordSearch search,
                      ZipDirectoryLocation& where);

// The tolerant search over a short tail, for a first small read: true with
// `where` when a search over any longer tail ending the file gives the same
// record, provided the directory (which a longer tail may hold) begins with a
// directory record; false when only a longer tail can tell.
bool FindAdjoiningZipDirectory(const unsigned char* tail, size_t tailSize, uint64_t fileSize,
                               ZipDirectoryLocation& where);

// One record of the central directory as it stands; `name` and `extra`
// point into the directory's bytes.
struct CentralRecord {
    uint16_t madeBy = 0;  // the system in the high byte, 0 for DOS
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t externalAttributes = 0;
    uint32_t headerOffset = 0;
    const unsigned char* name = nullptr;
    size_t nameLength = 0;
    const unsigned char* extra = nullptr;
    size_t extraLength = 0;
};

// Reads the directory record at offset `at` of the `size` bytes at `data`
// and moves `at` past it; false when no whole record stands there.
bool NextCentralRecord(const unsigned char* data, size_t size, size_t& at, CentralRecord& record);

}  // namespace detail
}  // namespace QxaCore

#endif
