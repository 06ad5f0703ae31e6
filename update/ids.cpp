/*
 * Parses entity identifiers of the form c<klass>t<type>, then an optional v<version>, then up to
 * four l, p, r or o fields. It prints entities back in component, extract and product forms, and
 * as a user-facing version text. Reader walks a counted text that needs no terminating zero, and
 * TextOut writes into fixed buffers for long listings. How a version displays depends on klass and
 * type. Pattern versions with no minor or build are unpacked by a table of digit layouts; all
 * others go through FormatVersion with a strip count. Minor numbers are four-place fractions:
 * "1.5" parses to minor 5000 and prints back as "5".
 */
#include "ids.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <optional>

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
    // Returns '\0' at the end, so callers can peek without checking atEnd first.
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

int _as_int(uint32_t value)
{
    return static_cast<int>(value);
}

const char* _parse_version(Reader& in, NIM_Version& version)
{
    // The digits before the first point; when no point follows, only major is set.
    version.major = in.number<uint64_t>();
    if (!in.take('.'))
        return nullptr;
    // Each minor digit is weighted by its place after the point, so "1.5" gives 5000 and "1.0123"
    // gives 123; a fifth digit is rejected below.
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

int* _field_for(char letter, NIMRELAY_EntityItem& entity)
{
    switch (letter) {
    case 'l': return &entity.language;
    case 'p': return &entity.platform;
    case 'r': return &entity.region;
    case 'o': return &entity.oem;
    default: return nullptr;
    }
}

std::string _format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string _format(const char* pattern, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    // A negative result from vsnprintf gives an empty string.
    int length = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return std::string(buffer, length < 0 ? 0 : static_cast<size_t>(length));
}

unsigned _low32(uint64_t value)
{
    return static_cast<unsigned>(value);
}
int _signed32(uint64_t value)
{
    return static_cast<int>(static_cast<uint32_t>(value));
}

std::string _strip_zeros(std::string text, int strip)
{
    // Removes at most `strip` zeros, stopping at the first character that is not a zero.
    while (strip-- > 0 && !text.empty() && text.back() == '0')
        text.pop_back();
    return text;
}

// How many zeros a minor number needs to fill four places.
int _padding(uint64_t minor)
{
    // For example, 5 needs 3 zeros ("0005"), 45 needs 2, 999 needs 1, and 1000 or more needs none.
    return (minor < 1000) + (minor <= 99) + (minor <= 9);
}

}  // namespace

const char* parseEntity(const char* text, size_t length, NIMRELAY_EntityItem& entity)
{
    entity = NIMRELAY_EntityItem{0, 0, kFieldUnset, kFieldUnset, kFieldUnset, kFieldUnset, {0, 0, 0, 0}};
    Reader in(text, length);
    // Class and then type are required, in that order; each digit run may be empty, which gives 0.
    if (!in.take('c'))
        return kInvalidClass;
    entity.klass = _as_int(in.number<uint32_t>());
    if (!in.take('t'))
        return kInvalidType;
    entity.type = _as_int(in.number<uint32_t>());
    if (in.take('v')) {
        if (const char* error = _parse_version(in, entity.version))
            return error;
    }
    // Each pass takes one letter and its number; a repeated letter overwrites the earlier value.
    for (int fields = 0; !in.atEnd(); ++fields) {
        int* field = _field_for(in.peek(), entity);
        // An unknown letter is reported before the count check, so a fifth valid field gives
        // kTooManyFields while a fifth unknown one gives kInvalidField.
        if (!field)
            return kInvalidField;
        if (fields == kMaxFields)
            return kTooManyFields;
        in.take(in.peek());
        // "-3" is negated in unsigned arithmetic, and the int conversion then yields -3.
        bool negative = in.take('-');
        uint32_t value = in.number<uint32_t>();
        *field = _as_int(negative ? 0u - value : value);
    }
    return nullptr;
}

std::string FormatMinorVersion(uint64_t minor, int strip)
{
    // Zero prints "0" alone, with no padding and no stripping.
    if (minor == 0)
        return "0";
    // Pads to four places, then strips up to `strip` trailing zeros: 5000 with strip 3 gives "5",
    // and 120 with strip 3 gives "0120", then "012".
    std::string text(static_cast<size_t>(_padding(minor)), '0');
    text += std::to_string(minor);
    return _strip_zeros(std::move(text), strip);
}

std::string FormatMinorVersion2(uint64_t minor, int strip)
{
    // Digits come first, then the padding zeros: 5 with strip 1 gives "5000", then "500"; 0 gives
    // "0000", then "000".
    std::string text = std::to_string(minor);
    text.append(static_cast<size_t>(_padding(minor)), '0');
    return _strip_zeros(std::move(text), strip);
}

