// The repository's record of what it holds, kept in "server.ini":
//
//   [PATTERN]                      pattern components
//   3,4,1,-1,-1,-1=1.5000.0.0 packages/pattern_0001.zip
//   [ENGINE]                       every other component
//   [All_Product]                  products (no files)
//
// Each section ends with an empty line, so an empty record is the three
// headers alone.
#pragma once

#include "nimrelay/nimrelay.h"

#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

extern const char* const kIndexName;
extern const char* const kPackagesName;

struct IndexEntry {
    bool product = false;
    NIMRELAY_EntityItem entity{};
    std::vector<std::string> files; // relative to the repository
};

using Index = std::vector<IndexEntry>;

std::optional<Index> parseIndex(const std::string& text);
std::string formatIndex(const Index& index);

// Puts the entry in place of the one with the same identity (everything but
// the version) and returns the files that no entry refers to any more.
std::vector<std::string> recordEntry(Index& index, IndexEntry entry);

}
