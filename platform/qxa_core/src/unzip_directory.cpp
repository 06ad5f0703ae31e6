#include "unzip_directory.h"

namespace QxaCore {
namespace detail {

namespace {

const size_t END_RECORD = 22;
const size_t DIRECTORY_RECORD = 46;
// Systems whose entries carry Unix file types and modes in the upper half of
// their external attributes (Unix itself, and the others the framework counts).
const unsigned UNIX_SYSTEMS[] = {2, 3, 5, 16, 17, 13};

uint32_t Get16(const std::string& b, size_t at)
{
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

uint32_t Get32(const std::string& b, size_t at)
{
    return Get16(b, at) | Get16(b, at + 2) << 16;
}

}  // namespace

bool FindDirectory(const std::string& tail, uint64_t archiveSize, uint64_t& start, uint64_t& length,
                   uint64_t& count)
{
    if (tail.size() < END_RECORD || tail.size() > archiveSize)
        return false;
    for (size_t at = tail.size() - END_RECORD + 1; at-- > 0;) {
        if (Get32(tail, at) != 0x06054b50)
            continue;
        // The comment must reach exactly to the end of the archive.
        if (at + END_RECORD + Get16(tail, at + 20) != tail.size())
            continue;
        if (Get16(tail, at + 4) != 0 || Get16(tail, at + 6) != 0 ||
            Get16(tail, at + 8) != Get16(tail, at + 10))
            return false;
        count = Get16(tail, at + 10);
        length = Get32(tail, at + 12);
        start = Get32(tail, at + 16);
        const uint64_t recordAt = archiveSize - tail.size() + at;
        return start <= recordAt && length <= recordAt - start;
    }
    return false;
}

bool ParseDirectory(const std::string& bytes, uint64_t count, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (bytes.size() - at < DIRECTORY_RECORD || Get32(bytes, at) != 0x02014b50)
            return false;
        DirectoryEntry e;
        const unsigned system = Get16(bytes, at + 4) >> 8;
        for (unsigned unix : UNIX_SYSTEMS)
            e.madeByUnix = e.madeByUnix || system == unix;
        e.flags = Get16(bytes, at + 8);
        e.method = Get16(bytes, at + 10);
        e.crc = Get32(bytes, at + 16);
        e.compressedSize = Get32(bytes, at + 20);
        e.size = Get32(bytes, at + 24);
        const size_t nameLength = Get16(bytes, at + 28);
        const size_t rest = nameLength + Get16(bytes, at + 30) + Get16(bytes, at + 32);
        e.externalAttributes = Get32(bytes, at + 38);
        e.offset = Get32(bytes, at + 42);
        // DOS-made entries from some Unix tools still carry a Unix mode.
        if (system == 0 && (e.externalAttributes >> 16) != 0)
            e.madeByUnix = true;
        if (bytes.size() - at - DIRECTORY_RECORD < rest)
            return false;
        e.name = bytes.substr(at + DIRECTORY_RECORD, nameLength);
        entries.push_back(e);
        at += DIRECTORY_RECORD + rest;
    }
    return at == bytes.size();
}

}  // namespace detail
}  // namespace QxaCore
