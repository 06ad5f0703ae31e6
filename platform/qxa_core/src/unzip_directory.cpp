#include "unzip_directory.h"

#include "zip_records.h"

namespace QxaCore {
namespace detail {

namespace {

// Systems whose entries carry Unix file types and modes in the upper half of
// their external attributes (Unix itself, and the others the framework counts).
const unsigned UNIX_SYSTEMS[] = {2, 3, 5, 16, 17, 13};

const unsigned char* _bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

bool FindDirectory(const std::string& tail, uint64_t archiveSize, uint64_t& start, uint64_t& length, uint64_t& count)
{
    ZipDirectoryLocation where;
    if (!FindZipDirectory(_bytes(tail), tail.size(), archiveSize, EndRecordSearch::Strict, where))
        return false;
    start = where.offset;
    length = where.size;
    count = where.entries;
    return true;
}

bool ParseDirectory(const std::string& bytes, uint64_t count, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        CentralRecord record;
        if (!NextCentralRecord(_bytes(bytes), bytes.size(), at, record))
            return false;
        DirectoryEntry e;
        const unsigned system = record.madeBy >> 8;
        for (unsigned unix : UNIX_SYSTEMS)
            e.madeByUnix = e.madeByUnix || system == unix;
        e.flags = record.flags;
        e.method = record.method;
        e.crc = record.crc;
        e.compressedSize = record.compressedSize;
        e.size = record.size;
        e.externalAttributes = record.externalAttributes;
        e.offset = record.headerOffset;
        // DOS-made entries from some Unix tools still carry a Unix mode.
        if (system == 0 && (e.externalAttributes >> 16) != 0)
            e.madeByUnix = true;
        e.name.assign(reinterpret_cast<const char*>(record.name), record.nameLength);
        entries.push_back(e);
    }
    return at == bytes.size();
}

}  // namespace detail
}  // namespace QxaCore
