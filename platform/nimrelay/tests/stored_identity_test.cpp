/*
 * Tests StoredIdentities. note keeps only plain names with a valid digest and a change time far
 * enough back: kSettleNs plus one nanosecond before now is kept, kSettleNs minus one is not.
 * format writes only the kept names it is given, and parse reads them back unchanged. digestOf
 * answers only for an identical identity. Damaged lines are dropped one by one, while a bad or
 * missing header drops everything.
 */
#include "digest.h"
#include "stored_identity.h"

#include <gtest/gtest.h>

#include <string>

using namespace nimrelay;

namespace {

const std::string kDigest = std::string(64, 'a');
// A fixed now in nanoseconds keeps the results independent of the clock.
const int64_t kNow = 10'000'000'000'000;

// modifiedNs is five nanoseconds before changedNs, so the two fields differ and can be told apart.
FileIdentity _identity(uint64_t inode, int64_t changedNs)
{
    FileIdentity id;
    id.device = 2049;
    id.inode = inode;
    id.size = 1024;
    id.modifiedNs = changedNs - 5;
    id.changedNs = changedNs;
    return id;
}

}  // namespace

TEST(StoredIdentities, NotedFilesFormatAndParseBackAndOnlyTheirOwnIdentityMatches)
{
    StoredIdentities stored;
    stored.note("a.zip", _identity(11, kNow - kSettleNs - 1), kDigest, kNow);
    stored.note("b.zip", _identity(12, kNow - 3 * kSettleNs), std::string(64, 'b'), kNow);
    stored.note("settling.zip", _identity(13, kNow - kSettleNs + 1), kDigest, kNow);  // changed too lately
    stored.note("sub/c.zip", _identity(14, 1), kDigest, kNow);                        // not a plain name
    stored.note("bad.zip", _identity(15, 1), "not a digest", kNow);
    // Of the five notes, only a.zip and b.zip survive, and adding them marks the set changed.
    EXPECT_TRUE(stored.changed());
    EXPECT_EQ(stored.size(), 2u);

    // gone.zip was never noted, so asking to keep it writes nothing for it; the parsed set starts
    // unchanged.
    StoredIdentities back = StoredIdentities::parse(stored.format({"a.zip", "b.zip", "gone.zip"}));
    EXPECT_FALSE(back.changed());
    ASSERT_NE(back.digestOf("a.zip", _identity(11, kNow - kSettleNs - 1)), nullptr);
    EXPECT_EQ(*back.digestOf("a.zip", _identity(11, kNow - kSettleNs - 1)), kDigest);
    EXPECT_EQ(*back.digestOf("b.zip", _identity(12, kNow - 3 * kSettleNs)), std::string(64, 'b'));
    FileIdentity changed = _identity(11, kNow - kSettleNs - 1);
    // Bumping any one of the five fields by one must make digestOf miss.
    for (auto touch : {+[](FileIdentity& id) { ++id.changedNs; }, +[](FileIdentity& id) { ++id.modifiedNs; },
                       +[](FileIdentity& id) { ++id.inode; }, +[](FileIdentity& id) { ++id.device; },
                       +[](FileIdentity& id) { ++id.size; }}) {
        FileIdentity other = changed;
        touch(other);
        EXPECT_EQ(back.digestOf("a.zip", other), nullptr);
    }
    EXPECT_EQ(back.digestOf("settling.zip", _identity(13, kNow - kSettleNs + 1)), nullptr);

    // Only the names kept are written.
    EXPECT_EQ(StoredIdentities::parse(stored.format({"b.zip"})).size(), 1u);
    // Noting what is recorded already changes nothing.
    back.note("a.zip", _identity(11, kNow - kSettleNs - 1), kDigest, kNow);
    EXPECT_FALSE(back.changed());
}

TEST(StoredIdentities, DamagedRecordsLoseOnlyTheirDamagedLines)
{
    // A good line holds five numbers, a 64-character lowercase digest and a plain name.
    const std::string good = "1 2 3 4 5 " + kDigest + " good.zip\n";
    const struct {
        const char* what;
        std::string text;
        size_t entries;
    } cases[] = {
        {"whole", "nimrelay identities 1\n" + good, 1},
        {"another header", "nimrelay identities 2\n" + good, 0},
        {"no header", good, 0},
        {"empty", "", 0},
        {"last line cut", "nimrelay identities 1\n" + good + good.substr(0, 20), 1},
        {"a field missing", "nimrelay identities 1\n1 2 3 4 " + kDigest + " x.zip\n" + good, 1},
        {"letters in a number", "nimrelay identities 1\n1 2 3x 4 5 " + kDigest + " x.zip\n" + good, 1},
        {"short digest", "nimrelay identities 1\n1 2 3 4 5 " + kDigest.substr(1) + " x.zip\n" + good, 1},
        {"upper-case digest", "nimrelay identities 1\n1 2 3 4 5 " + std::string(64, 'A') + " x.zip\n" + good, 1},
        {"name with a folder", "nimrelay identities 1\n1 2 3 4 5 " + kDigest + " ../x.zip\n" + good, 1},
        {"no name", "nimrelay identities 1\n1 2 3 4 5 " + kDigest + " \n" + good, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StoredIdentities::parse(c.text).size(), c.entries) << c.what;
}
