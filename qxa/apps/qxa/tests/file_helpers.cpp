/*
 * Whole-file helpers for tests: writing truncates the file and first creates any missing parent
 * folders, reading returns the raw bytes, and existence is a POSIX access check.
 */
#include "file_helpers.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

void WriteFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file leaves nothing to copy, so ReadFile returns an empty string
    // rather than throwing.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}
