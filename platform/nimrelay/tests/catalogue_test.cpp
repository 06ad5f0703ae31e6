/*
 * Exercises parseCatalogue on product and component lines and its refusal of malformed lines,
 * escaping file paths and entities listed twice. It also checks sourceFolder's reading of plain
 * paths and file URLs, and the wildcard rules of matches.
 */
#include "catalogue.h"

#include <gtest/gtest.h>

using namespace nimrelay;

TEST(Catalogue, ReadsProductsWithTheirComponents)
{
    // The comment line and the blank line are skipped. The hex type 0x48040066 is accepted.
    // Versions may have fewer than four parts: "4" and "1.2" fill the missing parts with zero.
    auto catalogue = parseCatalogue("# sample\n"
                                    "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                                    "  component 3 0x48040066 1 -1 -1 -1 1.5000.2.7 packages/a.zip b/c.zip\n"
                                    "\n"
                                    "component 22 2213 -1 -1 -1 -1 4\n"
                                    "product 2 0x80000000 0 0 0 0 1.2\n");
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(catalogue->products.size(), 2u);
    // The component after the blank line still belongs to the first product, which is why it has
    // two components.
    const OfferedProduct& first = catalogue->products[0];
    EXPECT_EQ(first.entity.type, 100);
    EXPECT_EQ(first.entity.version.major, 5u);
    ASSERT_EQ(first.components.size(), 2u);
    const NIMRELAY_EntityItem& pattern = first.components[0].entity;
    EXPECT_EQ(pattern.type, 0x48040066);
    EXPECT_EQ(pattern.language, 1);
    EXPECT_EQ(pattern.platform, -1);
    EXPECT_EQ(pattern.version.minor, 5000u);
    EXPECT_EQ(pattern.version.build, 2u);
    EXPECT_EQ(pattern.version.revision, 7u);
    ASSERT_EQ(first.components[0].files.size(), 2u);
    EXPECT_EQ(first.components[0].files[0].path, "packages/a.zip");
    EXPECT_EQ(first.components[0].files[1].path, "b/c.zip");
    // A file given by path alone is not described, so the catalogue as a whole is not fully
    // described either.
    EXPECT_FALSE(first.components[0].files[0].described);
    EXPECT_TRUE(first.components[1].files.empty());
    // 0x80000000 is out of int range, yet it is kept as the same bit pattern in the int field
    // rather than refused.
    EXPECT_EQ(catalogue->products[1].entity.type, static_cast<int>(0x80000000u));
    EXPECT_EQ(catalogue->products[1].entity.version.minor, 2u);
    // No version line was given, so the catalogue has no version.
    EXPECT_FALSE(catalogue->version);
    EXPECT_FALSE(isFullyDescribed(*catalogue));
}

TEST(Catalogue, RejectsMalformedLinesAndEscapingFiles)
{
    // The last three cases give file paths that climb out with "..", start at the root, or contain
    // an empty part; all of them refuse the whole catalogue.
    const char* bad[] = {
        "component 3 4 1 -1 -1 -1 1.0\n",  // no product yet
        "product 1 100 -1 -1 -1 -1\n",     // no version
        "product 1 100 -1 -1 -1 -1 1.0 extra\n",
        "product 1 x -1 -1 -1 -1 1.0\n",
        "product 1 99999999999 -1 -1 -1 -1 1.0\n",
        "product 1 100 -1 -1 -1 -1 1.2.3.4.5\n",
        "product 1 100 -1 -1 -1 -1 1..2\n",
        "item 1 100 -1 -1 -1 -1 1\n",
        "product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1 ../secret\n",
        "product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1 /etc/passwd\n",
        "product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1 a//b\n",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parseCatalogue(text)) << text;
}

// An entity is a duplicate only when its fields and its version all match an earlier one in the
// same scope. A product at version 1 and at version 2 are both taken, and the same component under
// two different products is taken. A repeat two lines apart is still refused.
TEST(Catalogue, AnEntityListedTwiceInOneScopeIsRefused)
{
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"product 1 1 -1 -1 -1 -1 1\nproduct 1 1 -1 -1 -1 -1 1\n", false},
        {"product 1 1 -1 -1 -1 -1 1\nproduct 1 2 -1 -1 -1 -1 1\nproduct 1 1 -1 -1 -1 -1 1\n", false},
        {"product 1 1 -1 -1 -1 -1 1\nproduct 1 1 -1 -1 -1 -1 2\n", true},
        {"product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1\ncomponent 3 5 1 1 1 1 1\ncomponent 3 4 1 1 1 1 1\n",
         false},
        {"product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1\ncomponent 3 4 1 1 1 1 1.0.0.1\n", true},
        {"product 1 1 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1\nproduct 1 2 -1 -1 -1 -1 1\ncomponent 3 4 1 1 1 1 1\n",
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCatalogue(c.text).has_value(), c.taken) << c.text;
}

// Plain paths pass as they are, even relative ones. File URLs are percent-decoded and accept only
// an empty host or localhost. A truncated escape, an escaped NUL, a non-file scheme and an empty
// string give nothing.
TEST(Catalogue, SourceLocations)
{
    struct Case {
        const char* url;
        const char* folder;
    } cases[] = {
        {"/srv/updates", "/srv/updates"},
        {"relative/dir", "relative/dir"},
        {"file:///srv/up%20dates", "/srv/up dates"},
        {"file://localhost/srv", "/srv"},
        {"file://otherhost/srv", nullptr},
        {"file:///a%2", nullptr},
        {"file:///a%00b", nullptr},
        {"http://example.invalid/x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto folder = sourceFolder(c.url);
        if (c.folder) {
            ASSERT_TRUE(folder) << c.url;
            EXPECT_EQ(*folder, c.folder);
        } else {
            EXPECT_FALSE(folder) << c.url;
        }
    }
}

// A -1 on either side matches any value: the wanted oem 5 meets the offered -1. A zero revision in
// the wanted version accepts the offered 9. A differing language (2 against 1), a differing build
// (3 against 2) or a differing type fails.
TEST(Catalogue, MatchingTreatsMinusOneAndZeroVersionAsAny)
{
    NIMRELAY_EntityItem offered{3, 4, 1, -1, 7, -1, {1, 5000, 2, 9}};
    auto wanted = [](int language, int region, NIM_Version v) {
        return NIMRELAY_EntityItem{3, 4, language, -1, region, 5, v};
    };
    EXPECT_TRUE(matches(wanted(-1, -1, {0, 0, 0, 0}), offered));
    EXPECT_TRUE(matches(wanted(1, 7, {1, 5000, 2, 0}), offered));
    EXPECT_FALSE(matches(wanted(2, -1, {0, 0, 0, 0}), offered));
    EXPECT_FALSE(matches(wanted(1, 7, {1, 5000, 3, 0}), offered));
    NIMRELAY_EntityItem otherType = offered;
    otherType.type = 5;
    EXPECT_FALSE(matches(otherType, offered));
}
