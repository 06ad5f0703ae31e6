/*
 * Keeps each network source's last catalogue and signature as one file in the repository's
 * catalogue folder, named by the SHA-256 of the source URL. formatCachedCatalogue and
 * parseCachedCatalogue are inverses over a header line, optional validator lines, two size lines
 * and then the raw bytes. The size lines let the catalogue and signature bytes follow the header
 * without escaping. readCachedCatalogue opens and parses a copy; writeCachedCatalogue formats one
 * and swaps it in by rename.
 */
#include "catalogue_cache.h"

#include "digest.h"
#include "fd.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace nimrelay {

const char* const kCatalogueCacheFolder = "catalogues";

namespace {

const char* const kHeader = "nimrelay-catalogue 1";
// A catalogue and its signature, with room for the header.
constexpr uint64_t kCacheCap = (64ull << 20) + 8192;

// Each validator is stored on its own line, so a value holding a line break or NUL could not be
// read back; such a value is left out rather than written.
bool _is_validator_text(const std::string& value)
{
    for (char c : value)
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

// Only digits are accepted, so a sign, a space or a 0x prefix is refused; leading zeros are
// accepted.
std::optional<uint64_t> _size_of(const std::string& text)
{
    if (text.empty() || text.size() > 19)  // no overflow; far more than the cap
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string formatCachedCatalogue(const CachedCatalogue& cached)
{
    std::string text = std::string(kHeader) + "\n";
    // Empty validators are not written, because the parser refuses a validator line with no value.
    if (!cached.validators.etag.empty() && _is_validator_text(cached.validators.etag))
        text += "etag " + cached.validators.etag + "\n";
    if (!cached.validators.lastModified.empty() && _is_validator_text(cached.validators.lastModified))
        text += "modified " + cached.validators.lastModified + "\n";
    text += "catalogue " + std::to_string(cached.catalogue.size()) + "\n";
    text += "signature " + std::to_string(cached.signature.size()) + "\n";
    return text + cached.catalogue + cached.signature;
}

std::optional<CachedCatalogue> parseCachedCatalogue(const std::string& text)
{
    CachedCatalogue cached;
    size_t at = 0;
    auto nextLine = [&](std::string& line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(line) || line != kHeader)
        return std::nullopt;
    std::optional<uint64_t> catalogueSize, signatureSize;
    while (!signatureSize) {
        if (!nextLine(line))
            return std::nullopt;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        // Validator lines count only before the catalogue line, and one after it fails the parse.
        // A repeated etag or modified line keeps its last value.
        bool validator = !value.empty() && _is_validator_text(value) && !catalogueSize;
        if (key == "etag" && validator)
            cached.validators.etag = value;
        else if (key == "modified" && validator)
            cached.validators.lastModified = value;
        else if (key == "catalogue" && !catalogueSize && (catalogueSize = _size_of(value)))
            continue;
        else if (key == "signature" && catalogueSize && (signatureSize = _size_of(value)))
            continue;
        else
            return std::nullopt;
    }
    // The two sizes must account for every remaining byte exactly: with catalogue 10 and signature
    // 4, exactly 14 bytes must follow, and 13 or 15 fail. The first test keeps the subtraction in
    // the second from wrapping.
    if (*catalogueSize > text.size() - at || *signatureSize != text.size() - at - *catalogueSize)
        return std::nullopt;
    cached.catalogue = text.substr(at, *catalogueSize);
    cached.signature = text.substr(at + *catalogueSize);
    return cached;
}

std::string cachedCatalogueName(const std::string& url)
{
    return digestOf(url);
}

std::optional<CachedCatalogue> readCachedCatalogue(int repository, const std::string& url)
{
    OpenError error;
    Fd fd = openRegularBeneath(repository, std::string(kCatalogueCacheFolder) + "/" + cachedCatalogueName(url),
                               kCacheCap, error);
    if (!fd.valid())
        return std::nullopt;
    std::optional<std::string> text = readAll(fd.get(), kCacheCap);
    return text ? parseCachedCatalogue(*text) : std::nullopt;
}

bool writeCachedCatalogue(int repository, const std::string& url, const CachedCatalogue& cached)
{
    Fd folder = openOrMakeSubfolder(repository, kCatalogueCacheFolder);
    if (!folder.valid())
        return false;
    std::string name = cachedCatalogueName(url), temporary;
    if (!writeTemporary(folder.get(), name, formatCachedCatalogue(cached), temporary))
        return false;
    // renameat replaces any earlier copy in one step, so a reader finds either the old copy or the
    // new one, never a partial file. On failure the temporary is removed so that it does not
    // linger.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    // The folder is synced so that the rename itself survives a crash. A failed sync returns false
    // even though the new copy is already in place.
    return syncFolder(folder.get());
}

}  // namespace nimrelay
