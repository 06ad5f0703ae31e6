// Turns a catalogue text into its published form: the version and expiry
// lines given, and every file of a component on a "file" line with its size
// and SHA-256. Comments and the order of lines stay; patch lines are left out
// (the caller adds those of the new release).
#pragma once

#include "digest.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimrelay {

using DescribeFile = std::function<std::optional<FileDigest>(const std::string& path)>;

// Nothing when the text is no catalogue or a file cannot be described.
std::optional<std::string> publishCatalogue(const std::string& text, uint64_t version, int64_t expires,
                                            const DescribeFile& describe);

}  // namespace nimrelay
