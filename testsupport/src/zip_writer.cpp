/*
 * Builds zip archives in memory: each entry's local header and data go to `archive`, its central
 * record goes to `directory`, and the end record follows. Compress and Checksum produce gigabytes
 * of zeros from one compressed 1 MiB block and from combined checksums, so huge entries cost only
 * kilobytes and no large buffer. Optional fields can make the sizes, checksums and names that the
 * headers give differ from the data.
 */
#include "testsupport/zip_writer.h"

#include "testsupport/files.h"

#include <stdexcept>

#include <zlib.h>

namespace testsupport {

namespace {

const uint32_t MIB = 1u << 20;

// Zip fields are little-endian, lowest byte first.
void Put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

// The loop runs again whenever zlib filled the whole buffer, since more output may be pending.
std::string Deflate(z_stream& z, const std::string& in, int flush)
{
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

// The compressed data; runs of zeros are one flushed block repeated.
std::string Compress(const ZipEntry& e)
{
    if (!e.deflate)
        return e.content + std::string(static_cast<size_t>(e.zeroMiB) * MIB, '\0');
    z_stream z{};
    // The negative window size gives raw deflate with no zlib header, which is what zip data
    // holds.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out = Deflate(z, e.content, Z_FULL_FLUSH);
    if (e.zeroMiB > 0) {
        // Z_FULL_FLUSH ends on a byte boundary and resets the dictionary, so this block never
        // refers back to earlier data. Repeating its bytes therefore still decodes to that many
        // MiB of zeros.
        const std::string block = Deflate(z, std::string(MIB, '\0'), Z_FULL_FLUSH);
        for (uint32_t i = 0; i < e.zeroMiB; ++i)
            out += block;
    }
    out += Deflate(z, "", Z_FINISH);
    deflateEnd(&z);
    return out;
}

uint32_t Checksum(const ZipEntry& e)
{
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()));
    if (e.zeroMiB > 0) {
        const std::string zeros(MIB, '\0');
        // crc32_combine appends the checksum of one zero MiB at a time without touching the data:
        // for 3 MiB it combines the same block three times.
        const uLong block = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), MIB);
        for (uint32_t i = 0; i < e.zeroMiB; ++i)
            crc = crc32_combine(crc, block, MIB);
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

std::string ZipBytes(const std::vector<ZipEntry>& entries, const std::string& comment)
{
    std::string archive, directory;
    for (const ZipEntry& e : entries) {
        const std::string data = Compress(e);
        const uint64_t trueSize = e.content.size() + static_cast<uint64_t>(e.zeroMiB) * MIB;
        // The size field is 32 bits wide, so only the low 32 bits of a size are written.
        const uint32_t size = static_cast<uint32_t>(e.declaredSize >= 0 ? e.declaredSize : trueSize);
        const uint32_t crc = e.crc >= 0 ? static_cast<uint32_t>(e.crc) : Checksum(e);
        const uint32_t method = e.deflate ? 8 : 0;
        const std::string local = e.localName.empty() ? e.name : e.localName;
        // The central record must hold the offset where this entry's local header begins.
        const uint32_t offset = static_cast<uint32_t>(archive.size());

        Put32(archive, 0x04034b50);
        Put16(archive, 20);
        // These fields are the flags, the method, the time and then the date.
        Put16(archive, 0);
        Put16(archive, method);
        Put16(archive, 0);
        Put16(archive, 0x21);
        Put32(archive, crc);
        Put32(archive, static_cast<uint32_t>(data.size()));
        Put32(archive, size);
        Put16(archive, static_cast<uint32_t>(local.size()));
        Put16(archive, 0);
        // The local header takes `localName`, while the central record below takes `name`, which
        // is how the two names can be made to differ.
        archive += local;
        archive += data;

        const bool folder = !e.name.empty() && e.name.back() == '/';
        Put32(directory, 0x02014b50);
        // A high byte of 3 marks a Unix host, which tells readers to take the mode from the top 16
        // bits of the external attributes. A `unixMode` of 0 leaves a plain DOS entry.
        Put16(directory, e.unixMode ? (3u << 8) | 20 : 20);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, method);
        Put16(directory, 0);
        Put16(directory, 0x21);
        Put32(directory, crc);
        Put32(directory, static_cast<uint32_t>(data.size()));
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(e.name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        // The Unix type and mode go in the top half, and 0x10 is the DOS folder bit: 0100644
        // becomes 0x81A40000.
        Put32(directory, (e.unixMode << 16) | (folder ? 0x10 : 0));
        Put32(directory, offset);
        directory += e.name;
    }
    // The central directory begins right after the last entry's data, and the end record points to
    // it.
    const uint32_t start = static_cast<uint32_t>(archive.size());
    archive += directory;
    Put32(archive, 0x06054b50);
    // This entry is a single-disk archive, so both disk numbers are 0 and the two entry counts are
    // equal.
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put32(archive, static_cast<uint32_t>(directory.size()));
    Put32(archive, start);
    Put16(archive, static_cast<uint32_t>(comment.size()));
    return archive + comment;
}

// The entries are taken by value, so the caller's entries keep their `deflate` flags.
std::string StoredZipBytes(std::vector<ZipEntry> entries, const std::string& comment)
{
    for (ZipEntry& e : entries)
        e.deflate = false;
    return ZipBytes(entries, comment);
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    if (!WriteFile(path, ZipBytes(entries)))
        throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
