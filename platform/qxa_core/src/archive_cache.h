// Process-wide cache of zip archive directories: each archive's directory is
// read once (again only when the file changes) and kept as a name index. Only
// the few most recently used archives stay open, however many there are.
#ifndef QXA_CORE_ARCHIVE_CACHE_H
#define QXA_CORE_ARCHIVE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QxaCore {
namespace detail {

enum class EntryStatus { Found, NotInArchive, ArchiveUnreadable, EntryUnreadable };

// One archive path's record; lives as long as the process.
struct ArchiveSlot;
ArchiveSlot* ArchiveSlotFor(const std::string& archivePath);

// One search over a list of archives. Each archive is checked at most once per
// pass; one the folder watch vouches for is not checked at all.
class ArchivePass {
public:
    ArchivePass();
    // Looks for the first of `entryNames` in the archive and reads it; `which`
    // gives the name found. `error` says why for ArchiveUnreadable and
    // EntryUnreadable.
    EntryStatus Find(ArchiveSlot& archive, const std::vector<std::string>& entryNames, size_t& which, std::string& data,
                     std::string& error);

private:
    uint64_t m_pass;
};

// How many archives may stay open under a limit of `descriptorLimit` open
// files: a small share of it, and never more than a handful.
size_t KeptFileLimit(uint64_t descriptorLimit);

// How many times an archive directory has been read in this process.
uint64_t ArchiveDirectoryReads();
// Whether folder notifications may vouch for archives (on by default); off,
// every archive is checked with one lstat per pass.
void UseFolderWatch(bool use);

}  // namespace detail
}  // namespace QxaCore

#endif
