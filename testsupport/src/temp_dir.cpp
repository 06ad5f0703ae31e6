/*
 * Makes uniquely named scratch folders with mkdtemp and removes whole trees. TempDir ties one such
 * folder's lifetime to an object's.
 */
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

std::string MakeTempFolder(const std::string& prefix, const std::string& parent)
{
    std::string base = parent;
    if (base.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        // An empty TMPDIR is treated as unset.
        base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    }
    std::string pattern = base + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X's in the string's own buffer and creates the folder, so
    // `pattern` then holds the real name.
    if (!::mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a temporary folder in " + base);
    return pattern;
}

bool RemoveTree(const std::string& path)
{
    std::error_code ec;
    // remove_all removes a link itself rather than what it points to. The error_code form never
    // throws, which lets the destructor call it.
    std::filesystem::remove_all(path, ec);
    return !ec;
}

TempDir::TempDir(const std::string& prefix, const std::string& parent) : m_path(MakeTempFolder(prefix, parent)) {}

TempDir::~TempDir()
{
    RemoveTree(m_path);
}

}  // namespace testsupport
