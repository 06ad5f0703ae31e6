// Everything below a folder, links included and never followed, so a test can
// tell that nothing in it changed.
#ifndef TESTSUPPORT_TREE_SNAPSHOT_H
#define TESTSUPPORT_TREE_SNAPSHOT_H

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Relative path -> "dir <mode>", "link -> <target>", "file <mode> <content>"
// or "other"; names directly in `root` that begin with one of `skip` are left out.
std::map<std::string, std::string> SnapshotTree(const std::string& root, const std::vector<std::string>& skip = {});

}  // namespace testsupport

#endif
