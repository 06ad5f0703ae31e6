// What qxa-pack does to files: reading a source folder without following
// links, and writing its outputs whole or not at all.
#ifndef QXA_APPS_QXA_PACK_PACK_FILES_H
#define QXA_APPS_QXA_PACK_PACK_FILES_H

#include <string>
#include <vector>

#include "pack_rules.h"

namespace qxapack {

// Reads the files below `folder` that go into an application archive
// (`archive` true: "*.lua", hidden names left out) or into a package (every
// file but hidden ones). Links, pipes, devices and names the readers would
// refuse are not read: each is a line in `problems` ("<path>: <why>").
// Entries come back sorted.
void CollectSources(const std::string& folder, bool archive, std::vector<PackEntry>& entries,
                    std::vector<std::string>& problems);

// Writes `bytes` to a new file beside `path` (created exclusively, never
// through a link), flushes it and renames it over `path`. False with
// `error` set when any step fails; `path` is then untouched.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace qxapack

#endif
