// The rules of qxa-pack as plain functions of their inputs: which names go
// into an application archive or a plugin package, and the archive's bytes.
#ifndef QXA_APPS_QXA_PACK_PACK_RULES_H
#define QXA_APPS_QXA_PACK_PACK_RULES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qxapack {

// Limits shared with the agent's archive searcher and plugin installer.
constexpr uint64_t kMaxEntryBytes = uint64_t(256) << 20;  // either reader, one entry
constexpr uint64_t kMaxArchiveBytes = uint64_t(1) << 31;  // the searcher, one archive
constexpr uint64_t kMaxPackageBytes = uint64_t(1) << 30;  // the installer, one package
constexpr size_t kMaxArchiveEntries = 65535;              // no zip64 is written
constexpr size_t kMaxPackageEntries = 10000;              // the installer
constexpr size_t kMaxNamePart = 255;
constexpr size_t kMaxPathText = 4000;

struct PackEntry {
    std::string name;  // relative, "/"-separated
    std::string data;
    bool executable = false;
};

// Why `relative` (a path below the source folder, "/"-separated) cannot be
// an entry of either reader; empty when it can.
std::string EntryNameProblem(const std::string& relative);

// Whether a path below the source folder is left out of an application
// archive: hidden names (a part beginning with ".") and files other than
// "*.lua", which the searcher never finds.
bool SkippedInArchive(const std::string& relative);

// Why the Lua file `relative` could never be loaded through `require`:
// the searcher turns the dots of a module name into folders, so a dot
// anywhere but in the ".lua" ending makes a name no module has. Empty when
// it can be loaded.
std::string ModulePathProblem(const std::string& relative);

// The module name `relative` is loaded under ("a/b.lua" and "a/b/init.lua"
// both give "a.b").
std::string ModuleNameOf(const std::string& relative);

// A line for each Lua file that is never loaded because another file is
// the same module and the searcher tries it first ("a/b.lua" before
// "a/b/init.lua"): "<name>: ...". `relatives` are sorted.
std::vector<std::string> ModuleClashes(const std::vector<std::string>& relatives);

// Why `path` cannot name an application archive: its file name must be
// NAME.qxe where NAME is an application name the agent can require (no
// dots, slashes, blanks or control characters). Sets `appName` to NAME.
std::string ArchiveNameProblem(const std::string& path, std::string& appName);

// Why `text` is not a version the agent takes for an extension archive
// ("MAJOR.MINOR.PATCH-BUILD", decimal, with the agent's MAJOR.MINOR.PATCH).
std::string VersionProblem(const std::string& text, long major, long minor, long patch);

// Why `path` cannot name a plugin package that an agent of version
// `ours` ("11.0.0") installs.
std::string PluginNameProblem(const std::string& path, const std::string& ours);

// The entries sorted by name: the order every archive is written in.
void SortEntries(std::vector<PackEntry>& entries);

// The bytes of a zip archive of `entries` in the given order: every time
// stamp 1980-01-01 00:00, modes 0644 (0755 when executable), deflated when
// that is smaller, no extra fields or comment. The same entries always give
// the same bytes. Empty with `error` set when a limit is passed.
std::string ZipImage(const std::vector<PackEntry>& entries, uint64_t maxBytes, std::string& error);

}  // namespace qxapack

#endif