std::string FormatVersion(uint64_t major, uint64_t minor, uint64_t build, int strip, bool showBuild,
                          MINOR_VERSION_TYPE kind)
{
    // Major and build print only their low 32 bits.
    std::string text = std::to_string(_low32(major)) + ".";
    text += kind == kMinorDigitsFirst ? FormatMinorVersion2(minor, strip) : FormatMinorVersion(minor, strip);
    // The build appears when it is nonzero or showBuild is set: major 1, minor 5000, build 0 and
    // strip 3 give "1.5", or "1.5.0" with showBuild.
    if (build != 0 || showBuild)
        text += "." + std::to_string(_low32(build));
    return text;
}

namespace {

// How a packed version is laid out: the number above its last `digits` digits,
// a point, those digits, with a second point before the last `tail` of them.
struct PackedLayout {
    int type;
    int digits;
    int tail;
};

// Other types print the number whole.
const PackedLayout packedLayouts[] = {
    {kTypeVexo, 5, 2},        {kTypeQuorbinWhite, 5, 2},    {kTypeQuorbinBlack, 5, 2},
    {kTypeVexoSpyware, 5, 2}, {kTypePennalWhiteList, 5, 2}, {0x41000000, 5, 2},
    {0x48020000, 5, 2},       {0x48040024, 5, 2},           {0x48040025, 5, 2},
    {kTypeDravok, 5, 2},      {0x48040193, 5, 2},           {0x48000100, 5, 0},
    {0x48040181, 7, 2},       {kTypeOrdune, 2, 0},          {0x4000000, 3, 0},
    {0x4000001, 3, 0},
};

// The scan engines' types, of class kClassScanEngine.
const int scanEngineTypes[] = {0x48000202, 0x48000203, 0x48000225, 0x48000226, 0x48000227, 0x48000228};

struct FriendlyName {
    int klass;
    int type;
    std::optional<int> language;  // none: any language
    const char* name;
};

// The first row that matches names the entity.
const FriendlyName friendlyNames[] = {
    {kClassPattern, kTypeVexo, kLanguageEnglish, "vexo_english"},
    {kClassPattern, kTypeVexo, kLanguageChina, "vexo_china"},
    {kClassPattern, kTypeVexo, kLanguageJapan, "vexo_japan"},
    {kClassPattern, kTypeVexo, std::nullopt, "vexo_unknown"},
    {kClassPattern, kTypeRestelCleanup, std::nullopt, "restel_cleanup"},
    {kClassPattern, kTypePelk, std::nullopt, "pelk"},
    {kClassPattern, kTypeQuorbinWhite, std::nullopt, "quorbin_white"},
    {kClassPattern, kTypeQuorbinBlack, std::nullopt, "quorbin_black"},
    {kClassPattern, kTypeVexoSpyware, std::nullopt, "vexo_spyware"},
    {kClassPattern, kTypeOrdune, std::nullopt, "ordune"},
    {kClassPattern, kTypePennalWhiteList, std::nullopt, "pennal_white_list"},
    {kClassPattern, kTypeLumet, kLanguageEnglish, "lumet_english"},
    {kClassPattern, kTypeLumet, kLanguageChina, "lumet_china"},
    {kClassPattern, kTypeLumet, kLanguageJapan, "lumet_japan"},
    {kClassPattern, kTypeLumet, std::nullopt, "lumet_unknown"},
    {kClassPattern, kTypeDravok, std::nullopt, "dravok"},
    {kClassPatternItem, kTypeQxru, std::nullopt, "qxru"},
};

std::string _packed_version(int type, uint64_t m)
{
    const PackedLayout* layout = std::find_if(std::begin(packedLayouts), std::end(packedLayouts),
                                              [type](const PackedLayout& row) { return row.type == type; });
    // A type missing from the table gets 0 digits, so the whole number prints as a signed 32-bit
    // value with no point.
    int digits = layout != std::end(packedLayouts) ? layout->digits : 0;
    int tail = layout != std::end(packedLayouts) ? layout->tail : 0;
    uint64_t scale = 1;
    for (int k = 0; k < digits; ++k)
        scale *= 10;
    std::string text = std::to_string(_signed32(m / scale));
    if (digits > 0)
        text += '.';
    // Worked example with layout 5,2 and m 1234567: 1234567/100000 gives 12, then digits 3, 4 and
    // 5, then a point before the last two, then 6 and 7, giving "12.345.67". A tail of 0 never
    // adds the second point.
    for (int k = digits - 1; k >= 0; --k) {
        scale /= 10;
        if (k + 1 == tail)
            text += '.';
        text += static_cast<char>('0' + (m / scale) % 10);
    }
    return text;
}

}  // namespace

