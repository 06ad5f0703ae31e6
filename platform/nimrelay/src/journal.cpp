/*
 * Writes and reads the commit journal described in journal.h. formatJournal writes the lines in a
 * fixed order and always ends with "end". parseJournal accepts the kinds of line in any order, but
 * it needs the header first and "end" as the very last line, so a journal cut short by a crash
 * reads as nothing.
 */
#include "journal.h"

#include "catalogue.h"
#include "mirror.h"

#include <sstream>

namespace nimrelay {

namespace {

const char* const kHeader = "nimrelay-journal 1";

bool _is_plain_name(const std::string& name)
{
    // A plain name is a contained path without a slash, so renames, index and state stay within
    // their own folder.
    return isContainedPath(name) && name.find('/') == std::string::npos;
}

}  // namespace

std::string formatJournal(const Journal& journal)
{
    std::string text = std::string(kHeader) + "\n";
    for (const auto& rename : journal.renames)
        text += "rename " + rename.first + " " + rename.second + "\n";
    if (!journal.index.empty())
        text += "index " + journal.index + "\n";
    if (!journal.state.empty())
        text += "state " + journal.state + "\n";
    for (const std::string& file : journal.dropped)
        text += "drop " + file + "\n";
    if (!journal.mirror.empty())
        text += "mirror " + journal.mirror + "\n";
    return text + "end\n";
}

std::optional<Journal> parseJournal(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader)
        return std::nullopt;
    Journal journal;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, first, second, extra;
        // Reading four words catches extra ones: a line with too many words leaves a later word
        // non-empty, and its check then fails.
        words >> kind >> first >> second >> extra;
        if (kind == "end" && first.empty())
            return lines.peek() == EOF ? std::optional<Journal>(journal) : std::nullopt;
        bool good;
        if (kind == "rename") {
            good = _is_plain_name(first) && _is_plain_name(second) && extra.empty();
            journal.renames.emplace_back(first, second);
        } else if (kind == "index" || kind == "state") {
            // index and state may each appear once; a second occurrence fails because the field is
            // already set.
            good = _is_plain_name(first) && second.empty() && (kind == "index" ? journal.index : journal.state).empty();
            (kind == "index" ? journal.index : journal.state) = first;
        } else if (kind == "mirror") {
            good = isMirrorFolderName(first) && second.empty() && journal.mirror.empty();
            journal.mirror = first;
        } else if (kind == "drop") {
            good = isContainedPath(first) && second.empty();
            journal.dropped.push_back(first);
        } else {
            good = false;
        }
        if (!good)
            return std::nullopt;
    }
    // Reaching the end of the text without an end line means the journal is incomplete.
    return std::nullopt;
}

}  // namespace nimrelay
