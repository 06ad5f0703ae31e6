#include "ids.h"

#include <cstdarg>
#include <cstdio>

namespace update {

const char* const kExpectedIdString = "expected product id string";
const char* const kInvalidClass = "invalid product class";
const char* const kInvalidType = "invalid product type";
const char* const kMinorTooLarge = "minor version too large";
const char* const kInvalidField = "invalid field";
const char* const kTooManyFields = "too many fields";

namespace {

constexpr int kMaxFields = 4;

class Reader {
public:
    Reader(const char* text, size_t length) : m_text(text), m_end(text + length) {}

    bool atEnd() const { return m_text == m_end; }
    char peek() const { return atEnd() ? '\0' : *m_text; }
    bool take(char c)
    {
        if (atEnd() || *m_text != c)
            return false;
        ++m_text;
        return true;
    }
    bool digitAhead() const { return !atEnd() && *m_text >= '0' && *m_text <= '9'; }
    unsigned digit() { return static_cast<unsigned>(*m_text++ - '0'); }

    // Runs of any length wrap like the integers that hold them.
    template <typename Unsigned>
    Unsigned number()
    {
        Unsigned value = 0;
        while (digitAhead())
            value = static_cast<Unsigned>(value * 10u + digit());
        return value;
    }

private:
    const char* m_text;
    const char* m_end;
};

int asInt(uint32_t value) { return static_cast<int>(value); }

const char* parseVersion(Reader& in, NIM_Version& version)
{
    version.major = in.number<uint64_t>();
    if (!in.take('.'))
        return nullptr;
    static const unsigned weights[] = {1000, 100, 10, 1};
    uint64_t minor = 0;
    for (unsigned weight : weights) {
        if (!in.digitAhead())
            break;
        minor += in.digit() * weight;
    }
    if (in.digitAhead())
        return kMinorTooLarge;
    version.minor = minor;
    if (!in.take('.'))
        return nullptr;
    version.build = in.number<uint64_t>();
    if (in.take('.'))
        version.revision = in.number<uint64_t>();
    return nullptr;
}

int* fieldFor(char letter, NIMRELAY_EntityItem& entity)
{
    switch (letter) {
    case 'l': return &entity.language;
    case 'p': return &entity.platform;
    case 'r': return &entity.region;
    case 'o': return &entity.oem;
    default: return nullptr;
    }
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    int length = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return std::string(buffer, length < 0 ? 0 : static_cast<size_t>(length));
}

unsigned low32(uint64_t value) { return static_cast<unsigned>(value); }
int signed32(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

std::string stripZeros(std::string text, int strip)
{
    while (strip-- > 0 && !text.empty() && text.back() == '0')
        text.pop_back();
    return text;
}

// How many zeros a minor number needs to fill four places.
int padding(uint64_t minor)
{
    return (minor < 1000) + (minor <= 99) + (minor <= 9);
}

}

const char* parseEntity(const char* text, size_t length, NIMRELAY_EntityItem& entity)
{
    entity = NIMRELAY_EntityItem{0, 0, -1, -1, -1, -1, {0, 0, 0, 0}};
    Reader in(text, length);
    if (!in.take('c'))
        return kInvalidClass;
    entity.klass = asInt(in.number<uint32_t>());
    if (!in.take('t'))
        return kInvalidType;
    entity.type = asInt(in.number<uint32_t>());
    if (in.take('v')) {
        if (const char* error = parseVersion(in, entity.version))
            return error;
    }
    for (int fields = 0; !in.atEnd(); ++fields) {
        int* field = fieldFor(in.peek(), entity);
        if (!field)
            return kInvalidField;
        if (fields == kMaxFields)
            return kTooManyFields;
        in.take(in.peek());
        bool negative = in.take('-');
        uint32_t value = in.number<uint32_t>();
        *field = asInt(negative ? 0u - value : value);
    }
    return nullptr;
}

std::string FormatMinorVersion(uint64_t minor, int strip)
{
    if (minor == 0)
        return "0";
    std::string text(static_cast<size_t>(padding(minor)), '0');
    text += std::to_string(minor);
    return stripZeros(std::move(text), strip);
}

std::string FormatMinorVersion2(uint64_t minor, int strip)
{
    std::string text = std::to_string(minor);
    text.append(static_cast<size_t>(padding(minor)), '0');
    return stripZeros(std::move(text), strip);
}

std::string FormatVersion(uint64_t major, uint64_t minor, uint64_t build, int strip, bool showBuild,
                          MINOR_VERSION_TYPE kind)
{
    std::string text = std::to_string(low32(major)) + ".";
    text += kind == kMinorDigitsFirst ? FormatMinorVersion2(minor, strip) : FormatMinorVersion(minor, strip);
    if (build != 0 || showBuild)
        text += "." + std::to_string(low32(build));
    return text;
}

namespace {

std::string packedVersion(int type, uint64_t m)
{
    auto d = [m](int k) {
        uint64_t value = m;
        while (k-- > 0)
            value /= 10;
        return signed32(value % 10);
    };
    switch (static_cast<uint32_t>(type)) {
    case 4: case 0x20000020: case 0x20000040: case 0x20000400: case 0x40800000: case 0x41000000:
    case 0x48020000: case 0x48040024: case 0x48040025: case 0x48040066: case 0x48040193:
        return format("%d.%d%d%d.%d%d", signed32(m / 100000), d(4), d(3), d(2), d(1), d(0));
    case 0x48000100:
        return format("%d.%d%d%d%d%d", signed32(m / 100000), d(4), d(3), d(2), d(1), d(0));
    case 0x48040181:
        return format("%d.%d%d%d%d%d.%d%d", signed32(m / 10000000), d(6), d(5), d(4), d(3), d(2), d(1), d(0));
    case 0x40000010:
        return format("%d.%d%d", signed32(m / 100), d(1), d(0));
    case 0x4000000: case 0x4000001:
        return format("%d.%d%d%d", signed32(m / 1000), d(2), d(1), d(0));
    default:
        return format("%d", signed32(m));
    }
}

}

std::string ConvertVersionFormatZU2UI(int klass, int type, const NIM_Version& version)
{
    if (klass == 3 && version.minor == 0 && version.build == 0)
        return packedVersion(type, version.major);
    if (IsScanEngine(klass, type))
        return FormatVersion(version.major, version.minor, version.build, 1, false, kMinorDigitsFirst);
    if (klass == 22 && type == 2213)
        return FormatVersion(version.major, version.minor, version.build, 1, false, kMinorFraction);
    return FormatVersion(version.major, version.minor, version.build, 3, false, kMinorFraction);
}

bool IsScanEngine(int klass, int type)
{
    if (klass != 2)
        return false;
    switch (static_cast<uint32_t>(type)) {
    case 0x48000202: case 0x48000203: case 0x48000225: case 0x48000226: case 0x48000227: case 0x48000228:
        return true;
    default:
        return false;
    }
}

const char* EntityFriendlyName(const NIMRELAY_EntityItem& entity)
{
    if (entity.klass == 22)
        return entity.type == 2213 ? "qxru" : nullptr;
    if (entity.klass != 3)
        return nullptr;
    switch (static_cast<uint32_t>(entity.type)) {
    case 4:
        switch (entity.language) {
        case 1: return "vexo_english";
        case 2: return "vexo_china";
        case 4: return "vexo_japan";
        default: return "vexo_unknown";
        }
    case 0x800: return "restel_cleanup";
    case 0x20000001: return "pelk";
    case 0x20000020: return "quorbin_white";
    case 0x20000040: return "quorbin_black";
    case 0x20000400: return "vexo_spyware";
    case 0x40000010: return "ordune";
    case 0x40800000: return "pennal_white_list";
    case 0x48008000:
        switch (entity.language) {
        case 1: return "lumet_english";
        case 2: return "lumet_china";
        case 4: return "lumet_japan";
        default: return "lumet_unknown";
        }
    case 0x48040066: return "dravok";
    default: return nullptr;
    }
}

bool HasEntityTable(const NIMRELAY_EntityItem& entity)
{
    constexpr int kNoTable = -10;
    return entity.language != kNoTable && entity.platform != kNoTable && entity.region != kNoTable &&
           entity.oem != kNoTable;
}

std::string componentString(const NIMRELAY_EntityItem& e)
{
    return format("c%dt%dl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region, e.oem);
}

std::string entityString(const NIMRELAY_EntityItem& e)
{
    return format("c%dt%dv%d.%s.%dl%dp%dr%do%d", e.klass, e.type, signed32(e.version.major),
                  FormatMinorVersion(e.version.minor, 0).c_str(), signed32(e.version.build), e.language,
                  e.platform, e.region, e.oem);
}

std::string productTemplate(const NIMRELAY_EntityItem& e)
{
    return format("c%dt%dv%%sl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region, e.oem);
}

std::string productVersion(const NIMRELAY_EntityItem& e)
{
    return FormatVersion(e.version.major, e.version.minor, e.version.build, 3, true, kMinorFraction);
}

std::string productString(const NIMRELAY_EntityItem& e)
{
    std::string text = productTemplate(e);
    size_t slot = text.find("%s");
    return text.replace(slot, 2, productVersion(e));
}

}
