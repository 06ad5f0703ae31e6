#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Digest = std::array<unsigned char, 20>;
using Bytes = std::vector<unsigned char>;

// A fresh directory under the system's temporary directory, removed with its
// contents afterwards.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The form callers pass to query_copy_file: with the trailing "/".
    std::string slashed() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

Bytes ReadBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const Bytes& bytes);
std::vector<std::string> ListDir(const std::filesystem::path& dir);
