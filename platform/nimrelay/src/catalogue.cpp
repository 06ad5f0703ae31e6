/*
 * Parses the catalogue text a source offers into products, components, files and patches, and
 * refuses the whole text on any malformed line. The lines are read in order: a component line
 * belongs to the last product and a file line to that product's last component. After the last
 * line, the whole catalogue is checked for conflicting file entries and duplicated entities. Also
 * tests file names shared by different paths, parses and formats UTC times, turns a source URL
 * into a local folder and matches a wanted entity against an offered one.
 */
#include "catalogue.h"

#include "digest.h"
#include "fd.h"
#include "keys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <unordered_map>

namespace nimrelay {

const char* const kCatalogueName = "catalogue.txt";
const char* const kSignatureName = "catalogue.txt.sig";
const char* const kPatchWord = "#patch";

namespace {

// The words of one line, separated by blanks (cheaper than a string stream).
class Words {
public:
    // Keeps a reference, so the line must outlive the Words.
    explicit Words(const std::string& line) : m_line(line) {}
    // Skips blanks, then takes the longest run of non-blanks; false once only blanks remain, with
    // `word` left empty.
    bool next(std::string& word)
    {
        while (m_at < m_line.size() && isBlank(m_line[m_at]))
            ++m_at;
        size_t start = m_at;
        while (m_at < m_line.size() && !isBlank(m_line[m_at]))
            ++m_at;
        word.assign(m_line, start, m_at - start);
        return m_at > start;
    }
    // Takes the next word if there is one; used only after the last word a line may have.
    bool atEnd()
    {
        std::string extra;
        return !next(extra);
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
    const std::string& m_line;
    size_t m_at = 0;
};

// The whole word must be the number: an embedded NUL or trailing text fails.
bool _parse_whole(const std::string& word, int base, long long& value)
{
    // errno is cleared so that an old value does not read as overflow; a NUL inside the word stops
    // strtoll short of the end.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(word.c_str(), &end, base);
    return !errno && end == word.c_str() + word.size();
}

// Reads decimal, or hex after 0x, with an optional leading minus. "0xFFFFFFFF" becomes -1, "-0x10"
// becomes -16, and "+5" or "-" alone fail.
bool _parse_int(const std::string& word, int& out)
{
    const char* text = word.c_str();
    int base = 10;
    bool negative = *text == '-';
    const char* digits = negative ? text + 1 : text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        base = 16;
    if (!*digits || *digits == '+' || *digits == ' ')
        return false;
    long long value;
    if (!_parse_whole(word, base, value))
        return false;
    // Hex values of up to 32 bits are taken as bit patterns, so 0x80000000 becomes the lowest int;
    // 0x100000000 and larger then fail the range check.
    if (base == 16 && !negative && value <= 0xFFFFFFFFLL)
        value = static_cast<int>(static_cast<unsigned>(value));
    if (value < -2147483648LL || value > 2147483647LL)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Decimal digits only; with at most 20 digits, ERANGE catches what is too big, as in
// "18446744073709551616".
bool _parse_unsigned(const std::string& word, uint64_t& out)
{
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    out = std::strtoull(word.c_str(), nullptr, 10);
    return !errno;
}

bool _parse_version(const std::string& word, NIM_Version& out)
{
    uint64_t parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = word.find('.', start);
        std::string part = word.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!_parse_unsigned(part, parts[i]))
            return false;
        if (dot == std::string::npos) {
            out = {parts[0], parts[1], parts[2], parts[3]};
            return true;
        }
        start = dot + 1;
    }
    // Reached only when a fifth part follows.
    return false;
}

// Six numbers, then the version; anything left on the line is for the caller to check.
bool _parse_entity(Words& words, NIMRELAY_EntityItem& entity)
{
    std::string word;
    int* fields[] = {&entity.klass, &entity.type, &entity.language, &entity.platform, &entity.region, &entity.oem};
    for (int* field : fields)
        if (!words.next(word) || !_parse_int(word, *field))
            return false;
    return words.next(word) && _parse_version(word, entity.version);
}

// Exactly three words: size, digest and a contained path.
bool _parse_file(Words& words, OfferedFile& file)
{
    std::string size;
    if (!words.next(size) || !words.next(file.sha256) || !words.next(file.path) || !words.atEnd())
        return false;
    file.described = true;
    return _parse_unsigned(size, file.size) && isDigestText(file.sha256) && isContainedPath(file.path);
}

// Exactly five words; base and target must both be digests and must differ.
bool _parse_patch(Words& words, OfferedPatch& patch)
{
    std::string size;
    if (!words.next(size) || !words.next(patch.sha256) || !words.next(patch.path) || !words.next(patch.base) ||
        !words.next(patch.target) || !words.atEnd())
        return false;
    return _parse_unsigned(size, patch.size) && isDigestText(patch.sha256) && isDigestText(patch.base) &&
           isDigestText(patch.target) && patch.base != patch.target && isContainedPath(patch.path);
}

// The value must be the only word on the line; a header whose field already holds a value is
// refused.
bool _parse_header(const std::string& kind, Words& words, Catalogue& catalogue)
{
    std::string value;
    if (!words.next(value) || !words.atEnd())
        return false;
    if (kind == "version") {
        uint64_t version;
        if (catalogue.version || !_parse_unsigned(value, version))
            return false;
        catalogue.version = version;
        return true;
    }
    std::optional<int64_t> expires = parseUtcTime(value);
    if (catalogue.expires || !expires)
        return false;
    catalogue.expires = expires;
    return true;
}

// One path has one size and digest wherever it is listed, and no file takes
// a name that the repository's clean-up would take for its own debris.
bool _files_agree(const Catalogue& catalogue)
{
    // The first described entry of each path is the reference. Entries without a description skip
    // the comparison but still go through the check of their name.
    std::unordered_map<std::string, const OfferedFile*> described;
    for (const OfferedProduct& product : catalogue.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files) {
                if (isTemporaryName(baseName(file.path)))
                    return false;
                if (!file.described)
                    continue;
                auto known = described.emplace(file.path, &file);
                if (!known.second &&
                    (known.first->second->size != file.size || known.first->second->sha256 != file.sha256))
                    return false;
            }
    return true;
}

// Whether two of `entities` are the same entity with the same version. Sorted
// rather than hashed: one allocation instead of one per entity.
bool _has_twin(std::vector<const NIMRELAY_EntityItem*>& entities)
{
    // Orders by every field, so equal entities end up next to each other after the sort.
    auto less = [](const NIMRELAY_EntityItem* a, const NIMRELAY_EntityItem* b) {
        return std::tie(a->klass, a->type, a->language, a->platform, a->region, a->oem, a->version.major,
                        a->version.minor, a->version.build, a->version.revision) <
               std::tie(b->klass, b->type, b->language, b->platform, b->region, b->oem, b->version.major,
                        b->version.minor, b->version.build, b->version.revision);
    };
    std::sort(entities.begin(), entities.end(), less);
    return std::adjacent_find(entities.begin(), entities.end(),
                              [](const NIMRELAY_EntityItem* a, const NIMRELAY_EntityItem* b) {
                                  // The header's layout checks put the version right after the six
                                  // ints, so the 56 bytes hold no padding and equal bytes mean
                                  // equal fields.
                                  return std::memcmp(a, b, sizeof *a) == 0;
                              }) != entities.end();
}

// A product listed twice, or a component twice within one product.
bool _has_twins(const Catalogue& catalogue)
{
    // Products are compared across the whole catalogue, components only within their own product.
    std::vector<const NIMRELAY_EntityItem*> entities;
    for (const OfferedProduct& product : catalogue.products)
        entities.push_back(&product.entity);
    if (_has_twin(entities))
        return true;
    for (const OfferedProduct& product : catalogue.products) {
        entities.clear();
        for (const OfferedComponent& component : product.components)
            entities.push_back(&component.entity);
        if (_has_twin(entities))
            return true;
    }
    return false;
}

}  // namespace

// A relative path of non-empty parts, none "." or "..": "a/b.txt" passes, while "/a", "a/", "a//b"
// and "a/../b" fail.
bool isContainedPath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::optional<Catalogue> parseCatalogue(const std::string& text)
{
    Catalogue catalogue;
    std::string line;
    // A final '\n' ends the loop, because start then reaches the size; lines with only blanks are
    // skipped below.
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        line.assign(text, start, end - start);
        Words words(line);
        std::string kind;
        if (!words.next(kind))
            continue;
        // Checked before the general '#' branch, because the patch word itself starts with '#'.
        if (kind == kPatchWord) {
            OfferedPatch patch;
            if (!_parse_patch(words, patch))
                return std::nullopt;
            catalogue.patches.push_back(std::move(patch));
        } else if (kind[0] == '#') {
            continue;
        } else if (kind == "product") {
            OfferedProduct product{};
            if (!_parse_entity(words, product.entity) || !words.atEnd())
                return std::nullopt;
            catalogue.products.push_back(std::move(product));
        } else if (kind == "component") {
            OfferedComponent component{};
            if (catalogue.products.empty() || !_parse_entity(words, component.entity))
                return std::nullopt;
            OfferedFile file;
            // The paths after the entity become files with no size or digest, each checked for
            // containment.
            while (words.next(file.path)) {
                if (!isContainedPath(file.path))
                    return std::nullopt;
                component.files.push_back(file);
            }
            catalogue.products.back().components.push_back(std::move(component));
        } else if (kind == "file") {
            OfferedFile file;
            // A file line needs a component before it.
            if (catalogue.products.empty() || catalogue.products.back().components.empty() || !_parse_file(words, file))
                return std::nullopt;
            catalogue.products.back().components.back().files.push_back(std::move(file));
        } else if (kind == "version" || kind == "expires") {
            if (!_parse_header(kind, words, catalogue))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!_files_agree(catalogue) || _has_twins(catalogue))
        return std::nullopt;
    return catalogue;
}

bool isFullyDescribed(const Catalogue& catalogue)
{
    for (const OfferedProduct& product : catalogue.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files)
                if (!file.described)
                    return false;
    return true;
}

// Compares the last part of each path; the same path listed twice is no collision, while "a/x" and
// "b/x" are.
bool hasNameCollision(const Catalogue& catalogue)
{
    std::unordered_map<std::string, std::string> pathOfName;
    for (const OfferedProduct& product : catalogue.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files) {
                size_t slash = file.path.rfind('/');
                std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
                auto inserted = pathOfName.emplace(name, file.path);
                if (!inserted.second && inserted.first->second != file.path)
                    return true;
            }
    return false;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t _days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Counts March as the first month, so January and February belong to the year before and a
    // leap day falls at the year's end. Example 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
    // 135080; 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month shift is -3 from March on and 9 before it, so March is 0 and February is 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The caller has checked the length, so every index read here is inside the text.
bool _digits_at(const std::string& text, size_t at, size_t count, unsigned& value)
{
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

// Only this exact 20-character form is accepted.
std::optional<int64_t> parseUtcTime(const std::string& text)
{
    // 2027-01-31T12:00:00Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    unsigned year, month, day, hour, minute, second;
    if (!_digits_at(text, 0, 4, year) || !_digits_at(text, 5, 2, month) || !_digits_at(text, 8, 2, day) ||
        !_digits_at(text, 11, 2, hour) || !_digits_at(text, 14, 2, minute) || !_digits_at(text, 17, 2, second))
        return std::nullopt;
    // February is given 29 days here; the leap check below refuses 29 February in other years:
    // 2100-02-29 fails, 2000-02-29 passes.
    static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A second of 60 (leap second) is refused.
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return std::nullopt;
    // Example: 1970-01-02T00:00:01Z gives 1 × 86400 + 1 = 86401.
    return _days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatUtcTime(int64_t seconds)
{
    time_t value = static_cast<time_t>(seconds);
    struct tm parts;
    // An empty string when gmtime_r cannot convert the value.
    if (!gmtime_r(&value, &parts))
        return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

namespace {

// The value of a hex digit in either case, or -1.
int _hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> sourceFolder(const std::string& url)
{
    const std::string scheme = "file://";
    if (url.empty())
        return std::nullopt;
    if (url.compare(0, scheme.size(), scheme) != 0)
        return url.find("://") == std::string::npos ? std::optional<std::string>(url) : std::nullopt;
    std::string rest = url.substr(scheme.size());
    const std::string localhost = "localhost";
    if (rest.compare(0, localhost.size(), localhost) == 0)
        rest.erase(0, localhost.size());
    if (rest.empty() || rest[0] != '/')
        return std::nullopt;
    std::string folder;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Needs both digits before the end of the text; an incomplete escape fails.
            int high = i + 2 < rest.size() ? _hex_value(rest[i + 1]) : -1;
            int low = high >= 0 ? _hex_value(rest[i + 2]) : -1;
            // A failed high digit also leaves low at -1; "%00" is refused, so the folder never
            // holds a NUL.
            if (low < 0 || (high == 0 && low == 0))
                return std::nullopt;
            folder.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            folder.push_back(rest[i]);
        }
    }
    return folder;
}

bool matches(const NIMRELAY_EntityItem& wanted, const NIMRELAY_EntityItem& offered)
{
    auto same = [](int a, int b) { return a == -1 || b == -1 || a == b; };
    if (wanted.klass != offered.klass || wanted.type != offered.type)
        return false;
    if (!same(wanted.language, offered.language) || !same(wanted.platform, offered.platform) ||
        !same(wanted.region, offered.region) || !same(wanted.oem, offered.oem))
        return false;
    const NIM_Version& v = wanted.version;
    if (v.major == 0 && v.minor == 0 && v.build == 0 && v.revision == 0)
        return true;
    return v.major == offered.version.major && v.minor == offered.version.minor && v.build == offered.version.build;
}

}  // namespace nimrelay
