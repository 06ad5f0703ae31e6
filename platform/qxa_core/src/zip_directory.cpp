#include "zip_directory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Appends the entry name as the index keeps it to `names` and gives its
// length; 0, appending nothing, for folders and names that do not name a file.
size_t AppendIndexName(const unsigned char* raw, size_t length, bool dosMade, std::string& names)
{
    size_t at = names.size();
    names.append(reinterpret_cast<const char*>(raw), length);
    char* name = &names[0] + at;
    if (dosMade)
        std::replace(name, name + length, '\\', '/');
    size_t start = 0;
    if (length > 0 && name[length - 1] != '/') {
        for (;;) {
            if (start < length && name[start] == '/')
                start += 1;
            else if (length - start >= 2 && name[start] == '.' && name[start + 1] == '/')
                start += 2;
            else
                break;
        }
    }
    size_t kept = length - start;
    if (length == 0 || name[length - 1] == '/' || (kept == 1 && name[start] == '.') ||
        (kept == 2 && name[start] == '.' && name[start + 1] == '.')) {
        names.resize(at);
        return 0;
    }
    names.erase(at, start);
    return kept;
}

// Applies the zip64 extra field to the values that are marked as held there.
bool ApplyZip64Extra(const unsigned char* extra, size_t length, ZipEntryInfo& info)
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

z_stream* ThreadInflater()
{
    thread_local Inflater inflater;
    return inflater.Get();
}

// Eight bytes at a time, with a seed of this process's own so that names
// chosen to collide in one process do not collide in another.
uint64_t HashName(const char* name, size_t length)
{
    static const uint64_t seed = reinterpret_cast<uintptr_t>(&seed) ^
                                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t k = 0xff51afd7ed558ccdULL;
    uint64_t h = seed ^ (length * k);
    for (; length >= 8; name += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, name, 8);
        h = (h ^ word) * k;
        h ^= h >> 32;
    }
    uint64_t last = 0;
    for (size_t i = 0; i < length; ++i)
        last |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    h ^= last;
    // Every bit of the name reaches the low bits, which pick the slot.
    h = (h ^ (h >> 33)) * k;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

}  // namespace

void ZipIndex::clear()
{
    m_names.clear();
    m_entries.clear();
    m_table.clear();
}

void ZipIndex::Reserve(size_t entries, size_t nameBytes)
{
    m_names.reserve(nameBytes);
    m_entries.reserve(entries);
    // At most half full, so a probe ends soon.
    size_t slots = 8;
    while (slots < 2 * entries)
        slots *= 2;
    if (slots <= m_table.size())
        return;
    m_table.assign(slots, 0);
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_table[Slot(m_names.data() + m_entries[i].nameAt, m_entries[i].nameLength)] = static_cast<uint32_t>(i + 1);
}

size_t ZipIndex::Slot(const char* name, size_t length) const
{
    size_t mask = m_table.size() - 1;
    for (size_t slot = static_cast<size_t>(HashName(name, length)) & mask;; slot = (slot + 1) & mask) {
        uint32_t n = m_table[slot];
        if (n == 0)
            return slot;
        const Entry& e = m_entries[n - 1];
        if (e.nameLength == length && std::memcmp(m_names.data() + e.nameAt, name, length) == 0)
            return slot;
    }
}

bool ZipIndex::AddLastName(size_t length, const ZipEntryInfo& info)
{
    size_t at = m_names.size() - length;
    if (m_table.size() < 2 * (m_entries.size() + 1))
        Reserve(2 * (m_entries.size() + 1), 0);
    size_t slot = Slot(m_names.data() + at, length);
    if (m_table[slot] != 0) {
        m_names.resize(at);
        return false;
    }
    m_entries.push_back({info, static_cast<uint32_t>(at), static_cast<uint32_t>(length)});
    m_table[slot] = static_cast<uint32_t>(m_entries.size());
    return true;
}

const ZipEntryInfo* ZipIndex::Find(const std::string& name) const
{
    if (m_table.empty())
        return nullptr;
    uint32_t n = m_table[Slot(name.data(), name.size())];
    return n == 0 ? nullptr : &m_entries[n - 1].info;
}

std::string ZipIndex::NameAt(size_t i) const
{
    return m_names.substr(m_entries[i].nameAt, m_entries[i].nameLength);
}

bool ParseZipDirectory(const unsigned char* data, size_t size, const ZipDirectoryLocation& where, ZipIndex& index)
{
    index.clear();
    if (size != where.size || where.entries > kMaxDirectoryEntries)
        return false;
    // Local headers with their data, as [begin, end) in the file.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(static_cast<size_t>(where.entries));
    index.Reserve(static_cast<size_t>(where.entries), size);
    size_t p = 0;
    for (uint64_t n = 0; n < where.entries; ++n) {
        CentralRecord record;
        if (!NextCentralRecord(data, size, p, record)) {
            index.clear();
            return false;
        }
        ZipEntryInfo info;
        info.method = record.method;
        info.crc = record.crc;
        info.compressedSize = record.compressedSize;
        info.size = record.size;
        info.headerOffset = record.headerOffset;
        info.nameLength = static_cast<uint16_t>(record.nameLength);
        uint64_t limit = where.offset;
        if (!ApplyZip64Extra(record.extra, record.extraLength, info) || info.headerOffset > limit ||
            limit - info.headerOffset < kLocalHeaderSize + record.nameLength ||
            limit - info.headerOffset - kLocalHeaderSize - record.nameLength < info.compressedSize) {
            index.clear();
            return false;
        }
        spans.emplace_back(info.headerOffset,
                           info.headerOffset + kLocalHeaderSize + record.nameLength + info.compressedSize);
        size_t kept = AppendIndexName(record.name, record.nameLength, (record.madeBy >> 8) == 0, index.NameBuffer());
        if (kept > 0)
            index.AddLastName(kept, info);
    }
    if (p != size) {
        index.clear();
        return false;
    }
    // Writers put the directory in the order of the data: usually sorted.
    if (!std::is_sorted(spans.begin(), spans.end()))
        std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) {
            index.clear();
            return false;
        }
    }
    return true;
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
        data.assign(static_cast<size_t>(info.size), '\0');
        z_stream* z = ThreadInflater();
        if (!z) {
            error = "cannot unpack entry";
            return false;
        }
        z->next_in = const_cast<Bytef*>(in);
        z->avail_in = static_cast<uInt>(compressed);
        z->next_out = reinterpret_cast<Bytef*>(&data[0]);
        z->avail_out = static_cast<uInt>(data.size());
        int rc = inflate(z, Z_FINISH);
        bool ok = rc == Z_STREAM_END && z->total_out == data.size();
        inflateReset(z);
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
