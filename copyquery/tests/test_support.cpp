/*
 * Byte-vector forms of the shared file helpers: contents pass through std::string unchanged, and a
 * failed write throws rather than returning false.
 */
#include "test_support.h"

#include <stdexcept>

Bytes ReadBytes(const std::filesystem::path& file)
{
    const std::string content = testsupport::ReadFile(file);
    return Bytes(content.begin(), content.end());
}

void WriteBytes(const std::filesystem::path& file, const Bytes& bytes)
{
    if (!testsupport::WriteFile(file, std::string(bytes.begin(), bytes.end())))
        throw std::runtime_error("cannot write " + file.string());
}
