// Feeds arbitrary bytes to the archive entry-name check and to the reader of
// an archive's directory, and checks that every name taken stays below the
// destination and survives the staging plan unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "unzip_directory.h"
#include "unzip_rules.h"

using namespace QxaCore::detail;

namespace {

// Aborting makes the fuzzer record the input as a crash.
void _require(bool condition)
{
    if (!condition)
        std::abort();
}

// Checks a name that was accepted: 1 to 4000 bytes, no backslash, each '/'-separated part
// non-empty, not "." or "..", at most 255 bytes, free of control bytes and DEL, and the first part
// not the staging folder.
void _check_taken(const std::string& relative)
{
    _require(!relative.empty() && relative.size() <= 4000);
    _require(relative.find('\\') == std::string::npos);
    size_t start = 0;
    // Using `<=` checks the part after the last slash too. "a/b/" yields a last empty part and
    // aborts.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        _require(!part.empty() && part != "." && part != ".." && part.size() <= 255);
        _require(start > 0 || part != UNZIP_STAGING_FOLDER);
        for (unsigned char c : part)
            _require(c >= 0x20 && c != 0x7f);
        start = end + 1;
    }
    // A clean path is taken again as it is, and the plan keeps it.
    std::string again;
    // An accepted name must be accepted again unchanged.
    _require(EntryNameProblem(relative, relative, again).empty() && again == relative);
    // One folder and one file entry must come back unchanged from formatting and parsing a plan.
    UnzipPlan plan, back;
    plan.folders.push_back(relative);
    plan.files.push_back({3, relative});
    _require(ParseUnzipPlan(FormatUnzipPlan(plan), back));
    _require(back.folders == plan.folders && back.files.size() == 1 && back.files[0].relative == relative &&
             back.files[0].index == 3);
}

void _check_name(const std::string& raw, const std::string& listed)
{
    std::string relative;
    // Only names with an empty problem text are checked further.
    if (EntryNameProblem(raw, listed, relative).empty())
        _check_taken(relative);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    _check_name(text, text);
    // Splitting at the first '|' lets the raw and listed names differ.
    const size_t half = text.find('|');
    if (half != std::string::npos)
        _check_name(text.substr(0, half), text.substr(half + 1));

    UnzipPlan plan;
    // A plan parsed from arbitrary text may hold only names that pass the same checks.
    if (ParseUnzipPlan(text, plan)) {
        for (const std::string& folder : plan.folders)
            _check_taken(folder);
        for (const UnzipPlan::File& file : plan.files)
            _check_taken(file.relative);
    }

    uint64_t start = 0, length = 0, count = 0;
    std::vector<DirectoryEntry> entries;
    // A directory that is found must lie inside the input, and parsing must give exactly `count`
    // entries.
    if (FindDirectory(text, text.size(), start, length, count)) {
        _require(start + length <= text.size());
        if (ParseDirectory(text.substr(start, length), count, entries)) {
            _require(entries.size() == count);
            for (const DirectoryEntry& e : entries)
                _check_name(e.name, e.name);
        }
    }
    return 0;
}
