// The file work of the relay: whole-file reads, replacing writes, copies that
// report how far they got, and folder creation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimrelay {

std::optional<std::string> readFile(const std::string& path);
// Nothing but a missing file gives an empty text.
std::optional<std::string> readOptionalFile(const std::string& path);
// Writes beside the file and renames, so readers see the old or the new text.
bool replaceFile(const std::string& path, const std::string& text);
bool makeFolders(const std::string& path);
std::optional<uint64_t> fileSize(const std::string& path);

enum class CopyResult { kDone, kSourceFailed, kTargetFailed };
// onChunk gets the bytes copied by each step.
CopyResult copyFile(const std::string& from, const std::string& to,
                    const std::function<void(uint64_t)>& onChunk);

std::string baseName(const std::string& path);

}
