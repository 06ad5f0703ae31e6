#include "index.h"

#include "catalogue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace nimrelay {

const char* const kIndexName = "server.ini";
const char* const kPackagesName = "packages";

namespace {

enum Section { kNone, kPattern, kEngine, kProduct };

const char* const kSectionNames[] = {"", "[PATTERN]", "[ENGINE]", "[All_Product]"};

Section sectionOf(const IndexEntry& entry)
{
    if (entry.product)
        return kProduct;
    const NIMRELAY_EntityItem& e = entry.entity;
    return e.klass == 3 || (e.klass == 22 && e.type == 2213) ? kPattern : kEngine;
}

bool parseEntry(const std::string& line, IndexEntry& entry)
{
    NIMRELAY_EntityItem& e = entry.entity;
    NIM_Version& v = e.version;
    int used = 0;
    if (std::sscanf(line.c_str(), "%d,%d,%d,%d,%d,%d=%" SCNu64 ".%" SCNu64 ".%" SCNu64 ".%" SCNu64 "%n",
                    &e.klass, &e.type, &e.language, &e.platform, &e.region, &e.oem,
                    &v.major, &v.minor, &v.build, &v.revision, &used) != 10)
        return false;
    std::istringstream rest(line.substr(used));
    std::string file;
    while (rest >> file) {
        if (!isContainedPath(file))
            return false;
        entry.files.push_back(file);
    }
    return true;
}

bool sameIdentity(const IndexEntry& a, const IndexEntry& b)
{
    const NIMRELAY_EntityItem& x = a.entity;
    const NIMRELAY_EntityItem& y = b.entity;
    return a.product == b.product && x.klass == y.klass && x.type == y.type && x.language == y.language &&
           x.platform == y.platform && x.region == y.region && x.oem == y.oem;
}

}

std::optional<Index> parseIndex(const std::string& text)
{
    Index index;
    Section section = kNone;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            auto found = std::find(std::begin(kSectionNames) + 1, std::end(kSectionNames), line);
            if (found == std::end(kSectionNames))
                return std::nullopt;
            section = static_cast<Section>(found - std::begin(kSectionNames));
            continue;
        }
        IndexEntry entry;
        entry.product = section == kProduct;
        if (section == kNone || !parseEntry(line, entry) || sectionOf(entry) != section)
            return std::nullopt;
        index.push_back(std::move(entry));
    }
    return index;
}

std::string formatIndex(const Index& index)
{
    std::string text;
    for (Section section : {kPattern, kEngine, kProduct}) {
        text += kSectionNames[section];
        text += '\n';
        for (const IndexEntry& entry : index) {
            if (sectionOf(entry) != section)
                continue;
            const NIMRELAY_EntityItem& e = entry.entity;
            char line[256];
            std::snprintf(line, sizeof line, "%d,%d,%d,%d,%d,%d=%" PRIu64 ".%" PRIu64 ".%" PRIu64 ".%" PRIu64,
                          e.klass, e.type, e.language, e.platform, e.region, e.oem, e.version.major,
                          e.version.minor, e.version.build, e.version.revision);
            text += line;
            for (const std::string& file : entry.files)
                text += ' ' + file;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

std::vector<std::string> recordEntry(Index& index, IndexEntry entry)
{
    std::vector<std::string> dropped;
    auto old = std::find_if(index.begin(), index.end(),
                            [&](const IndexEntry& e) { return sameIdentity(e, entry); });
    if (old == index.end()) {
        index.push_back(std::move(entry));
        return dropped;
    }
    dropped = std::move(old->files);
    *old = std::move(entry);
    auto stillUsed = [&](const std::string& file) {
        return std::any_of(index.begin(), index.end(), [&](const IndexEntry& e) {
            return std::find(e.files.begin(), e.files.end(), file) != e.files.end();
        });
    };
    dropped.erase(std::remove_if(dropped.begin(), dropped.end(), stillUsed), dropped.end());
    return dropped;
}

}
