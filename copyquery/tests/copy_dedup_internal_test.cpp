/*
 * Unit tests for the helpers behind query_copy_file: how elapsed minutes are truncated and
 * wrapped, how the meta record round-trips and rejects any single flipped bit or an all-zero
 * record, and how a digest is rendered as hex.
 */
#include "copy_dedup_internal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ElapsedMinutes, TruncatesTowardZeroAndWrapsNegativeCounts)
{
    struct Case {
        int64_t now;
        int64_t t;
        uint32_t expected;
    };
    const int64_t base = 1700000000;
    // Traced: base+299 is 4.98 minutes, truncated to 4. base+59 ahead of now is -0.98, which
    // truncates to 0. base+60 ahead is -1, kept mod 2^32 as 0xFFFFFFFF. base+179 ahead is -2.98,
    // which becomes -2, or 0xFFFFFFFE.
    const Case cases[] = {
        {base, base, 0},
        {base + 59, base, 0},
        {base + 60, base, 1},
        {base + 299, base, 4},
        {base + 300, base, 5},
        {base, base + 59, 0},
        {base, base + 60, 0xFFFFFFFFu},
        {base, base + 179, 0xFFFFFFFEu},
        {base, 0, static_cast<uint32_t>(base / 60)},
        // 2^32 minutes: only the low 32 bits of the count are kept.
        {INT64_C(60) << 32, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elapsed_minutes_between(c.now, c.t), c.expected) << "now=" << c.now << " t=" << c.t;
}

TEST(MetaRecord, EveryAlteredByteInvalidatesIt)
{
    // The values include -1 and INT64_MAX, so both halves of the stamp feed the check value.
    for (int64_t t : {INT64_C(0), INT64_C(1700000000), INT64_C(-1), INT64_MAX}) {
        unsigned char rec[COPYQUERY_META_RECORD_LEN];
        encode_meta_record(t, rec);
        int64_t decoded = 12345;
        ASSERT_TRUE(decode_meta_record(rec, &decoded));
        EXPECT_EQ(decoded, t);

        for (size_t i = 0; i < sizeof rec; ++i) {
            unsigned char bad[COPYQUERY_META_RECORD_LEN];
            std::memcpy(bad, rec, sizeof bad);
            // Flipping the top bit of any of the 12 bytes changes either the stored check or one
            // bit of the XOR computed from the stamp, so the two can never match again.
            bad[i] ^= 0x80;
            EXPECT_FALSE(decode_meta_record(bad, &decoded)) << "t=" << t << " byte " << i;
        }
    }
}

TEST(MetaRecord, AllZeroIsInvalid)
{
    // The salt makes the check value of stamp 0 nonzero, so twelve zero bytes fail the comparison.
    const unsigned char zero[COPYQUERY_META_RECORD_LEN] = {};
    int64_t t = 0;
    EXPECT_FALSE(decode_meta_record(zero, &t));
}

TEST(Sha1String, UpperCaseHexInDigestOrder)
{
    unsigned char digest[20];
    // The bytes run 0x0A, 0x17, 0x24 and so on. The last is 19*13+10 = 257, which wraps to 0x01 as
    // an unsigned char, hence the trailing "01".
    for (unsigned i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(i * 13 + 0x0A);
    char out[COPYQUERY_NAME_DIGITS + 1];
    // The '#' fill shows that the NUL at position 40 is written by the function.
    std::memset(out, '#', sizeof out);
    get_sha1_string(digest, out);
    EXPECT_STREQ(out, "0A1724313E4B5865727F8C99A6B3C0CDDAE7F401");
}

}  // namespace
