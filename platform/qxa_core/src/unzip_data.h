// Reading one archive entry: its local header, and its data copied to a file,
// bounded by its declared size.
#ifndef QXA_CORE_UNZIP_DATA_H
#define QXA_CORE_UNZIP_DATA_H

#include <cstdint>
#include <string>

#include "unzip_directory.h"

namespace QxaCore {
namespace detail {

struct LocalHeader {
    std::string name;
    uint32_t method = 0;
    uint64_t dataStart = 0;
};
// The local header at `offset` of the archive `fd`; false when there is none.
bool ReadLocalHeader(int fd, uint64_t offset, LocalHeader& header);

enum class CopyOutcome { Done, Longer, Shorter, Damaged, Unsupported, WriteFailed };

// Copies the data of `entry` (stored or deflated, starting at `dataStart` in
// the archive `fd` of `archiveSize` bytes) to the descriptor `out`. Never
// more than the declared size is written: data running past it stop the copy
// at once. The bytes must match the entry's checksum. On WriteFailed `err` is
// the system error.
CopyOutcome CopyEntryData(int fd, uint64_t archiveSize, const DirectoryEntry& entry, uint64_t dataStart, int out,
                          int& err);

// Why an entry with that outcome is refused.
std::string CopyOutcomeText(CopyOutcome outcome);

}  // namespace detail
}  // namespace QxaCore

#endif
