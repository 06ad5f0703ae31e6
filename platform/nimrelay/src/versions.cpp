/*
 * Remembers the highest catalogue version accepted, keyed by publisher key plus product and by
 * source location, and saves it as text under a header line. Text without the header is read as
 * the older form of "<version> <location>" lines. judgeVersion refuses a catalogue that any
 * matching record calls older, and recordVersion then raises the records. The folder helpers give
 * one spelling of a folder, resolved where possible and built lexically otherwise.
 */
#include "versions.h"

#include "digest.h"
#include "text_hygiene.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace nimrelay {

namespace {

const char* const kHeader = "nimrelay-accepted 2";

bool _parse_number(const std::string& word, uint64_t& value)
{
    // The 20-digit limit still admits values above the uint64 maximum. Those make strtoull set
    // ERANGE, which the errno check catches. Allowing digits only keeps strtoull from taking a
    // sign or spaces.
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno only on failure, so it must be cleared first.
    errno = 0;
    value = std::strtoull(word.c_str(), nullptr, 10);
    return !errno;
}

bool _parse_field(const std::string& word, int& value)
{
    // An optional minus, then at most 10 digits. "-2147483649" is 11 characters and passes the
    // length test, but the range test refuses it.
    size_t digits = !word.empty() && word[0] == '-' ? 1 : 0;
    if (word.size() == digits || word.size() > 11 || word.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    long long number = std::strtoll(word.c_str(), nullptr, 10);
    if (number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

// Yields "<key> <klass> <type> <language> <platform> <region> <oem>", for example "K 1 2 0 0 0 0".
// Parsing and judging both build the map key this way, so the two must agree.
std::string _publisher_key(const std::string& key, const NIMRELAY_EntityItem& product)
{
    std::string text = key;
    for (int field : {product.klass, product.type, product.language, product.platform, product.region, product.oem})
        text += " " + std::to_string(field);
    return text;
}

// Splits off the first blank-separated word of rest.
bool _next_word(std::string& rest, std::string& word)
{
    // A leading or doubled space yields an empty word, and callers treat that as malformed.
    size_t space = rest.find(' ');
    word = rest.substr(0, space);
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
    return !word.empty();
}

// Any bad line, including an empty one, fails the whole parse. These records carry no digest, so
// they check the version only.
std::optional<AcceptedVersions> _parse_earlier(const std::string& text)
{
    AcceptedVersions accepted;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string number;
        uint64_t version;
        if (!_next_word(line, number) || !_parse_number(number, version) || line.empty())
            return std::nullopt;
        accepted.sources[withoutCredentials(line)] = {version, ""};
    }
    return accepted;
}

// A newer version, or the same one with other (or unknown) bytes, than held.
NIMRELAY_Status _judge(const AcceptedVersion* held, const CatalogueIdentity& catalogue, const std::string& whose,
                       std::string* why)
{
    if (!held)
        return NIMRELAY_OK;
    // An empty held digest means the bytes were never recorded, so the same version is taken. For
    // example, held 5 with digest D takes 6, or 5 with D, but refuses 4 or 5 with E.
    if (catalogue.version > held->version ||
        (catalogue.version == held->version && (held->digest.empty() || held->digest == catalogue.digest)))
        return NIMRELAY_OK;
    if (why)
        *why = catalogue.version < held->version
                   ? "version " + std::to_string(catalogue.version) + " after version " +
                         std::to_string(held->version) + " " + whose
                   : "version " + std::to_string(catalogue.version) + " with other content than accepted " + whose;
    return NIMRELAY_E_ROLLBACK;
}

// This reports a change only when the record actually moves, so an identical catalogue leaves the
// stored text unchanged.
bool _raise(AcceptedVersion& held, const AcceptedVersion& next)
{
    if (held.version > next.version || held == next)
        return false;
    held = next;
    return true;
}

}  // namespace

// Both maps are std::map, so the lines come out sorted by key. The key or location is written last
// because a location may contain spaces.
std::string formatAccepted(const AcceptedVersions& accepted)
{
    std::string text = std::string(kHeader) + "\n";
    for (const auto& entry : accepted.publishers)
        text +=
            "publisher " + std::to_string(entry.second.version) + " " + entry.second.digest + " " + entry.first + "\n";
    for (const auto& entry : accepted.sources)
        text += "source " + std::to_string(entry.second.version) + " " + entry.first + "\n";
    return text;
}

std::optional<AcceptedVersions> parseAccepted(const std::string& text)
{
    // Text without a newline is compared whole against the header.
    std::string first = text.substr(0, text.find('\n'));
    if (first != kHeader)
        return _parse_earlier(text);
    AcceptedVersions accepted;
    // What remains starts with the header's newline, which the empty-line skip absorbs.
    std::istringstream lines(text.substr(first.size()));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::string kind, number, digest;
        AcceptedVersion held;
        if (!_next_word(line, kind) || !_next_word(line, number) || !_parse_number(number, held.version))
            return std::nullopt;
        if (kind == "publisher") {
            std::string key, field;
            NIMRELAY_EntityItem product{};
            int* fields[] = {&product.klass,    &product.type,   &product.language,
                             &product.platform, &product.region, &product.oem};
            if (!_next_word(line, digest) || !isDigestText(digest) || !_next_word(line, key) || !isDigestText(key))
                return std::nullopt;
            for (int* value : fields)
                if (!_next_word(line, field) || !_parse_field(field, *value))
                    return std::nullopt;
            // Words after the six product fields make the record invalid.
            if (!line.empty())
                return std::nullopt;
            held.digest = digest;
            accepted.publishers[_publisher_key(key, product)] = held;
        } else if (kind == "source") {
            if (line.empty())
                return std::nullopt;
            // The location is everything after the number, spaces included. Its digest stays
            // empty, so only the version is compared.
            accepted.sources[line] = held;
        } else {
            return std::nullopt;
        }
    }
    return accepted;
}

NIMRELAY_Status judgeVersion(const AcceptedVersions& accepted, const CatalogueIdentity& catalogue, std::string* why)
{
    auto find = [](const std::map<std::string, AcceptedVersion>& records, const std::string& key) {
        auto found = records.find(key);
        return found == records.end() ? nullptr : &found->second;
    };
    // Every product is checked under the publisher key. The first refusal returns, and why then
    // describes that record.
    if (!catalogue.publisher.empty())
        for (const NIMRELAY_EntityItem& product : catalogue.products)
            if (_judge(find(accepted.publishers, _publisher_key(catalogue.publisher, product)), catalogue,
                       "from its publisher", why) <= 0)
                return NIMRELAY_E_ROLLBACK;
    for (const std::string& location : catalogue.locations)
        if (_judge(find(accepted.sources, location), catalogue, "from " + location, why) <= 0)
            return NIMRELAY_E_ROLLBACK;
    return NIMRELAY_OK;
}

bool recordVersion(AcceptedVersions& accepted, const CatalogueIdentity& catalogue)
{
    bool changed = false;
    if (!catalogue.publisher.empty()) {
        for (const NIMRELAY_EntityItem& product : catalogue.products)
            changed = _raise(accepted.publishers[_publisher_key(catalogue.publisher, product)],
                             {catalogue.version, catalogue.digest}) ||
                      changed;
    } else if (!catalogue.locations.empty()) {
        changed = _raise(accepted.sources[catalogue.locations.front()], {catalogue.version, ""});
    }
    return changed;
}

std::string lexicalFolder(const std::string& folder, const std::string& cwd)
{
    // A relative folder is joined to cwd. Empty and "." parts are dropped, while ".." is kept as
    // written. For example, "a//./b" under "/home" gives "/home/a/b".
    std::string whole = !folder.empty() && folder[0] == '/' ? folder : cwd + "/" + folder;
    std::string result;
    size_t start = 0;
    while (start <= whole.size()) {
        size_t slash = whole.find('/', start);
        std::string part = whole.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".")
            result += "/" + part;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return result.empty() ? "/" : result;
}

std::string normalisedFolder(const std::string& folder)
{
    // realpath resolves links but needs an existing path. Otherwise the lexical form is used, with
    // "/" standing in when getcwd fails.
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
        std::string path = resolved;
        std::free(resolved);
        return path;
    }
    char* cwd = ::getcwd(nullptr, 0);
    std::string path = lexicalFolder(folder, cwd ? cwd : "/");
    std::free(cwd);
    return path;
}

}  // namespace nimrelay
