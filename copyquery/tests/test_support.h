// Helpers for the library's tests: the shared test helpers in the forms its
// calls take.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

using Digest = std::array<unsigned char, 20>;
using Bytes = std::vector<unsigned char>;

using testsupport::ListDir;

// A scratch directory named for the library.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("copyquery-") {}
};

// The form callers pass to query_copy_file: the directory with a trailing "/".
inline std::string Slashed(const TempDir& dir)
{
    return dir.path() + "/";
}

Bytes ReadBytes(const std::filesystem::path& file);
// Throws std::runtime_error when the file cannot be written.
void WriteBytes(const std::filesystem::path& file, const Bytes& bytes);
