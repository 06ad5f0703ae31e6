// Whole-file reads and writes and small folder queries.
#ifndef TESTSUPPORT_FILES_H
#define TESTSUPPORT_FILES_H

#include <string>
#include <vector>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `content` to `path` (replacing it), creating missing parent folders;
// false when the file could not be written.
bool WriteFile(const std::string& path, const std::string& content);
// Whether anything is at `path`; a link counts as itself, never followed.
bool Exists(const std::string& path);
// Whether `path` leads to something once links are followed (a dangling link
// does not).
bool FileExists(const std::string& path);
// The names in a folder other than "." and "..", sorted; empty when it cannot
// be read.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace testsupport

#endif
