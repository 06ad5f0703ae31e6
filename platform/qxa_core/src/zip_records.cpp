#include "zip_records.h"

namespace QxaCore {
namespace detail {

namespace {

const uint32_t kEndSignature = 0x06054b50;
const uint32_t kEnd64Signature = 0x06064b50;
const uint32_t kLocator64Signature = 0x07064b50;
const uint32_t kCentralSignature = 0x02014b50;
const size_t kLocator64Size = 20;
const size_t kEnd64Size = 56;

// Reads the zip64 end record that the locator in front of the end record at
// `end` (an offset into `tail`) points to. False when it is missing or lies
// outside the tail; `shortTail` is set when a longer tail might hold it.
bool _read_end64(const unsigned char* tail, size_t end, uint64_t tailStart, ZipDirectoryLocation& where,
                 uint64_t& recordAt, bool& shortTail)
{
    if (end < kLocator64Size) {
        shortTail = tailStart > 0;
        return false;
    }
    const unsigned char* loc = tail + end - kLocator64Size;
    if (ZipU32(loc) != kLocator64Signature)
        return false;
    recordAt = ZipU64(loc + 8);
    if (recordAt < tailStart) {
        shortTail = true;
        return false;
    }
    if (recordAt - tailStart > end - kLocator64Size || end - kLocator64Size - (recordAt - tailStart) < kEnd64Size)
        return false;
    const unsigned char* rec = tail + (recordAt - tailStart);
    if (ZipU32(rec) != kEnd64Signature || ZipU32(rec + 16) != 0 || ZipU32(rec + 20) != 0 ||
        ZipU64(rec + 24) != ZipU64(rec + 32))
        return false;
    where.entries = ZipU64(rec + 32);
    where.size = ZipU64(rec + 40);
    where.offset = ZipU64(rec + 48);
    return true;
}

// The end record at `end` (an offset into `tail`) as a location; false when
// its fields do not describe a directory inside the file before it.
// `adjoining` tells whether the directory ends where the end records begin;
// `shortTail` is set when a longer tail might hold a zip64 record missing here.
bool _read_end(const unsigned char* tail, size_t tailSize, size_t end, uint64_t tailStart, bool zip64,
               ZipDirectoryLocation& where, bool& adjoining, bool& shortTail)
{
    const unsigned char* rec = tail + end;
    if (end + kEndRecordSize + ZipU16(rec + 20) > tailSize)
        return false;
    if (ZipU16(rec + 4) != 0 || ZipU16(rec + 6) != 0 || ZipU16(rec + 8) != ZipU16(rec + 10))
        return false;
    where.entries = ZipU16(rec + 10);
    where.size = ZipU32(rec + 12);
    where.offset = ZipU32(rec + 16);
    uint64_t directoryEnd = tailStart + end;
    uint64_t recordsBegin = directoryEnd;
    if (zip64 && (where.entries == 0xffff || where.size == 0xffffffff || where.offset == 0xffffffff)) {
        if (!_read_end64(tail, end, tailStart, where, recordsBegin, shortTail))
            return false;
        directoryEnd -= kLocator64Size;
    }
    if (where.size > kMaxDirectorySize || where.entries > kMaxDirectoryEntries ||
        where.entries * kCentralHeaderSize > where.size || where.offset > directoryEnd ||
        where.size > directoryEnd - where.offset)
        return false;
    // When the directory lies in the tail, it must begin like one.
    if (where.entries > 0 && where.offset >= tailStart &&
        ZipU32(tail + (where.offset - tailStart)) != kCentralSignature)
        return false;
    adjoining = where.offset + where.size == recordsBegin;
    return true;
}

}  // namespace

bool FindZipDirectory(const unsigned char* tail, size_t tailSize, uint64_t fileSize, EndRecordSearch search,
                      ZipDirectoryLocation& where)
{
    if (tailSize < kEndRecordSize || tailSize > fileSize)
        return false;
    const bool tolerant = search == EndRecordSearch::Tolerant;
    uint64_t tailStart = fileSize - tailSize;
    // The real end record follows its directory and its comment ends with
    // the file; a record that a comment holds is taken only when no record
    // fits as well.
    for (int strictness = 2; strictness >= (tolerant ? 0 : 2); --strictness) {
        for (size_t end = tailSize - kEndRecordSize + 1; end-- > 0;) {
            if (ZipU32(tail + end) != kEndSignature ||
                (strictness > 0 && end + kEndRecordSize + ZipU16(tail + end + 20) != tailSize))
                continue;
            bool adjoining = false, shortTail = false;
            bool usable = _read_end(tail, tailSize, end, tailStart, tolerant, where, adjoining, shortTail);
            if (!tolerant)
                return usable;
            if (usable && (adjoining || strictness < 2))
                return true;
        }
    }
    return false;
}

bool FindAdjoiningZipDirectory(const unsigned char* tail, size_t tailSize, uint64_t fileSize,
                               ZipDirectoryLocation& where)
{
    if (tailSize < kEndRecordSize || tailSize > fileSize)
        return false;
    uint64_t tailStart = fileSize - tailSize;
    // The first pass of the tolerant search, given up as soon as a record
    // might be judged otherwise with more of the file in view.
    for (size_t end = tailSize - kEndRecordSize + 1; end-- > 0;) {
        if (ZipU32(tail + end) != kEndSignature || end + kEndRecordSize + ZipU16(tail + end + 20) != tailSize)
            continue;
        bool adjoining = false, shortTail = false;
        if (_read_end(tail, tailSize, end, tailStart, true, where, adjoining, shortTail) && adjoining)
            return true;
        if (shortTail)
            return false;
    }
    return false;
}

bool NextCentralRecord(const unsigned char* data, size_t size, size_t& at, CentralRecord& record)
{
    if (at > size || size - at < kCentralHeaderSize || ZipU32(data + at) != kCentralSignature)
        return false;
    const unsigned char* h = data + at;
    size_t nameLength = ZipU16(h + 28), extraLength = ZipU16(h + 30), commentLength = ZipU16(h + 32);
    size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (size - at < recordSize)
        return false;
    record.madeBy = ZipU16(h + 4);
    record.flags = ZipU16(h + 8);
    record.method = ZipU16(h + 10);
    record.crc = ZipU32(h + 16);
    record.compressedSize = ZipU32(h + 20);
    record.size = ZipU32(h + 24);
    record.externalAttributes = ZipU32(h + 38);
    record.headerOffset = ZipU32(h + 42);
    record.name = h + kCentralHeaderSize;
    record.nameLength = nameLength;
    record.extra = record.name + nameLength;
    record.extraLength = extraLength;
    at += recordSize;
    return true;
}

}  // namespace detail
}  // namespace QxaCore
