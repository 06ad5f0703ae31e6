// Feeds arbitrary bytes as a whole archive to the directory parser and the
// entry unpacker, and checks that what they accept stays inside the input,
// and that reading the archive as a file (a short read at its end first)
// through a window of any size gives what the search over its whole tail
// gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zip_directory.h"

using namespace QxaCore::detail;

namespace {

void _require(bool condition)
{
    if (!condition)
        std::abort();
}

// The index ReadZipIndex builds through reads of the input.
ZipIndex _read_as_file(const uint8_t* data, size_t size, bool& ok)
{
    auto readAt = [data, size](unsigned char* buffer, size_t length, uint64_t offset) {
        if (offset > size || length > size - offset)
            return false;
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    // A window the input picks, so that reads end anywhere in the records.
    size_t window = size > 0 ? 1 + data[size / 2] % 128 * 37 : kDirectoryWindow;
    ZipIndex index;
    ok = ReadZipIndex(size, readAt, index, window);
    _require(ok || index.empty());
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bool readOk = false;
    ZipIndex read = _read_as_file(data, size, readOk);
    size_t tail = std::min(size, kTailSize);
    ZipDirectoryLocation where;
    if (!FindZipDirectory(data + size - tail, tail, size, EndRecordSearch::Tolerant, where)) {
        _require(!readOk);
        return 0;
    }
    _require(where.offset <= size && where.size <= size - where.offset);
    ZipIndex index;
    if (!ParseZipDirectory(data + where.offset, static_cast<size_t>(where.size), where, index)) {
        _require(index.empty() && !readOk);
        return 0;
    }
    _require(readOk && read.size() == index.size());
    for (size_t i = 0; i < index.size(); ++i) {
        const ZipEntryInfo& info = index.InfoAt(i);
        const std::string name = index.NameAt(i);
        _require(!name.empty() && name.back() != '/' && name[0] != '/' && index.Find(name) == &info);
        const ZipEntryInfo* same = read.Find(name);
        _require(same && same->headerOffset == info.headerOffset && same->compressedSize == info.compressedSize &&
                 same->size == info.size && same->crc == info.crc && same->method == info.method);
        _require(info.headerOffset + kLocalHeaderSize + info.nameLength + info.compressedSize <= where.offset);
        size_t available = size - static_cast<size_t>(info.headerOffset);
        size_t got = std::min(available, EntryReadSize(info));
        std::string out, error;
        size_t needed = 0;
        bool ok = UnpackZipEntry(data + info.headerOffset, got, info, out, error, needed);
        if (!ok && needed > got && needed <= available) {
            error.clear();
            ok = UnpackZipEntry(data + info.headerOffset, needed, info, out, error, needed);
        }
        _require(ok ? out.size() == info.size && error.empty() : !error.empty());
    }
    return 0;
}
