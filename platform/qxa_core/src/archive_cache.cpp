#include "archive_cache.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <zlib.h>

#include "internal.h"

namespace QxaCore {
namespace detail {

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};

    bool operator==(const Identity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity IdentityOf(const struct stat& st)
{
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

// Where an entry's data lies, from the archive's central directory.
struct EntryInfo {
    wxFileOffset headerOffset = 0;
    wxFileOffset compressedSize = 0;
    wxFileOffset size = 0;
    int method = 0;
    uint32_t crc = 0;
};

struct Archive {
    std::mutex lock;
    bool scanned = false;
    Identity identity;
    // A file that could not be read is not tried again until it changes.
    bool failed = false;
    std::string failure;
    // Read with pread only, so processes forked after the scan may share it.
    int fd = -1;
    std::unordered_map<std::string, EntryInfo> entries;

    ~Archive()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::mutex _archives_lock;
std::map<std::string, std::shared_ptr<Archive>> _archives;
std::atomic<uint64_t> _directory_reads{0};

// Opens the archive and reads its directory with the framework's zip reader.
bool ScanDirectory(const std::string& path, Archive& archive, std::string& error)
{
    archive.scanned = false;
    archive.failed = false;
    archive.entries.clear();
    if (archive.fd >= 0) {
        ::close(archive.fd);
        archive.fd = -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = ErrnoText(errno);
        ::close(fd);
        return false;
    }
    archive.fd = fd;
    archive.identity = IdentityOf(st);
    ++_directory_reads;

    int scanFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* fp = scanFd >= 0 ? ::fdopen(scanFd, "rb") : nullptr;
    if (!fp) {
        if (scanFd >= 0)
            ::close(scanFd);
        error = ErrnoText(errno);
        return false;
    }
    wxZipInputStream zip(new wxFFileInputStream(fp), wxConvUTF8);
    while (wxZipEntry* entry = zip.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> owned(entry);
        if (owned->IsDir())
            continue;
        std::string name = ToUtf8(owned->GetInternalName());
        if (name.empty())
            continue;
        EntryInfo info;
        info.headerOffset = owned->GetOffset();
        info.compressedSize = owned->GetCompressedSize();
        info.size = owned->GetSize();
        info.method = owned->GetMethod();
        info.crc = owned->GetCrc();
        archive.entries.emplace(std::move(name), info);
    }
    if (zip.GetLastError() != wxSTREAM_EOF) {
        archive.entries.clear();
        archive.failed = true;
        archive.failure = error = "not a readable zip archive";
        return false;
    }
    archive.scanned = true;
    return true;
}

bool ReadFully(int fd, char* buf, size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t n = ::pread(fd, buf, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads and unpacks one entry: one pread in the usual case, then inflate and
// the checksum over the result.
bool ReadEntry(const Archive& archive, const EntryInfo& info, std::string& data, std::string& error)
{
    const size_t kHeader = 30, kSlack = 256;
    if (info.size < 0 || info.size > (wxFileOffset(1) << 30) || info.compressedSize < 0 ||
        info.compressedSize > (wxFileOffset(1) << 30)) {
        error = "entry size out of range";
        return false;
    }
    // Deflate cannot expand data more than about 1032 times: a larger
    // declared size is a lie, refused before any memory is set aside for it.
    if ((info.method == wxZIP_METHOD_STORE && info.size != info.compressedSize) ||
        (info.method == wxZIP_METHOD_DEFLATE && info.size > info.compressedSize * 1032 + 1024)) {
        error = "damaged entry (declared size does not fit its data)";
        return false;
    }
    size_t compressed = static_cast<size_t>(info.compressedSize);
    std::string raw(kHeader + kSlack + compressed, '\0');
    ssize_t got = ::pread(archive.fd, &raw[0], raw.size(), info.headerOffset);
    const unsigned char* h = reinterpret_cast<const unsigned char*>(raw.data());
    if (got < static_cast<ssize_t>(kHeader) || h[0] != 'P' || h[1] != 'K' || h[2] != 3 || h[3] != 4) {
        error = "damaged entry (no local header)";
        return false;
    }
    size_t start = kHeader + (h[26] | (h[27] << 8)) + (h[28] | (h[29] << 8));
    if (start + compressed > static_cast<size_t>(got)) {
        if (start + compressed > raw.size())
            raw.resize(start + compressed);
        if (!ReadFully(archive.fd, &raw[got], start + compressed - got, info.headerOffset + got)) {
            error = "damaged entry (truncated)";
            return false;
        }
    }
    data.assign(static_cast<size_t>(info.size), '\0');
    if (info.method == wxZIP_METHOD_STORE) {
        if (compressed != data.size()) {
            error = "damaged entry (bad length)";
            return false;
        }
        data.assign(raw, start, compressed);
    } else if (info.method == wxZIP_METHOD_DEFLATE) {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            error = "cannot unpack entry";
            return false;
        }
        z.next_in = reinterpret_cast<Bytef*>(&raw[start]);
        z.avail_in = static_cast<uInt>(compressed);
        z.next_out = reinterpret_cast<Bytef*>(&data[0]);
        z.avail_out = static_cast<uInt>(data.size());
        int rc = inflate(&z, Z_FINISH);
        bool ok = rc == Z_STREAM_END && z.total_out == data.size();
        inflateEnd(&z);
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

}  // namespace

uint64_t ArchiveDirectoryReads()
{
    return _directory_reads.load();
}

EntryStatus ReadArchiveEntry(const std::string& archivePath, const std::string& entryName,
                             std::string& data, std::string& error)
{
    struct stat st;
    if (::stat(archivePath.c_str(), &st) != 0) {
        error = ErrnoText(errno);
        return EntryStatus::ArchiveUnreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return EntryStatus::ArchiveUnreadable;
    }
    std::shared_ptr<Archive> archive;
    {
        std::lock_guard<std::mutex> guard(_archives_lock);
        std::shared_ptr<Archive>& slot = _archives[archivePath];
        if (!slot)
            slot = std::make_shared<Archive>();
        archive = slot;
    }
    std::lock_guard<std::mutex> guard(archive->lock);
    bool changed = !(archive->identity == IdentityOf(st));
    if (archive->failed && !changed) {
        error = archive->failure;
        return EntryStatus::ArchiveUnreadable;
    }
    if ((!archive->scanned || changed) && !ScanDirectory(archivePath, *archive, error))
        return EntryStatus::ArchiveUnreadable;
    auto it = archive->entries.find(entryName);
    if (it == archive->entries.end())
        return EntryStatus::NotInArchive;
    return ReadEntry(*archive, it->second, data, error) ? EntryStatus::Found : EntryStatus::EntryUnreadable;
}

}  // namespace detail
}  // namespace QxaCore
