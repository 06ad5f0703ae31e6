#include "zip_directory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <zlib.h>

namespace QxaCore {
namespace detail {

namespace {

const uint32_t kLocalSignature = 0x04034b50;
// Room for the local extra field, which may differ from the central one.
const size_t kLocalExtraSlack = 256;
// Deflate may make incompressible data a little larger.
const uint64_t kMaxCompressedSize = kMaxEntrySize + (kMaxEntrySize >> 4);

// Where the entry's name begins once leading "/" and "./" are left out, or
// `length` when it names no file (a folder, "", "." or "..").
size_t _index_name_start(const char* name, size_t length)
{
    if (length == 0 || name[length - 1] == '/')
        return length;
    size_t start = 0;
    for (;;) {
        if (start < length && name[start] == '/')
            start += 1;
        else if (length - start >= 2 && name[start] == '.' && name[start + 1] == '/')
            start += 2;
        else
            break;
    }
    size_t kept = length - start;
    if ((kept == 1 && name[start] == '.') || (kept == 2 && name[start] == '.' && name[start + 1] == '.'))
        return length;
    return start;
}

// Applies the zip64 extra field to the values that are marked as held there.
bool _apply_zip64_extra(const unsigned char* extra, size_t length, ZipEntryInfo& info)
{
    bool needSize = info.size == 0xffffffff, needCompressed = info.compressedSize == 0xffffffff,
         needOffset = info.headerOffset == 0xffffffff;
    if (!needSize && !needCompressed && !needOffset)
        return true;
    size_t p = 0;
    while (p + 4 <= length) {
        uint16_t id = ZipU16(extra + p), size = ZipU16(extra + p + 2);
        if (size > length - p - 4)
            return false;
        if (id == 0x0001) {
            const unsigned char* field = extra + p + 4;
            size_t need = 8 * (needSize + needCompressed + needOffset);
            if (size < need)
                return false;
            if (needSize) {
                info.size = ZipU64(field);
                field += 8;
            }
            if (needCompressed) {
                info.compressedSize = ZipU64(field);
                field += 8;
            }
            if (needOffset)
                info.headerOffset = ZipU64(field);
            return true;
        }
        p += 4 + size;
    }
    return false;
}

// One inflate state per thread, reset after each entry rather than set up
// and torn down again: for small modules that was a good part of the work.
class Inflater {
public:
    Inflater() { m_ready = inflateInit2(&m_z, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (m_ready)
            inflateEnd(&m_z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream* Get() { return m_ready ? &m_z : nullptr; }

private:
    z_stream m_z{};
    bool m_ready = false;
};

z_stream* _thread_inflater()
{
    thread_local Inflater inflater;
    return inflater.Get();
}

// Eight bytes at a time, with a seed of this process's own so that names
// chosen to collide in one process do not collide in another.
uint64_t _hash_name(const char* name, size_t length)
{
    static const uint64_t seed = reinterpret_cast<uintptr_t>(&seed) ^
                                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t k = 0xff51afd7ed558ccdULL;
    uint64_t h = seed ^ (length * k);
    size_t left = length;
    for (const char* p = name; left > 8; p += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * k;
        h ^= h >> 32;
    }
    // The last one to eight bytes, read as whole words where the name allows
    // (the length, mixed in above, tells names of the same bytes apart).
    uint64_t last = 0;
    if (length >= 8) {
        std::memcpy(&last, name + length - 8, 8);
    } else if (length >= 4) {
        uint32_t front, back;
        std::memcpy(&front, name, 4);
        std::memcpy(&back, name + length - 4, 4);
        last = front | (static_cast<uint64_t>(back) << 32);
    } else if (length > 0) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(name);
        last = u[0] | (u[length / 2] << 8) | (u[length - 1] << 16);
    }
    h ^= last;
    // Every bit of the name reaches the low bits, which pick the slot.
    h = (h ^ (h >> 33)) * k;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

// The entry a directory record describes, its zip64 values applied; false
// when its header and data do not lie in front of `limit`, the directory.
bool _entry_of(const CentralRecord& record, uint64_t limit, ZipEntryInfo& info)
{
    info.method = record.method;
    info.crc = record.crc;
    info.compressedSize = record.compressedSize;
    info.size = record.size;
    info.headerOffset = record.headerOffset;
    info.nameLength = static_cast<uint16_t>(record.nameLength);
    return _apply_zip64_extra(record.extra, record.extraLength, info) && info.headerOffset <= limit &&
           limit - info.headerOffset >= kLocalHeaderSize + record.nameLength &&
           limit - info.headerOffset - kLocalHeaderSize - record.nameLength >= info.compressedSize;
}

// Whether the local headers with their data of the `entries` records (all
// of which _entry_of accepted) overlap anywhere: the check for a directory
// that is not in the order of the data.
bool _spans_overlap(const unsigned char* data, size_t size, size_t entries, uint64_t limit)
{
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(entries);
    size_t p = 0;
    for (size_t n = 0; n < entries; ++n) {
        CentralRecord record;
        ZipEntryInfo info;
        NextCentralRecord(data, size, p, record);
        _entry_of(record, limit, info);
        spans.emplace_back(info.headerOffset,
                           info.headerOffset + kLocalHeaderSize + record.nameLength + info.compressedSize);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second)
            return true;
    }
    return false;
}

// Sets room in `index` for the directory `where` names, `size` bytes; false
// when the record count cannot fit in them, before anything is set aside.
bool _reserve_for(const ZipDirectoryLocation& where, size_t size, ZipIndex& index)
{
    index.clear();
    // Every record takes kCentralHeaderSize bytes besides its name.
    if (size != where.size || where.entries > kMaxDirectoryEntries || where.entries > size / kCentralHeaderSize)
        return false;
    size_t entries = static_cast<size_t>(where.entries);
    index.Reserve(entries, size - entries * kCentralHeaderSize);
    return true;
}

// Adds the entries of a directory's records, one after another, to an index,
// and notes whether they come in the order of their data.
class DirectoryIndexer {
public:
    DirectoryIndexer(const ZipDirectoryLocation& where, ZipIndex& index) : m_limit(where.offset), m_index(index) {}

    // False when the entry does not lie in front of the directory.
    bool Take(const CentralRecord& record)
    {
        ZipEntryInfo info;
        if (!_entry_of(record, m_limit, info))
            return false;
        // Then no entry overlaps another when each begins after the one
        // before ends.
        m_ordered = m_ordered && info.headerOffset >= m_lastEnd;
        m_lastEnd = info.headerOffset + kLocalHeaderSize + record.nameLength + info.compressedSize;
        const char* name = reinterpret_cast<const char*>(record.name);
        size_t length = record.nameLength;
        if ((record.madeBy >> 8) == 0 && std::memchr(name, '\\', length)) {
            m_dosName.assign(name, length);
            std::replace(m_dosName.begin(), m_dosName.end(), '\\', '/');
            name = m_dosName.data();
        }
        size_t start = _index_name_start(name, length);
        if (start < length)
            m_index.Add(name + start, length - start, info);
        return true;
    }
    // Writers put the directory in the order of the data.
    bool Ordered() const { return m_ordered; }

private:
    uint64_t m_limit;
    ZipIndex& m_index;
    bool m_ordered = true;
    uint64_t m_lastEnd = 0;
    std::string m_dosName;
};

// Parses the directory `where` names as ParseZipDirectory does, through
// reads of `window` bytes (more only for a longer record), so that a large
// directory does not need a buffer of its size. False when it cannot be read
// or parsed; then `ordered` false says only that its entries are not in the
// order of their data, which needs the whole directory to check.
bool _read_directory_through(const ArchiveReadAt& readAt, const ZipDirectoryLocation& where, size_t window,
                             ZipIndex& index, bool& ordered)
{
    ordered = true;
    size_t size = static_cast<size_t>(where.size);
    if (!_reserve_for(where, size, index))
        return false;
    size_t capacity = std::max<size_t>(std::min(window, size), 1);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    // The bytes read and not yet parsed are [begin, end) of the buffer.
    size_t begin = 0, end = 0, left = size;
    uint64_t next = where.offset;
    // Makes `need` bytes (more than there are) stand unparsed in the buffer;
    // false when the directory has fewer left or the read fails.
    auto fill = [&](size_t need) {
        size_t have = end - begin;
        if (left < need - have)
            return false;
        if (need > capacity) {
            std::unique_ptr<unsigned char[]> larger(new unsigned char[need]);
            std::memcpy(larger.get(), buffer.get() + begin, have);
            buffer = std::move(larger);
            capacity = need;
        } else {
            std::memmove(buffer.get(), buffer.get() + begin, have);
        }
        begin = 0;
        end = have;
        size_t chunk = std::min(capacity - end, left);
        if (!readAt(buffer.get() + end, chunk, next))
            return false;
        next += chunk;
        left -= chunk;
        end += chunk;
        return true;
    };
    DirectoryIndexer indexer(where, index);
    for (uint64_t n = 0; n < where.entries; ++n) {
        // Most records stand whole in the buffer already.
        CentralRecord record;
        bool whole = end - begin >= kCentralHeaderSize || fill(kCentralHeaderSize);
        if (whole) {
            const unsigned char* h = buffer.get() + begin;
            size_t recordSize = kCentralHeaderSize + ZipU16(h + 28) + ZipU16(h + 30) + ZipU16(h + 32);
            whole = end - begin >= recordSize || fill(recordSize);
        }
        if (!whole || !NextCentralRecord(buffer.get(), end, begin, record) || !indexer.Take(record)) {
            index.clear();
            return false;
        }
    }
    ordered = indexer.Ordered();
    if (left != 0 || begin != end || !ordered) {
        index.clear();
        return false;
    }
    return true;
}

// Parses the directory `where` names: in `tail`, the last `tailSize` bytes
// of the file, when it lies there, else read through a window of `window`
// bytes.
bool _parse_found_directory(const unsigned char* tail, size_t tailSize, uint64_t fileSize,
                            const ZipDirectoryLocation& where, const ArchiveReadAt& readAt, size_t window,
                            ZipIndex& index)
{
    uint64_t tailStart = fileSize - tailSize;
    size_t size = static_cast<size_t>(where.size);
    if (where.offset >= tailStart)
        return ParseZipDirectory(tail + (where.offset - tailStart), size, where, index);
    bool ordered = true;
    if (_read_directory_through(readAt, where, window, index, ordered))
        return true;
    if (ordered)
        return false;
    // Not cleared first: the read fills every byte.
    std::unique_ptr<unsigned char[]> directory(new unsigned char[size]);
    return readAt(directory.get(), size, where.offset) && ParseZipDirectory(directory.get(), size, where, index);
}

}  // namespace

ZipIndex::ZipIndex(ZipIndex&& other) noexcept
{
    *this = std::move(other);
}

ZipIndex& ZipIndex::operator=(ZipIndex&& other) noexcept
{
    if (this != &other) {
        m_block = std::move(other.m_block);
        m_slots = other.m_slots;
        m_entryRoom = other.m_entryRoom;
        m_nameRoom = other.m_nameRoom;
        m_count = other.m_count;
        m_nameBytes = other.m_nameBytes;
        other.clear();
    }
    return *this;
}

void ZipIndex::clear()
{
    m_block.reset();
    m_slots = m_entryRoom = m_nameRoom = m_count = m_nameBytes = 0;
}

void ZipIndex::Reserve(size_t entries, size_t nameBytes)
{
    // At most half full, so a probe ends soon.
    size_t slots = 8;
    while (slots < 2 * entries)
        slots *= 2;
    if (slots <= m_slots && entries <= m_entryRoom && nameBytes <= m_nameRoom)
        return;
    ZipIndex grown;
    grown.m_slots = std::max(slots, m_slots);
    grown.m_entryRoom = std::max(entries, m_entryRoom);
    grown.m_nameRoom = std::max(nameBytes, m_nameRoom);
    size_t tableBytes = grown.m_slots * sizeof(uint32_t);
    // Only the table needs clearing; entries and names are written as added.
    grown.m_block.reset(new unsigned char[tableBytes + grown.m_entryRoom * sizeof(Entry) + grown.m_nameRoom]);
    std::memset(grown.m_block.get(), 0, tableBytes);
    if (m_count > 0) {
        std::memcpy(grown.Names(), Names(), m_nameBytes);
        std::memcpy(static_cast<void*>(grown.Entries()), Entries(), m_count * sizeof(Entry));
        grown.m_count = m_count;
        grown.m_nameBytes = m_nameBytes;
        const Entry* e = grown.Entries();
        for (size_t i = 0; i < m_count; ++i)
            grown.Table()[grown.Slot(grown.Names() + e[i].nameAt, e[i].nameLength)] = static_cast<uint32_t>(i + 1);
    }
    *this = std::move(grown);
}

size_t ZipIndex::Slot(const char* name, size_t length) const
{
    const uint32_t* table = Table();
    const Entry* entries = Entries();
    const char* names = Names();
    size_t mask = m_slots - 1;
    for (size_t slot = static_cast<size_t>(_hash_name(name, length)) & mask;; slot = (slot + 1) & mask) {
        uint32_t n = table[slot];
        if (n == 0)
            return slot;
        const Entry& e = entries[n - 1];
        if (e.nameLength == length && std::memcmp(names + e.nameAt, name, length) == 0)
            return slot;
    }
}

bool ZipIndex::Add(const char* name, size_t length, const ZipEntryInfo& info)
{
    if (m_count == m_entryRoom || m_nameRoom - m_nameBytes < length || m_slots < 2 * (m_count + 1))
        Reserve(2 * (m_count + 1), 2 * (m_nameBytes + length));
    size_t slot = Slot(name, length);
    if (Table()[slot] != 0)
        return false;
    std::memcpy(Names() + m_nameBytes, name, length);
    new (Entries() + m_count) Entry{info, static_cast<uint32_t>(m_nameBytes), static_cast<uint32_t>(length)};
    m_nameBytes += length;
    Table()[slot] = static_cast<uint32_t>(++m_count);
    return true;
}

const ZipEntryInfo* ZipIndex::Find(const std::string& name) const
{
    if (m_count == 0)
        return nullptr;
    uint32_t n = Table()[Slot(name.data(), name.size())];
    return n == 0 ? nullptr : &Entries()[n - 1].info;
}

std::string ZipIndex::NameAt(size_t i) const
{
    return std::string(Names() + Entries()[i].nameAt, Entries()[i].nameLength);
}

bool ParseZipDirectory(const unsigned char* data, size_t size, const ZipDirectoryLocation& where, ZipIndex& index)
{
    if (!_reserve_for(where, size, index))
        return false;
    size_t entries = static_cast<size_t>(where.entries);
    DirectoryIndexer indexer(where, index);
    size_t p = 0;
    for (size_t n = 0; n < entries; ++n) {
        CentralRecord record;
        if (!NextCentralRecord(data, size, p, record) || !indexer.Take(record)) {
            index.clear();
            return false;
        }
    }
    if (p != size || (!indexer.Ordered() && _spans_overlap(data, size, entries, where.offset))) {
        index.clear();
        return false;
    }
    return true;
}

bool ReadZipIndex(uint64_t fileSize, const ArchiveReadAt& readAt, ZipIndex& index, size_t window)
{
    index.clear();
    unsigned char shortTail[kShortTailSize];
    size_t shortSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kShortTailSize));
    if (!readAt(shortTail, shortSize, fileSize - shortSize))
        return false;
    ZipDirectoryLocation where;
    if (FindAdjoiningZipDirectory(shortTail, shortSize, fileSize, where) &&
        _parse_found_directory(shortTail, shortSize, fileSize, where, readAt, window, index))
        return true;
    // A long comment, zip64 records, anything unusual: the whole search.
    size_t tailSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kTailSize));
    const unsigned char* tail = shortTail;
    std::unique_ptr<unsigned char[]> longTail;
    if (tailSize > shortSize) {
        longTail.reset(new unsigned char[tailSize]);
        if (!readAt(longTail.get(), tailSize, fileSize - tailSize))
            return false;
        tail = longTail.get();
    }
    return FindZipDirectory(tail, tailSize, fileSize, EndRecordSearch::Tolerant, where) &&
           _parse_found_directory(tail, tailSize, fileSize, where, readAt, window, index);
}

