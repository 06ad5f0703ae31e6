/*
 * Checks that a cached catalogue (its HTTP validators, catalogue bytes and signature) comes back
 * unchanged through formatCachedCatalogue and parseCachedCatalogue. It also checks that damaged
 * cache text is refused and that each URL gets its own fixed-length cache name.
 */
#include "catalogue_cache.h"

#include <gtest/gtest.h>

using namespace nimrelay;

TEST(CatalogueCache, RoundTripsWhatItKeeps)
{
    // The cases put a newline inside the signature, use a weak ETag, and leave each field empty in
    // turn, so empty values must round-trip too.
    const CachedCatalogue cases[] = {
        {{"\"abc-1\"", "Thu, 17 Dec 2026 10:00:00 GMT"}, "version 1\nproduct 1 100\n", "sig\nwith newline\n"},
        {{"W/\"x\"", ""}, "catalogue", ""},
        {{"", "Thu, 17 Dec 2026 10:00:00 GMT"}, "", "s"},
    };
    for (const CachedCatalogue& cached : cases) {
        std::optional<CachedCatalogue> parsed = parseCachedCatalogue(formatCachedCatalogue(cached));
        ASSERT_TRUE(parsed) << cached.catalogue;
        EXPECT_EQ(parsed->validators.etag, cached.validators.etag);
        EXPECT_EQ(parsed->validators.lastModified, cached.validators.lastModified);
        EXPECT_EQ(parsed->catalogue, cached.catalogue);
        EXPECT_EQ(parsed->signature, cached.signature);
    }
    // A validator that would break the format is left out rather than kept.
    std::optional<CachedCatalogue> parsed =
        parseCachedCatalogue(formatCachedCatalogue({{"\"a\"\nsignature 0", ""}, "c", "s"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->validators.etag, "");
    EXPECT_EQ(parsed->catalogue, "c");
}

TEST(CatalogueCache, RefusesDamagedCopies)
{
    // Each text differs from a valid copy in one way: an unknown header version, declared lengths
    // that disagree with the bytes after them, fields out of order, a non-numeric or overflowing
    // length, a validator after a length line, an unknown field, no signature line, or a CR or NUL
    // inside a validator. The last case passes its length, 59, so that the embedded NUL is not cut
    // off by the const char* constructor.
    const std::string cases[] = {
        "",
        "nimrelay-catalogue 2\ncatalogue 1\nsignature 0\nx",
        "nimrelay-catalogue 1\ncatalogue 5\nsignature 0\nabc",
        "nimrelay-catalogue 1\ncatalogue 1\nsignature 1\nabc",
        "nimrelay-catalogue 1\nsignature 1\ncatalogue 1\nab",
        "nimrelay-catalogue 1\ncatalogue 1x\nsignature 0\na",
        "nimrelay-catalogue 1\ncatalogue 99999999999999999999999\nsignature 0\na",
        "nimrelay-catalogue 1\ncatalogue 1\netag \"late\"\nsignature 0\na",
        "nimrelay-catalogue 1\nbogus 1\ncatalogue 1\nsignature 0\na",
        "nimrelay-catalogue 1\ncatalogue 1\n",
        "nimrelay-catalogue 1\netag a\rb\ncatalogue 1\nsignature 0\na",
        std::string("nimrelay-catalogue 1\nmodified a\0b\ncatalogue 1\nsignature 0\na", 59),
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(parseCachedCatalogue(text)) << text;
    // The name is 64 characters for any URL, and two URLs that differ only in their last character
    // get different names.
    EXPECT_EQ(cachedCatalogueName("http://a/b").size(), 64u);
    EXPECT_NE(cachedCatalogueName("http://a/b"), cachedCatalogueName("http://a/c"));
}
