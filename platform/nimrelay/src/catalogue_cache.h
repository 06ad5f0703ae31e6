// The last catalogue of each network source, kept in the repository with the
// validators of its answer, so that polling an unchanged source costs one
// conditional request. The copy is checked like a fresh download (signature,
// expiry, version) every time it is used.
//
//   catalogues/<SHA-256 of the URL>:
//     nimrelay-catalogue 1
//     etag <value>            (lines present when the server gave them)
//     modified <value>
//     catalogue <size>
//     signature <size>
//     <catalogue bytes><signature bytes>
#pragma once

#include "transport.h"

#include <optional>
#include <string>

namespace nimrelay {

extern const char* const kCatalogueCacheFolder;

struct CachedCatalogue {
    Validators validators;
    std::string catalogue, signature;
};

std::string formatCachedCatalogue(const CachedCatalogue& cached);
// Nothing unless the text is complete and well formed.
std::optional<CachedCatalogue> parseCachedCatalogue(const std::string& text);
// The file name of a source's copy inside kCatalogueCacheFolder.
std::string cachedCatalogueName(const std::string& url);

// Reads the copy of url from the repository folder; nothing when there is none
// or it is no regular file of sane size.
std::optional<CachedCatalogue> readCachedCatalogue(int repository, const std::string& url);
// Replaces the copy of url (under the repository's lock).
bool writeCachedCatalogue(int repository, const std::string& url, const CachedCatalogue& cached);

}  // namespace nimrelay
