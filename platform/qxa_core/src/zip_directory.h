// Plain functions over the bytes of a zip archive of Lua modules: parse the
// central directory (found with FindZipDirectory's tolerant search) into a
// name index, and unpack one entry. They take memory, never files, so hostile
// archives can be tested and fuzzed without any system call; every offset and
// length is checked against what was given.
#ifndef QXA_CORE_ZIP_DIRECTORY_H
#define QXA_CORE_ZIP_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zip_records.h"

namespace QxaCore {
namespace detail {

// Limits for archives of Lua code; anything larger is refused, not read.
constexpr uint64_t kMaxArchiveSize = uint64_t(1) << 31;
constexpr uint64_t kMaxEntrySize = uint64_t(256) << 20;

// End record (22) + longest comment + zip64 locator (20) and record (56).
constexpr size_t kTailSize = kEndRecordSize + 65535 + 20 + 56;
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

// The entries of an archive by name. One block holds every name and one
// table the positions, so building it costs a few allocations, not one per
// entry.
class ZipIndex {
public:
    const ZipEntryInfo* Find(const std::string& name) const;
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear();
    std::string NameAt(size_t i) const;
    const ZipEntryInfo& InfoAt(size_t i) const { return m_entries[i].info; }

    // Room for `entries` entries whose names take `nameBytes` in all.
    void Reserve(size_t entries, size_t nameBytes);
    // Adds the name that the last `length` bytes of NameBuffer() hold; false,
    // taking the bytes back, when the name is already there.
    std::string& NameBuffer() { return m_names; }
    bool AddLastName(size_t length, const ZipEntryInfo& info);

private:
    struct Entry {
        ZipEntryInfo info;
        uint32_t nameAt;
        uint32_t nameLength;
    };
    size_t Slot(const char* name, size_t length) const;

    std::string m_names;
    std::vector<Entry> m_entries;
    // Entry number + 1 by hash of the name, 0 for a free slot.
    std::vector<uint32_t> m_table;
};

// Parses the central directory (`size` bytes, read from where.offset) into
// `index`, keyed by the entry's name with "/" separators and no leading "/"
// or "./"; folders are left out and the first of two equal names is kept.
// False, with `index` empty, for a truncated directory, a count that does not
// match, entry data reaching into the directory, or two entries overlapping.
bool ParseZipDirectory(const unsigned char* data, size_t size, const ZipDirectoryLocation& where, ZipIndex& index);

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
