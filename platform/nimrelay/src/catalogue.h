// What an update source offers. A source is a folder holding "catalogue.txt":
//
//   # comment
//   product   <klass> <type> <language> <platform> <region> <oem> <version>
//   component <klass> <type> <language> <platform> <region> <oem> <version> <file>...
//
// Numbers are decimal or 0x hexadecimal, a version is up to four dotted
// decimals (major.minor.build.revision, the minor as a four-digit fraction),
// and files are paths relative to the folder. Components belong to the product
// line above them.
#pragma once

#include "nimrelay/nimrelay.h"

#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

extern const char* const kCatalogueName;

struct OfferedComponent {
    NIMRELAY_EntityItem entity;
    std::vector<std::string> files;
};

struct OfferedProduct {
    NIMRELAY_EntityItem entity;
    std::vector<OfferedComponent> components;
};

using Catalogue = std::vector<OfferedProduct>;

// Nothing when a line is malformed or a file path leaves the folder.
std::optional<Catalogue> parseCatalogue(const std::string& text);

// A path inside its folder: relative, no "..", no empty parts.
bool isContainedPath(const std::string& path);

// The folder of a local path or a file:// URL; nothing for other schemes.
std::optional<std::string> sourceFolder(const std::string& url);

// -1 on either side of language, platform, region or oem matches anything; a
// requested version of all zeros matches any version, otherwise major, minor
// and build must agree.
bool matches(const NIMRELAY_EntityItem& wanted, const NIMRELAY_EntityItem& offered);

}
