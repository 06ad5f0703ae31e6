// Plain functions over the bytes of a zip archive of Lua modules: parse the
// central directory (found with FindZipDirectory's tolerant search) into a
// name index, and unpack one entry. They take memory, never files, so hostile
// archives can be tested and fuzzed without any system call; every offset and
// length is checked against what was given.
#ifndef QXA_CORE_ZIP_DIRECTORY_H
#define QXA_CORE_ZIP_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zip_records.h"

namespace QxaCore {
namespace detail {

// Limits for archives of Lua code; anything larger is refused, not read.
constexpr uint64_t kMaxArchiveSize = uint64_t(1) << 31;
constexpr uint64_t kMaxEntrySize = uint64_t(256) << 20;

// End record (22) + longest comment + zip64 locator (20) and record (56).
constexpr size_t kTailSize = kEndRecordSize + 65535 + 20 + 56;
// The first read at the end of an archive: it holds the end record of most
// archives, and the whole directory of small ones.
constexpr size_t kShortTailSize = 4096;
// The most of a directory read at once.
constexpr size_t kDirectoryWindow = 16384;
// Fixed part of a local header; its name and extra field follow.
constexpr size_t kLocalHeaderSize = 30;

// Where an entry's data lies, from the central directory.
struct ZipEntryInfo {
    uint64_t headerOffset = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t nameLength = 0;
};

// The entries of an archive by name. One allocation holds the hash table,
// the entries and their names, so building it costs one allocation, not one
// per entry.
class ZipIndex {
public:
    ZipIndex() = default;
    ZipIndex(ZipIndex&& other) noexcept;
    ZipIndex& operator=(ZipIndex&& other) noexcept;
    ZipIndex(const ZipIndex&) = delete;
    ZipIndex& operator=(const ZipIndex&) = delete;

    const ZipEntryInfo* Find(const std::string& name) const;
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void clear();
    std::string NameAt(size_t i) const;
    const ZipEntryInfo& InfoAt(size_t i) const { return Entries()[i].info; }
    // The bytes the names take in all.
    size_t NameBytes() const { return m_nameBytes; }

    // Room for `entries` entries whose names take `nameBytes` in all; the
    // index grows past it when needed, at the cost of building it anew.
    void Reserve(size_t entries, size_t nameBytes);
    // Adds the name under `info`; false, adding nothing, when it is there.
    bool Add(const char* name, size_t length, const ZipEntryInfo& info);

private:
    struct Entry {
        ZipEntryInfo info;
        uint32_t nameAt;
        uint32_t nameLength;
    };
    // The slot of the name, or the free slot where it would go.
    size_t Slot(const char* name, size_t length) const;
    // Entry number + 1 by hash of the name, 0 for a free slot.
    uint32_t* Table() const { return reinterpret_cast<uint32_t*>(m_block.get()); }
    Entry* Entries() const { return reinterpret_cast<Entry*>(m_block.get() + m_slots * sizeof(uint32_t)); }
    char* Names() const { return reinterpret_cast<char*>(Entries() + m_entryRoom); }

    // The table, then room for m_entryRoom entries, then for m_nameRoom bytes
    // of names; 8-aligned, as the table's size is a multiple of 32 bytes.
    std::unique_ptr<unsigned char[]> m_block;
    size_t m_slots = 0;
    size_t m_entryRoom = 0;
    size_t m_nameRoom = 0;
    size_t m_count = 0;
    size_t m_nameBytes = 0;
};

// Parses the central directory (`size` bytes, read from where.offset) into
// `index`, keyed by the entry's name with "/" separators and no leading "/"
// or "./"; folders are left out and the first of two equal names is kept.
// False, with `index` empty, for a truncated directory, a count that does not
// match, entry data reaching into the directory, or two entries overlapping.
bool ParseZipDirectory(const unsigned char* data, size_t size, const ZipDirectoryLocation& where, ZipIndex& index);

// Reads `length` bytes at `offset` of an archive into the buffer; false when
// they cannot all be read.
using ArchiveReadAt = std::function<bool(unsigned char* buffer, size_t length, uint64_t offset)>;

// Builds the index of the archive of `fileSize` bytes that `readAt` reads:
// finds its directory as FindZipDirectory's tolerant search over the last
// kTailSize bytes does and parses it as ParseZipDirectory does. A short read
// at the end usually finds the end record (and holds a small directory); a
// larger directory is read through a window of `window` bytes, as a new page
// of memory costs more than a read. False, with `index` empty, when the
// archive cannot be read or parsed.
bool ReadZipIndex(uint64_t fileSize, const ArchiveReadAt& readAt, ZipIndex& index, size_t window = kDirectoryWindow);

// How many bytes to read at the entry's header offset so that one read
// usually holds the local header and all the data.
size_t EntryReadSize(const ZipEntryInfo& info);

// Unpacks the entry from `raw`, the bytes read at its header offset (`got`
// of them valid), into `data` and checks its checksum. False with one of the
// loader's "damaged entry (...)" texts in `error`; `needed` (when not 0)
// says a longer read would hold the whole entry.
bool UnpackZipEntry(const unsigned char* raw, size_t got, const ZipEntryInfo& info, std::string& data,
                    std::string& error, size_t& needed);

}  // namespace detail
}  // namespace QxaCore

#endif
