/*
 * Checks archive entries one rule at a time and turns the unpack plan into text and back; each
 * entry check returns the reason for refusal as text, empty when the entry passes.
 * EntryNameProblem produces the path that the clash check and the plan then use. EntrySizeProblem
 * and EntryPathClash carry state from entry to entry through `total` and `seen`, so their answers
 * depend on which entries went through before. ParseUnzipPlan reruns the name check on every path
 * it reads, so a plan can only name paths an entry could have produced. UndoStepFor turns what is
 * left in the staging folder into one undo step per file.
 */
#include "unzip_rules.h"

#include <sys/stat.h>

#include "internal.h"

namespace QxaCore {
namespace detail {

const char* const UNZIP_STAGING_FOLDER = ".qxa-unzip";

namespace {

// Limits on the checked path: 255 bytes for any one part between slashes, 4000 for the whole.
const size_t MAX_NAME_PART = 255;
const size_t MAX_PATH_TEXT = 4000;
const char* const PLAN_HEADER = "qxa-unzip-plan 1";
const char* const PLAN_END = "end";

// Refusing every byte below 0x20 also refuses newlines, so no taken name can split a plan line in
// FormatUnzipPlan.
bool _has_control_character(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// At most nine digits, so the result stays below one billion and cannot overflow size_t; leading
// zeros are accepted, e.g. "007" gives 7.
bool _parse_index(const std::string& text, size_t& index)
{
    if (text.empty() || text.size() > 9)
        return false;
    index = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

}  // namespace

std::string EntryNameProblem(const std::string& rawName, const std::string& listedName, std::string& relative)
{
    if (_has_control_character(rawName))
        return "its name holds control characters";
    std::string listed;
    // The raw name decides the path; the directory's name must give the very same path through
    // SafeRelativePath, so the two records of one entry cannot name two different places.
    if (!SafeRelativePath(rawName, relative))
        return "it leaves the destination folder";
    if (!SafeRelativePath(listedName, listed) || listed != relative)
        return "its names in the archive differ";
    if (relative.size() > MAX_PATH_TEXT)
        return "its name is too long";
    // Walks the parts between slashes, so the last part is measured too: for "a/bc" the parts are
    // [0,1) and [2,4), and the loop stops when start reaches 5.
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        if (end - start > MAX_NAME_PART)
            return "its name is too long";
        // Only the first part is compared, so the staging folder's name is refused at the top of
        // the destination and allowed further down.
        if (start == 0 && relative.compare(0, end, UNZIP_STAGING_FOLDER) == 0 &&
            end == std::char_traits<char>::length(UNZIP_STAGING_FOLDER))
            return "its name is reserved";
        start = end + 1;
    }
    return "";
}

namespace {

// A path that an entry name could have given, exactly as the check leaves it,
// so a plan cannot name anything the unpack itself could not have written.
bool _clean_relative_path(const std::string& text)
{
    std::string clean;
    return EntryNameProblem(text, text, clean).empty() && clean == text;
}

}  // namespace

std::string EntryTypeProblem(bool folderName, bool madeByUnix, uint32_t externalAttributes)
{
    // Without Unix attributes the type is 0 and the entry is taken whatever its attributes hold;
    // whether it is a folder then rests on folderName alone.
    const uint32_t type = madeByUnix ? (externalAttributes >> 16) & S_IFMT : 0;
    switch (type) {
    case 0: return "";
    case S_IFREG: return folderName ? "it is a file with a folder's name" : "";
    case S_IFDIR: return folderName ? "" : "it is a folder with a file's name";
    case S_IFLNK: return "it is a symbolic link";
    case S_IFIFO: return "it is a named pipe";
    case S_IFCHR:
    case S_IFBLK: return "it is a device";
    case S_IFSOCK: return "it is a socket";
    default: return "its file type is unknown";
    }
}

std::string EntrySizeProblem(uint64_t declared, size_t index, uint64_t& total, const UnzipLimits& limits)
{
    if (index >= limits.entries)
        return "the archive holds more than " + std::to_string(limits.entries) + " entries";
    if (declared > limits.entrySize)
        return "it unpacks to " + std::to_string(declared) + " bytes, more than the " +
               std::to_string(limits.entrySize) + " allowed for one entry";
    // Written as a subtraction so the sum cannot overflow; total never exceeds totalSize because
    // only amounts that pass are added. With totalSize 100 and total 90, an entry of 20 is refused
    // since 20 > 10.
    if (declared > limits.totalSize - total)
        return "the archive unpacks to more than the " + std::to_string(limits.totalSize) + " bytes allowed";
    total += declared;
    return "";
}

std::string EntryPathClash(std::map<std::string, bool>& seen, const std::string& relative, bool folder)
{
    // Every proper ancestor of the path is checked: if any was recorded as a file, this entry
    // would have to live inside a file.
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const auto it = seen.find(relative.substr(0, slash));
        if (it != seen.end() && !it->second)
            return "'" + it->first + "' is also a file in the archive";
    }
    const auto it = seen.find(relative);
    // The same path twice passes only when both entries are folders; a folder after a file, or a
    // file after anything, is refused.
    if (it != seen.end() && (!folder || !it->second))
        return it->second ? "it is also a folder in the archive" : "the archive holds it twice";
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        seen.emplace(relative.substr(0, slash), true);
    seen[relative] = folder;
    return "";
}

std::string FormatUnzipPlan(const UnzipPlan& plan)
{
    std::string text = std::string(PLAN_HEADER) + "\n";
    for (const std::string& folder : plan.folders)
        text += "d " + folder + "\n";
    for (const UnzipPlan::File& file : plan.files)
        text += "f " + std::to_string(file.index) + " " + file.relative + "\n";
    return text + PLAN_END + "\n";
}

bool ParseUnzipPlan(const std::string& text, UnzipPlan& plan)
{
    // Reset first, so on false `plan` holds whatever lines were read before the failure.
    plan = UnzipPlan();
    size_t start = 0;
    bool header = false;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!header) {
            if (line != PLAN_HEADER)
                return false;
            header = true;
        } else if (line == PLAN_END) {
            // The end line must be the very last bytes, and text that never reaches it falls
            // through to the false below, so a truncated plan is never taken.
            return start == text.size();
        } else if (line.compare(0, 2, "d ") == 0 && _clean_relative_path(line.substr(2))) {
            plan.folders.push_back(line.substr(2));
        } else if (line.compare(0, 2, "f ") == 0) {
            // The index ends at the first blank after "f "; the rest of the line, blanks included,
            // is the path.
            const size_t blank = line.find(' ', 2);
            UnzipPlan::File file;
            if (blank == std::string::npos || !_parse_index(line.substr(2, blank - 2), file.index) ||
                !_clean_relative_path(line.substr(blank + 1)))
                return false;
            file.relative = line.substr(blank + 1);
            plan.files.push_back(file);
        } else {
            return false;
        }
    }
    return false;
}

// PutInPlace moves an old file to b<index> and then f<index> into place. A b<index> still there
// means the old file must go back, whether or not the new one moved; with no b<index>, a remaining
// f<index> means nothing moved, and a missing one means the new file was placed where none stood.
UndoStep UndoStepFor(bool oldKept, bool newStillStaged)
{
    if (oldKept)
        return UndoStep::RestoreOld;
    return newStillStaged ? UndoStep::Nothing : UndoStep::RemoveNew;
}

}  // namespace detail
}  // namespace QxaCore
