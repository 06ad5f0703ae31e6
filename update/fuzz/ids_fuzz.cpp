// Feeds arbitrary text to the identifier parser and checks that what it
// accepted prints in forms that parse back to the same entity.
#include "ids.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace update;

namespace {

void _require(bool condition)
{
    if (!condition)
        std::abort();
}

NIMRELAY_EntityItem _reparse(const std::string& text)
{
    NIMRELAY_EntityItem entity;
    _require(parseEntity(text.data(), text.size(), entity) == nullptr);
    return entity;
}

bool _same_fields(const NIMRELAY_EntityItem& a, const NIMRELAY_EntityItem& b)
{
    return a.klass == b.klass && a.type == b.type && a.language == b.language && a.platform == b.platform &&
           a.region == b.region && a.oem == b.oem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NIMRELAY_EntityItem entity;
    const char* text = reinterpret_cast<const char*>(data);
    if (parseEntity(text, size, entity) != nullptr)
        return 0;
    _require(entity.version.minor <= 9999);
    _require(!ConvertVersionFormatZU2UI(entity.klass, entity.type, entity.version).empty());
    // Digit runs wrap; a klass or type that wrapped below zero prints with a
    // sign, which the grammar has no place for.
    if (entity.klass < 0 || entity.type < 0)
        return 0;

    NIMRELAY_EntityItem component = _reparse(componentString(entity));
    _require(_same_fields(component, entity) && component.version.major == 0 && component.version.minor == 0);

    const NIM_Version& v = entity.version;
    // The extract form prints major and build as signed 32-bit numbers, so it
    // parses back only while they fit.
    if (v.major <= INT32_MAX && v.build <= INT32_MAX) {
        NIMRELAY_EntityItem extracted = _reparse(entityString(entity));
        _require(_same_fields(extracted, entity));
        _require(extracted.version.major == v.major && extracted.version.minor == v.minor &&
                 extracted.version.build == v.build && extracted.version.revision == 0);
    }

    NIMRELAY_EntityItem product = _reparse(productString(entity));
    _require(_same_fields(product, entity) && product.version.minor == v.minor);
    if (v.major <= UINT32_MAX && v.build <= UINT32_MAX)
        _require(product.version.major == v.major && product.version.build == v.build);

    _require(!FormatMinorVersion(v.major, 3).empty() && !FormatMinorVersion2(v.build, 3).empty());
    (void)EntityFriendlyName(entity);
    return 0;
}
