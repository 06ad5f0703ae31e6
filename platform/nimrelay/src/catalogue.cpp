#include "catalogue.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace nimrelay {

const char* const kCatalogueName = "catalogue.txt";

namespace {

bool parseInt(const std::string& word, int& out)
{
    const char* text = word.c_str();
    int base = 10;
    bool negative = *text == '-';
    const char* digits = negative ? text + 1 : text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        base = 16;
    if (!*digits || *digits == '+' || *digits == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, base);
    if (errno || *end)
        return false;
    if (base == 16 && !negative && value <= 0xFFFFFFFFLL)
        value = static_cast<int>(static_cast<unsigned>(value));
    if (value < -2147483648LL || value > 2147483647LL)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool parseVersion(const std::string& word, NIM_Version& out)
{
    uint64_t parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = word.find('.', start);
        std::string part = word.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        parts[i] = std::strtoull(part.c_str(), nullptr, 10);
        if (errno)
            return false;
        if (dot == std::string::npos) {
            out = {parts[0], parts[1], parts[2], parts[3]};
            return true;
        }
        start = dot + 1;
    }
    return false;
}

bool parseEntity(std::istringstream& words, NIMRELAY_EntityItem& entity)
{
    std::string word;
    int* fields[] = {&entity.klass, &entity.type, &entity.language,
                     &entity.platform, &entity.region, &entity.oem};
    for (int* field : fields)
        if (!(words >> word) || !parseInt(word, *field))
            return false;
    return words >> word && parseVersion(word, entity.version);
}

}

bool isContainedPath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::optional<Catalogue> parseCatalogue(const std::string& text)
{
    Catalogue catalogue;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind) || kind[0] == '#')
            continue;
        if (kind == "product") {
            OfferedProduct product{};
            std::string extra;
            if (!parseEntity(words, product.entity) || words >> extra)
                return std::nullopt;
            catalogue.push_back(std::move(product));
        } else if (kind == "component") {
            OfferedComponent component{};
            if (catalogue.empty() || !parseEntity(words, component.entity))
                return std::nullopt;
            std::string file;
            while (words >> file) {
                if (!isContainedPath(file))
                    return std::nullopt;
                component.files.push_back(file);
            }
            catalogue.back().components.push_back(std::move(component));
        } else {
            return std::nullopt;
        }
    }
    return catalogue;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}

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
            int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
            int low = high >= 0 ? hexValue(rest[i + 2]) : -1;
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
    return v.major == offered.version.major && v.minor == offered.version.minor &&
           v.build == offered.version.build;
}

}
