// Process-wide cache of zip archive directories: each archive is opened and
// its directory read once; later lookups only read the wanted entry.
#ifndef QXA_CORE_ARCHIVE_CACHE_H
#define QXA_CORE_ARCHIVE_CACHE_H

#include <cstdint>
#include <string>

namespace QxaCore {
namespace detail {

enum class EntryStatus { Found, NotInArchive, ArchiveUnreadable, EntryUnreadable };

// Reads the entry `entryName` ("a/b.lua") of the archive at `archivePath`.
// An archive that changed on disk (other file, size or time) is read again.
EntryStatus ReadArchiveEntry(const std::string& archivePath, const std::string& entryName,
                             std::string& data, std::string& error);

// How many times an archive directory has been read in this process.
uint64_t ArchiveDirectoryReads();

}  // namespace detail
}  // namespace QxaCore

#endif
