// The printed forms of entities written into fixed buffers, beside the same
// forms written with the C library's formatting, at the extremes of each field.
#include "ids.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

using namespace update;

namespace {

// Reference forms built with snprintf; the component form has no version.
std::string _printf_component(const NIMRELAY_EntityItem& e)
{
    char text[256];
    std::snprintf(text, sizeof text, "c%dt%dl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region, e.oem);
    return text;
}

std::string _printf_entity(const NIMRELAY_EntityItem& e)
{
    char text[256];
    // Major and build are cut to 32 bits and printed as signed int, so UINT64_MAX prints -1 and
    // 0x80000000 prints -2147483648; the minor goes through FormatMinorVersion.
    std::snprintf(text, sizeof text, "c%dt%dv%d.%s.%dl%dp%dr%do%d", e.klass, e.type,
                  static_cast<int>(static_cast<uint32_t>(e.version.major)),
                  FormatMinorVersion(e.version.minor, 0).c_str(),
                  static_cast<int>(static_cast<uint32_t>(e.version.build)), e.language, e.platform, e.region, e.oem);
    return text;
}

}  // namespace

TEST(IdsText, BufferFormsMatchTheFormattedOnesAtTheExtremes)
{
    // Cases cover -1 and zero fields, the int limits, the 32-bit boundary of major and build, and
    // minor values 99/100, 999/1000 and 10000.
    const NIMRELAY_EntityItem cases[] = {
        {3, 4, -1, -1, -1, -1, {1, 0, 0, 0}},
        {0, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
        {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
        {3, 0x48040066, 1, 2, 3, 4, {0xFFFFFFFFull, 9, 0x80000000ull, 7}},
        {22, 2213, -10, 5, 6, 7, {5, 99, 100, 1}},
        {2, 7, 9, 9, 9, 9, {5, 999, 1000, 0}},
        {2, 7, 9, 9, 9, 9, {5, 10000, 12345678901234ull, 0}},
    };
    for (const NIMRELAY_EntityItem& e : cases) {
        SCOPED_TRACE(_printf_entity(e));
        char text[kEntityTextSize];
        // The returned count is used as the length written into the kEntityTextSize buffer and
        // compared with the snprintf form.
        EXPECT_EQ(std::string(text, componentText(e, text)), _printf_component(e));
        EXPECT_EQ(std::string(text, entityText(e, text)), _printf_entity(e));
        EXPECT_EQ(componentString(e), _printf_component(e));
        EXPECT_EQ(entityString(e), _printf_entity(e));
    }
}
