// The repository's record of what it holds, kept in "server.ini":
//
//   [PATTERN]                      pattern components
//   3,4,1,-1,-1,-1=1.5000.0.0 packages/pattern_0001.zip
//   [ENGINE]                       every other component
//   [All_Product]                  products (no files)
//
// Each section ends with an empty line, so an empty record is the three
// headers alone. A file whose new content replaces content that server.ini
// still names is stored as "~N~<name>" until server.ini names it, so that
// server.ini never names a file holding other content than it recorded.
#pragma once

#include "keys.h"
#include "nimrelay/nimrelay.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimrelay {

extern const char* const kIndexName;
extern const char* const kPackagesName;

struct IndexEntry {
    bool product = false;
    NIMRELAY_EntityItem entity{};
    std::vector<std::string> files;  // relative to the repository
};

using Index = std::vector<IndexEntry>;

std::optional<Index> parseIndex(const std::string& text);

// The name a stored file had in its source: "~N~" taken off.
std::string sourceName(const std::string& stored);
// The Nth other name for a file (N from 1).
std::string alternateName(const std::string& name, int n);
std::string formatIndex(const Index& index);

// An index being changed: entries replace those of the same identity
// (everything but the version) in time independent of the index's size.
class IndexBook {
public:
    explicit IndexBook(Index index);
    void record(IndexEntry entry);
    // The entry of another identity that refers to the file, if any.
    const IndexEntry* otherUser(const std::string& file, const IndexEntry& entry) const;
    // Files that earlier entries referred to and no entry refers to any more.
    std::vector<std::string> dropped() const;
    const Index& index() const { return m_index; }

private:
    Index m_index;
    std::unordered_map<IntKey<7>, size_t, IntKeyHash> m_position;  // by identity
    std::unordered_map<std::string, std::vector<size_t>> m_users;  // by file
    std::vector<std::string> m_released;
};

}  // namespace nimrelay