std::string ConvertVersionFormatZU2UI(int klass, int type, const NIM_Version& version)
{
    // A pattern whose minor and build are both zero holds its whole version, packed, in major.
    if (klass == kClassPattern && version.minor == 0 && version.build == 0)
        return _packed_version(type, version.major);
    // Scan engines show the minor digits first with one zero stripped; the pattern item shows a
    // fraction with one zero stripped; all others show a fraction with up to three stripped.
    if (IsScanEngine(klass, type))
        return FormatVersion(version.major, version.minor, version.build, 1, false, kMinorDigitsFirst);
    if (IsPatternItem(klass, type))
        return FormatVersion(version.major, version.minor, version.build, 1, false, kMinorFraction);
    return FormatVersion(version.major, version.minor, version.build, 3, false, kMinorFraction);
}

bool IsScanEngine(int klass, int type)
{
    return klass == kClassScanEngine &&
           std::find(std::begin(scanEngineTypes), std::end(scanEngineTypes), type) != std::end(scanEngineTypes);
}

bool IsPatternItem(int klass, int type)
{
    return klass == kClassPatternItem && type == kTypeQxru;
}

const char* EntityFriendlyName(const NIMRELAY_EntityItem& entity)
{
    for (const FriendlyName& row : friendlyNames)
        if (row.klass == entity.klass && row.type == entity.type && (!row.language || *row.language == entity.language))
            return row.name;
    return nullptr;
}

bool HasEntityTable(const NIMRELAY_EntityItem& entity)
{
    return entity.language != kFieldNoTable && entity.platform != kFieldNoTable && entity.region != kFieldNoTable &&
           entity.oem != kFieldNoTable;
}

namespace {

// Appends to a buffer of kEntityTextSize bytes, which holds the longest form.
class TextOut {
public:
    // m_at is declared after m_out, so its initializer reads m_out once m_out is already set.
    explicit TextOut(char* out) : m_out(out), m_end(out + kEntityTextSize) {}
    TextOut& put(char c)
    {
        *m_at++ = c;
        return *this;
    }
    template <typename Integer>
    TextOut& number(Integer value)
    {
        // to_chars writes no terminating zero; length() counts only what was written.
        m_at = std::to_chars(m_at, m_end, value).ptr;
        return *this;
    }
    size_t length() const { return static_cast<size_t>(m_at - m_out); }

private:
    char* m_out;
    char* m_end;
    char* m_at = m_out;
};

void _put_fields(TextOut& out, const NIMRELAY_EntityItem& e)
{
    out.put('l').number(e.language).put('p').number(e.platform).put('r').number(e.region).put('o').number(e.oem);
}

}  // namespace

size_t componentText(const NIMRELAY_EntityItem& e, char* text)
{
    TextOut out(text);
    out.put('c').number(e.klass).put('t').number(e.type);
    _put_fields(out, e);
    return out.length();
}

size_t entityText(const NIMRELAY_EntityItem& e, char* text)
{
    TextOut out(text);
    // Major and build are written as signed 32-bit numbers, and the revision is not written at
    // all.
    out.put('c').number(e.klass).put('t').number(e.type).put('v').number(_signed32(e.version.major)).put('.');
    // The minor number as FormatMinorVersion gives it, unstripped.
    if (e.version.minor == 0) {
        out.put('0');
    } else {
        // The minor is padded but never stripped, so 5 prints as "0005", which parses back to 5,
        // and 5000 prints as "5000".
        for (int zeros = _padding(e.version.minor); zeros > 0; --zeros)
            out.put('0');
        out.number(e.version.minor);
    }
    out.put('.').number(_signed32(e.version.build));
    _put_fields(out, e);
    return out.length();
}

std::string componentString(const NIMRELAY_EntityItem& e)
{
    char text[kEntityTextSize];
    return std::string(text, componentText(e, text));
}

std::string entityString(const NIMRELAY_EntityItem& e)
{
    char text[kEntityTextSize];
    return std::string(text, entityText(e, text));
}

std::string productTemplate(const NIMRELAY_EntityItem& e)
{
    // The "%%s" leaves a literal "%s" for the version: klass 3, type 4, language 1 and the other
    // fields at -1 give "c3t4v%sl1p-1r-1o-1".
    return _format("c%dt%dv%%sl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region, e.oem);
}

std::string productVersion(const NIMRELAY_EntityItem& e)
{
    return FormatVersion(e.version.major, e.version.minor, e.version.build, 3, true, kMinorFraction);
}

std::string productString(const NIMRELAY_EntityItem& e)
{
    std::string text = productTemplate(e);
    size_t slot = text.find("%s");
    // Fills the template's "%s" with productVersion, which always shows the build, as in
    // "c3t4v1.5.0l1p-1r-1o-1".
    return text.replace(slot, 2, productVersion(e));
}

}  // namespace update
