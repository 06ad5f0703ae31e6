/*
 * Copies one archive entry's data to an output descriptor, either as stored bytes or as raw
 * deflate through zlib, while CBoundedWriter enforces the declared uncompressed size and
 * accumulates a CRC-32. The copy routines read the archive with positioned reads from the data
 * offset and stop at the first outcome other than Done. ReadLocalHeader parses the fixed 30-byte
 * local header to get the entry's name and where its data begin.
 */
#include "unzip_data.h"
#include "internal.h"
#include "fdio/fdio.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>
#include <zlib.h>

namespace QxaCore {
namespace detail {

namespace {

const size_t CHUNK = 65536;
const uint32_t STORED = 0;
const uint32_t DEFLATED = 8;

// Writes what the entry produced, unless it runs past the declared size.
class CBoundedWriter {
public:
    CBoundedWriter(int out, uint64_t declared) : m_out(out), m_left(declared) {}

    // Refuses a chunk before writing it when it would exceed what is left, so at most the declared
    // size ever reaches `out`.
    CopyOutcome Write(const unsigned char* data, size_t length, int& err)
    {
        if (length > m_left)
            return CopyOutcome::Longer;
        if (!fdio::WriteAll(m_out, data, length)) {
            err = errno;
            return CopyOutcome::WriteFailed;
        }
        m_crc = crc32(m_crc, data, static_cast<uInt>(length));
        m_left -= length;
        return CopyOutcome::Done;
    }
    // One byte more than is left is enough to see that the data run on.
    size_t Want() const { return static_cast<size_t>(std::min<uint64_t>(CHUNK, m_left + 1)); }
    // Called after the input ends: fewer bytes than declared gives Shorter; otherwise the CRC
    // decides between Done and Damaged.
    CopyOutcome Finish(uint32_t crc) const
    {
        if (m_left > 0)
            return CopyOutcome::Shorter;
        return m_crc == crc ? CopyOutcome::Done : CopyOutcome::Damaged;
    }

private:
    int m_out;
    uint64_t m_left;
    uLong m_crc = crc32(0L, Z_NULL, 0);
};

CopyOutcome _copy_stored(int fd, const DirectoryEntry& entry, uint64_t at, CBoundedWriter& writer, int& err)
{
    unsigned char buf[CHUNK];
    // A stored entry with more bytes than its declared size is caught by Write. Example:
    // compressedSize 10 and size 4 give Want() = 5, the first read is 5 bytes, and Write returns
    // Longer.
    uint64_t left = entry.compressedSize;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, writer.Want()));
        if (!fdio::ReadAllAt(fd, buf, n, at))
            return CopyOutcome::Damaged;
        const CopyOutcome written = writer.Write(buf, n, err);
        if (written != CopyOutcome::Done)
            return written;
        at += n;
        left -= n;
    }
    return writer.Finish(entry.crc);
}

CopyOutcome _copy_deflated(int fd, const DirectoryEntry& entry, uint64_t at, CBoundedWriter& writer, int& err)
{
    z_stream z{};
    // Negative window bits select raw deflate, without zlib or gzip headers, which is how zip
    // entries store it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return CopyOutcome::Damaged;
    unsigned char in[CHUNK], out[CHUNK];
    uint64_t left = entry.compressedSize;
    CopyOutcome outcome = CopyOutcome::Done;
    int status = Z_OK;
    while (outcome == CopyOutcome::Done && status != Z_STREAM_END) {
        // Input is read only once zlib has used up the previous chunk; running out of compressed
        // bytes before the stream ends gives Shorter.
        if (z.avail_in == 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, CHUNK));
            if (n == 0 || !fdio::ReadAllAt(fd, in, n, at)) {
                outcome = CopyOutcome::Shorter;
                break;
            }
            at += n;
            left -= n;
            z.next_in = in;
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out;
        // Output space is capped at Want(), so one byte past the declared size is enough to
        // trigger Longer.
        z.avail_out = static_cast<uInt>(writer.Want());
        status = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible in this round and is not treated as
        // damage.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            outcome = CopyOutcome::Damaged;
            break;
        }
        outcome = writer.Write(out, static_cast<size_t>(z.next_out - out), err);
    }
    inflateEnd(&z);
    return outcome == CopyOutcome::Done ? writer.Finish(entry.crc) : outcome;
}

}  // namespace

bool ReadLocalHeader(int fd, uint64_t offset, LocalHeader& header)
{
    unsigned char b[30];
    if (!fdio::ReadAllAt(fd, b, sizeof b, offset) || b[0] != 'P' || b[1] != 'K' || b[2] != 3 || b[3] != 4)
        return false;
    // Fields are little-endian: method at byte 8, name and extra lengths at bytes 26 and 28. The
    // name follows the 30-byte header, and the data follow the extra field.
    header.method = b[8] | b[9] << 8;
    const size_t nameLength = b[26] | b[27] << 8;
    const size_t extraLength = b[28] | b[29] << 8;
    header.name.resize(nameLength);
    header.dataStart = offset + sizeof b + nameLength + extraLength;
    return nameLength == 0 || fdio::ReadAllAt(fd, &header.name[0], nameLength, offset + sizeof b);
}

CopyOutcome CopyEntryData(int fd, uint64_t archiveSize, const DirectoryEntry& entry, uint64_t dataStart, int out,
                          int& err)
{
    // Checks that the compressed data fit inside the archive; the subtraction is done only after
    // dataStart is known not to exceed archiveSize, so it cannot wrap.
    if (dataStart > archiveSize || entry.compressedSize > archiveSize - dataStart)
        return CopyOutcome::Shorter;
    CBoundedWriter writer(out, entry.size);
    if (entry.method == STORED)
        return _copy_stored(fd, entry, dataStart, writer, err);
    if (entry.method == DEFLATED)
        return _copy_deflated(fd, entry, dataStart, writer, err);
    return CopyOutcome::Unsupported;
}

std::string CopyOutcomeText(CopyOutcome outcome)
{
    switch (outcome) {
    case CopyOutcome::Longer: return "its data run past its declared size";
    case CopyOutcome::Shorter: return "its data end before its declared size";
    case CopyOutcome::Damaged: return "its data are damaged or do not match their checksum";
    case CopyOutcome::Unsupported: return "its compression method is not supported";
    // Done and WriteFailed map to an empty string; WriteFailed is logged separately as a system
    // error.
    default: return "";
    }
}

}  // namespace detail
}  // namespace QxaCore
