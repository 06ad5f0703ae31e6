/*
 * Reads and writes server.ini and keeps a view of it that can be changed. parseIndex accepts a
 * line only under a known header and only when its entity belongs to that header; formatIndex
 * writes the entries back grouped by section. IndexBook holds the entries together with two maps:
 * identity (the product flag plus the entity fields without the version) to position, and file to
 * the positions that name it. record replaces or appends an entry and notes the files that lost a
 * user, and dropped later narrows that list to the files still unused.
 */
#include "index.h"

#include "catalogue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <unordered_set>

namespace nimrelay {

const char* const kIndexName = "server.ini";
const char* const kPackagesName = "packages";

namespace {

enum Section { kNone, kPattern, kEngine, kProduct };

// The array is indexed by Section. kNone has an empty name, and the header search starts after it,
// so no header ever maps to kNone.
const char* const kSectionNames[] = {"", "[PATTERN]", "[ENGINE]", "[All_Product]"};

Section _section_of(const IndexEntry& entry)
{
    if (entry.product)
        return kProduct;
    const NIMRELAY_EntityItem& e = entry.entity;
    // Non-product entries go to PATTERN when klass is 3, or when klass is 22 and type is 2213;
    // every other entry goes to ENGINE.
    return e.klass == 3 || (e.klass == 22 && e.type == 2213) ? kPattern : kEngine;
}

bool _parse_entry(const std::string& line, IndexEntry& entry)
{
    NIMRELAY_EntityItem& e = entry.entity;
    NIM_Version& v = e.version;
    int used = 0;
    // %n stores how many characters the ten fields used, without counting toward sscanf's return
    // value; e.g. "3,4,1,-1,-1,-1=1.5000.0.0 a.zip" sets used to 25, leaving " a.zip".
    if (std::sscanf(line.c_str(), "%d,%d,%d,%d,%d,%d=%" SCNu64 ".%" SCNu64 ".%" SCNu64 ".%" SCNu64 "%n", &e.klass,
                    &e.type, &e.language, &e.platform, &e.region, &e.oem, &v.major, &v.minor, &v.build, &v.revision,
                    &used) != 10)
        return false;
    std::istringstream rest(line.substr(used));
    std::string file;
    while (rest >> file) {
        // A single file name that fails isContainedPath makes the whole entry, and so the whole
        // index, unusable.
        if (!isContainedPath(file))
            return false;
        entry.files.push_back(file);
    }
    return true;
}

}  // namespace

std::optional<Index> parseIndex(const std::string& text)
{
    Index index;
    Section section = kNone;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A trailing carriage return from CRLF line endings is dropped before the line is checked.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An embedded NUL rejects the whole text.
        if (line.find('\0') != std::string::npos)
            return std::nullopt;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A header must match the whole line exactly; any other line that starts with a
            // bracket makes the text unusable.
            auto found = std::find(std::begin(kSectionNames) + 1, std::end(kSectionNames), line);
            if (found == std::end(kSectionNames))
                return std::nullopt;
            section = static_cast<Section>(found - std::begin(kSectionNames));
            continue;
        }
        IndexEntry entry;
        entry.product = section == kProduct;
        // An entry before any header, one that does not parse, or one that sits in the wrong
        // section rejects the whole text.
        if (section == kNone || !_parse_entry(line, entry) || _section_of(entry) != section)
            return std::nullopt;
        index.push_back(std::move(entry));
    }
    return index;
}

std::string sourceName(const std::string& stored)
{
    // Only a name of the form "~digits~rest" is stripped: "~12~a.zip" gives "a.zip", while
    // "~~a.zip" and "~x~a.zip" stay as they are.
    if (stored.size() < 3 || stored[0] != '~')
        return stored;
    size_t end = stored.find('~', 1);
    if (end == std::string::npos || end == 1 || stored.find_first_not_of("0123456789", 1) != end)
        return stored;
    return stored.substr(end + 1);
}

std::string alternateName(const std::string& name, int n)
{
    return "~" + std::to_string(n) + "~" + name;
}

std::string formatIndex(const Index& index)
{
    std::string text;
    // Entries are placed by _section_of, the same test parseIndex makes, so the output reads back
    // to the same entries grouped in this section order.
    for (Section section : {kPattern, kEngine, kProduct}) {
        text += kSectionNames[section];
        text += '\n';
        for (const IndexEntry& entry : index) {
            if (_section_of(entry) != section)
                continue;
            const NIMRELAY_EntityItem& e = entry.entity;
            char line[256];
            std::snprintf(line, sizeof line, "%d,%d,%d,%d,%d,%d=%" PRIu64 ".%" PRIu64 ".%" PRIu64 ".%" PRIu64, e.klass,
                          e.type, e.language, e.platform, e.region, e.oem, e.version.major, e.version.minor,
                          e.version.build, e.version.revision);
            text += line;
            for (const std::string& file : entry.files)
                text += ' ' + file;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

namespace {

IntKey<7> _identity_of(const IndexEntry& entry)
{
    const NIMRELAY_EntityItem& e = entry.entity;
    // The version is left out so that a newer version of the same component replaces the older
    // entry; the product flag keeps a product apart from a component with the same fields.
    return {entry.product ? 1 : 0, e.klass, e.type, e.language, e.platform, e.region, e.oem};
}

}  // namespace

IndexBook::IndexBook(Index index) : m_index(std::move(index))
{
    for (size_t i = 0; i < m_index.size(); ++i) {
        // If the loaded index holds one identity twice, m_position keeps the later position.
        m_position[_identity_of(m_index[i])] = i;
        for (const std::string& file : m_index[i].files)
            m_users[file].push_back(i);
    }
}

void IndexBook::record(IndexEntry entry)
{
    auto found = m_position.find(_identity_of(entry));
    size_t position;
    if (found == m_position.end()) {
        position = m_index.size();
        m_position.emplace(_identity_of(entry), position);
        m_index.push_back(IndexEntry());
    } else {
        position = found->second;
        // When an entry is replaced, its old files lose this position, and a file left with no
        // user goes to m_released. The new entry may name that file again below, which dropped()
        // takes into account.
        for (const std::string& file : m_index[position].files) {
            std::vector<size_t>& users = m_users[file];
            users.erase(std::remove(users.begin(), users.end(), position), users.end());
            if (users.empty())
                m_released.push_back(file);
        }
    }
    for (const std::string& file : entry.files)
        m_users[file].push_back(position);
    m_index[position] = std::move(entry);
}

const IndexEntry* IndexBook::otherUser(const std::string& file, const IndexEntry& entry) const
{
    auto found = m_users.find(file);
    if (found == m_users.end())
        return nullptr;
    IntKey<7> identity = _identity_of(entry);
    // The first entry with a different identity is returned; any position with the same identity
    // is the entry's own slot.
    for (size_t position : found->second)
        if (_identity_of(m_index[position]) != identity)
            return &m_index[position];
    return nullptr;
}

std::vector<std::string> IndexBook::dropped() const
{
    std::vector<std::string> files;
    std::unordered_set<std::string> seen;
    for (const std::string& file : m_released) {
        auto found = m_users.find(file);
        // m_released may list a file more than once, or list a file that was used again later;
        // only files with no user now are reported, each of them once.
        if ((found == m_users.end() || found->second.empty()) && seen.insert(file).second)
            files.push_back(file);
    }
    return files;
}

}  // namespace nimrelay
