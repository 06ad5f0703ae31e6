// The archive unpacker's decisions as plain functions of their inputs: which
// entry names, types and sizes are taken, and the plan file that lets an
// interrupted unpack be rolled back at the next start.
#ifndef QXA_CORE_UNZIP_RULES_H
#define QXA_CORE_UNZIP_RULES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QxaCore {
namespace detail {

// The folder below the destination where an unpack is staged; entries may not use it.
extern const char* const UNZIP_STAGING_FOLDER;

// Why an entry is refused for its name, empty when it is taken. `rawName` is
// the name as stored in the entry's local header, `listedName` the name the
// archive's directory gives (as UTF-8). A taken entry's clean path below the
// destination goes to `relative`.
std::string EntryNameProblem(const std::string& rawName, const std::string& listedName, std::string& relative);

// Why an entry is refused for its type, empty for a plain file or folder.
// `folderName`: the name ends in "/"; `externalAttributes` count only when
// `madeByUnix` (their upper half then holds the file type and mode).
std::string EntryTypeProblem(bool folderName, bool madeByUnix, uint32_t externalAttributes);

struct UnzipLimits {
    uint64_t entrySize;  // unpacked bytes of one entry
    uint64_t totalSize;  // unpacked bytes of the whole archive
    size_t entries;
};
// Why an entry of `declared` unpacked bytes is refused, given the bytes
// `total` of the entries before it (updated when it is taken) and its
// position `index`.
std::string EntrySizeProblem(uint64_t declared, size_t index, uint64_t& total, const UnzipLimits& limits);

// Why the entry at `relative` clashes with the entries before it, recorded in
// `seen` (path -> is a folder): the same path twice, or a file whose path is
// also used as a folder.
std::string EntryPathClash(std::map<std::string, bool>& seen, const std::string& relative, bool folder);

// What an unpack changes below the destination, written before the first
// change so an interrupted unpack can be undone.
struct UnzipPlan {
    std::vector<std::string> folders;  // created, parents first
    struct File {
        size_t index;  // staged as "f<index>", the old file kept as "b<index>"
        std::string relative;
    };
    std::vector<File> files;  // put in place in this order
};
std::string FormatUnzipPlan(const UnzipPlan& plan);
// False for text that is not a whole plan or names paths outside the destination.
bool ParseUnzipPlan(const std::string& text, UnzipPlan& plan);

// Undoing one file of an interrupted unpack, from what is left in the staging folder.
enum class UndoStep { Nothing, RestoreOld, RemoveNew };
UndoStep UndoStepFor(bool oldKept, bool newStillStaged);

}  // namespace detail
}  // namespace QxaCore

#endif
