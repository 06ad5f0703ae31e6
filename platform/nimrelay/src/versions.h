// The rule that keeps a repository from going back to an older catalogue, and
// its record, "sources.txt" in the repository (mode 0600, replaced by rename
// under the repository's lock).
//
// A catalogue signed by a trusted key is bound to its publisher, whichever
// mirror served it: for each product the catalogue lists, the repository keeps
// the highest catalogue version accepted from that key and the SHA-256 of that
// catalogue's bytes. A catalogue is refused when one of its products was
// accepted from the same key at a higher version, or at the same version with
// other bytes. A publisher therefore numbers every catalogue that lists a
// product on one counter; catalogues of disjoint products may count apart.
// Without a trusted key (local folders only) a lower version is refused per
// source location, spelt as an absolute path with no link, "." or trailing
// slash; there a version is no publisher's promise, so its bytes are not kept.
//
//   nimrelay-accepted 2
//   publisher <version> <sha256> <key> <klass> <type> <language> <platform> <region> <oem>
//   source <version> <location>
//
// <key> is the SHA-256 of the key's DER form. A file without the first line
// has the earlier form, "<version> <location>" a line; its lines are kept as
// source records (URLs without credentials) and still apply to that location.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

struct AcceptedVersion {
    uint64_t version = 0;
    std::string digest;  // of the catalogue's bytes; empty when unknown
    bool operator==(const AcceptedVersion& other) const { return version == other.version && digest == other.digest; }
};

struct AcceptedVersions {
    std::map<std::string, AcceptedVersion> publishers;  // by "<key> <six product fields>"
    std::map<std::string, AcceptedVersion> sources;     // by location; no digest
    bool operator==(const AcceptedVersions& other) const
    {
        return publishers == other.publishers && sources == other.sources;
    }
};

std::string formatAccepted(const AcceptedVersions& accepted);
// Nothing when a line is malformed.
std::optional<AcceptedVersions> parseAccepted(const std::string& text);

// What the rule looks at in one catalogue.
struct CatalogueIdentity {
    uint64_t version = 0;
    std::string digest;                         // SHA-256 of its bytes
    std::string publisher;                      // the key that signed it; empty without one
    std::vector<NIMRELAY_EntityItem> products;  // listed; their versions do not count
    // Source records that apply: the normalised location first (the one
    // written without a publisher), then earlier spellings, read only.
    std::vector<std::string> locations;
};

// NIMRELAY_OK, or NIMRELAY_E_ROLLBACK with the reason in why.
NIMRELAY_Status judgeVersion(const AcceptedVersions& accepted, const CatalogueIdentity& catalogue,
                             std::string* why = nullptr);
// Notes the catalogue as accepted; true when the record changed.
bool recordVersion(AcceptedVersions& accepted, const CatalogueIdentity& catalogue);

// The location of a local source folder as the record keeps it: absolute,
// links resolved when the folder exists, no "." parts, no trailing slash.
std::string normalisedFolder(const std::string& folder);
// The same without the file system: relative paths are taken from cwd, "."
// and empty parts dropped, ".." left as it is.
std::string lexicalFolder(const std::string& folder, const std::string& cwd);

}  // namespace nimrelay
