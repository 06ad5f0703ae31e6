/*
 * Checks the argument checks on raw bytes. IsUtf8Text refuses cut-short, overlong, surrogate,
 * above-range and stray continuation sequences. FirstArgumentNotUtf8 gives the index of the first
 * bad word, or -1 when there is none. CharacterSetIsPlainAscii recognises only the names of a
 * plain ASCII character set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "arguments.h"

namespace {

TEST(Utf8Text, WellFormedOnly)
{
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {
        {"plain", true},
        {"w\xC3\xA9", true},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"w\xC3", false},             // cut short
        {"\xC3\x28", false},          // no continuation byte
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3\xA9\x80", false},      // stray continuation byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUtf8Text(c.bytes, strlen(c.bytes)), c.ok) << c.bytes;
}

// Index 0 is the program path itself. Words after the first "--" are script parameters and are not
// checked, so the last case gives -1 despite its invalid bytes. argv ends in nullptr as a real one
// does.
TEST(Utf8Text, FirstBadArgumentBeforeTheScriptParameters)
{
    struct Case {
        std::vector<const char*> words;
        int bad;
    } cases[] = {
        {{"qx_agent", "-w", "/w\xC3\xA9"}, -1},
        {{"qx_agent", "-d", "u=\xFF", "-w", "\xFF"}, 2},
        {{"/opt/\xFF/qx_agent"}, 0},
        {{"qx_agent", "-w", "/w", "--", "\xFF", "--", "\xFF"}, -1},
    };
    for (Case& c : cases) {
        std::vector<char*> argv;
        for (const char* w : c.words)
            argv.push_back(const_cast<char*>(w));
        argv.push_back(nullptr);
        EXPECT_EQ(FirstArgumentNotUtf8(static_cast<int>(c.words.size()), argv.data()), c.bad);
    }
}

TEST(Utf8Text, OnlyPlainAsciiCharacterSetsAreReplaced)
{
    for (const char* ascii : {"ANSI_X3.4-1968", "ASCII", "US-ASCII"})
        EXPECT_TRUE(CharacterSetIsPlainAscii(ascii)) << ascii;
    // A null or empty name counts as not plain ASCII.
    for (const char* other : {"UTF-8", "ISO-8859-1", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(CharacterSetIsPlainAscii(other)) << (other ? other : "null");
}

}  // namespace
