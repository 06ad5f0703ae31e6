// What an update source offers. A source is a folder holding "catalogue.txt"
// and, when signed, its detached signature "catalogue.txt.sig":
//
//   # comment
//   version   <n>                     a newer catalogue of a source has a higher n
//   expires   <YYYY-MM-DDTHH:MM:SSZ>  UTC; the catalogue is refused from then on
//   product   <klass> <type> <language> <platform> <region> <oem> <version>
//   component <klass> <type> <language> <platform> <region> <oem> <version>
//   file      <size> <sha256> <path>  a file of the component above
//
// Numbers are decimal or 0x hexadecimal, a version is up to four dotted
// decimals (major.minor.build.revision, the minor as a four-digit fraction),
// and files are paths relative to the folder. Components belong to the product
// line above them. A plain catalogue, as written by hand before publishing,
// may instead list a component's files after its version, without sizes and
// digests; the relay downloads only from catalogues whose every file has both.
// A product line that repeats an earlier one, a component that repeats one of
// the same product, a path listed twice with different sizes or digests, or a
// file named like the relay's own temporary files (".<name>.<16 hex>.part")
// makes the catalogue malformed.
//
// Patches (see delta.h) are offered on lines that relays before them read as
// comments, so a catalogue with patches stays readable by every relay:
//
//   #patch <size> <sha256> <path> <base-sha256> <target-sha256>
//
// A relay that holds a file with the base digest may fetch the patch (of the
// size and digest given) and apply it to get the file with the target digest.
// Patches may chain: a target need not be a file of this catalogue.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

extern const char* const kCatalogueName;
extern const char* const kSignatureName;

struct OfferedFile {
    std::string path;
    bool described = false;  // size and sha256 are known
    uint64_t size = 0;
    std::string sha256;
};

struct OfferedPatch {
    uint64_t size = 0;
    std::string sha256;
    std::string path;
    std::string base;    // digest of the file it applies to
    std::string target;  // digest of the file it yields
};

struct OfferedComponent {
    NIMRELAY_EntityItem entity;
    std::vector<OfferedFile> files;
};

struct OfferedProduct {
    NIMRELAY_EntityItem entity;
    std::vector<OfferedComponent> components;
};

struct Catalogue {
    std::optional<uint64_t> version;
    std::optional<int64_t> expires;  // seconds since the epoch
    std::vector<OfferedProduct> products;
    std::vector<OfferedPatch> patches;
};

// The word that starts a patch line.
extern const char* const kPatchWord;

// Nothing when a line is malformed, repeated, or a file path leaves the folder.
std::optional<Catalogue> parseCatalogue(const std::string& text);

// Every file has its size and digest.
bool isFullyDescribed(const Catalogue& catalogue);
// Two different paths whose files would be stored under the same name.
bool hasNameCollision(const Catalogue& catalogue);

// A path inside its folder: relative, no "..", no empty parts.
bool isContainedPath(const std::string& path);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since the epoch.
std::optional<int64_t> parseUtcTime(const std::string& text);
std::string formatUtcTime(int64_t seconds);

// The folder of a local path or a file:// URL; nothing for other schemes.
std::optional<std::string> sourceFolder(const std::string& url);

// -1 on either side of language, platform, region or oem matches anything; a
// requested version of all zeros matches any version, otherwise major, minor
// and build must agree.
bool matches(const NIMRELAY_EntityItem& wanted, const NIMRELAY_EntityItem& offered);

}  // namespace nimrelay