size_t EntryReadSize(const ZipEntryInfo& info)
{
    uint64_t want = kLocalHeaderSize + info.nameLength + kLocalExtraSlack + info.compressedSize;
    return static_cast<size_t>(std::min<uint64_t>(want, kLocalHeaderSize + 2 * 65535 + kMaxCompressedSize));
}

bool UnpackZipEntry(const unsigned char* raw, size_t got, const ZipEntryInfo& info, std::string& data,
                    std::string& error, size_t& needed)
{
    needed = 0;
    // Deflate cannot expand data more than about 1032 times: a larger
    // declared size is a lie, refused before any memory is set aside for it.
    if ((info.method == 0 && info.size != info.compressedSize) ||
        (info.method == 8 && info.size > info.compressedSize * 1032 + 1024)) {
        error = "damaged entry (declared size does not fit its data)";
        return false;
    }
    if (info.size > kMaxEntrySize || info.compressedSize > kMaxCompressedSize) {
        error = "entry size out of range";
        return false;
    }
    if (got < kLocalHeaderSize || ZipU32(raw) != kLocalSignature) {
        error = "damaged entry (no local header)";
        return false;
    }
    size_t start = kLocalHeaderSize + ZipU16(raw + 26) + ZipU16(raw + 28);
    size_t compressed = static_cast<size_t>(info.compressedSize);
    if (got < start || got - start < compressed) {
        needed = start + compressed;
        error = "damaged entry (truncated)";
        return false;
    }
    const unsigned char* in = raw + start;
    if (info.method == 0) {
        data.assign(reinterpret_cast<const char*>(in), compressed);
    } else if (info.method == 8) {
        // Room past the declared size lets zlib decode to the last byte on
        // its fast path, which wants 258 bytes of space; more output than
        // declared still fails.
        const size_t room = 258;
        size_t size = static_cast<size_t>(info.size);
        data.resize(size + room);
        z_stream* z = _thread_inflater();
        if (!z) {
            error = "cannot unpack entry";
            return false;
        }
        z->next_in = const_cast<Bytef*>(in);
        z->avail_in = static_cast<uInt>(compressed);
        z->next_out = reinterpret_cast<Bytef*>(&data[0]);
        z->avail_out = static_cast<uInt>(data.size());
        int rc = inflate(z, Z_FINISH);
        bool ok = rc == Z_STREAM_END && z->total_out == size;
        inflateReset(z);
        data.resize(size);
        if (!ok) {
            error = "damaged entry (cannot unpack)";
            return false;
        }
    } else {
        error = "unsupported compression method " + std::to_string(info.method);
        return false;
    }
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    if (crc != info.crc) {
        error = "damaged entry (bad checksum)";
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace QxaCore
