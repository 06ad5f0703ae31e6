/*
 * Reads and writes whole files, checks whether a path exists with or without following links, and
 * lists a folder. Failure is reported by an empty result or false, never by an exception.
 */
#include "testsupport/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that could not be opened gives no bytes, so the result is the empty string.
    content << in.rdbuf();
    return content.str();
}

bool WriteFile(const std::string& path, const std::string& content)
{
    std::error_code ec;
    // The error_code form keeps a failure here from throwing. The open below then fails instead,
    // and the return value reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing and then testing the stream reports a failed open and a failed write alike.
    return static_cast<bool>(out.flush());
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a final link, so a dangling link still counts.
    return ::lstat(path.c_str(), &st) == 0;
}

bool FileExists(const std::string& path)
{
    // access follows links, so a dangling link counts as absent.
    return ::access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives no set order, so the names are sorted to keep results stable from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
