// Whole-file helpers shared by the in-process tests, the end-to-end tests and
// the supervisor benchmark.
#ifndef QXA_TESTS_FILE_HELPERS_H
#define QXA_TESTS_FILE_HELPERS_H

#include <string>

// Writes `content` to `path`, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

#endif
