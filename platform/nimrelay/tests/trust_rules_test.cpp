// The version rule, its record, trust ownership and the text that leaves the
// relay, as plain functions of their inputs.
#include "catalogue.h"
#include "digest.h"
#include "fd.h"
#include "signature.h"
#include "text_hygiene.h"
#include "trust.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nimrelay;

namespace {

const NIMRELAY_EntityItem kProduct{1, 100, -1, -1, -1, -1, {5, 0, 0, 0}};
const NIMRELAY_EntityItem kOtherProduct{1, 200, -1, -1, -1, -1, {1, 0, 0, 0}};

CatalogueIdentity _signed(uint64_t version, const std::string& bytes,
                          std::vector<NIMRELAY_EntityItem> products = {kProduct})
{
    CatalogueIdentity identity;
    identity.version = version;
    identity.digest = digestOf(bytes);
    identity.publisher = digestOf("key");
    identity.products = std::move(products);
    identity.locations = {"file:///mirror/a"};
    return identity;
}

}  // namespace

TEST(VersionRule, APublisherNeverGoesBackWhicheverMirrorServes)
{
    AcceptedVersions accepted;
    ASSERT_TRUE(recordVersion(accepted, _signed(2, "two")));
    struct Case {
        const char* name;
        CatalogueIdentity catalogue;
        NIMRELAY_Status expected;
    };
    CatalogueIdentity otherMirror = _signed(1, "one");
    otherMirror.locations = {"http://b.example/upd"};
    CatalogueIdentity otherKey = _signed(1, "one");
    otherKey.publisher = digestOf("another key");
    CatalogueIdentity product200 = _signed(1, "one", {kOtherProduct});
    CatalogueIdentity versionOfProduct = _signed(1, "one");
    versionOfProduct.products[0].version = {9, 0, 0, 0};  // the product's own version does not count
    const Case cases[] = {
        {"newer", _signed(3, "three"), NIMRELAY_OK},
        {"the same bytes again", _signed(2, "two"), NIMRELAY_OK},
        {"the same version, other bytes", _signed(2, "two, changed"), NIMRELAY_E_ROLLBACK},
        {"older, same mirror", _signed(1, "one"), NIMRELAY_E_ROLLBACK},
        {"older, another mirror", otherMirror, NIMRELAY_E_ROLLBACK},
        {"older, product with another version", versionOfProduct, NIMRELAY_E_ROLLBACK},
        {"older, also listing another product", _signed(1, "one", {kOtherProduct, kProduct}), NIMRELAY_E_ROLLBACK},
        {"older, another key", otherKey, NIMRELAY_OK},
        {"older, only another product", product200, NIMRELAY_OK},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(judgeVersion(accepted, c.catalogue, &why), c.expected) << c.name;
        EXPECT_EQ(why.empty(), c.expected == NIMRELAY_OK) << c.name << ": " << why;
    }
    // Recording keeps the highest and says whether anything changed.
    EXPECT_FALSE(recordVersion(accepted, _signed(2, "two")));
    EXPECT_FALSE(recordVersion(accepted, _signed(1, "one")));
    EXPECT_TRUE(recordVersion(accepted, _signed(4, "four", {kProduct, kOtherProduct})));
    EXPECT_EQ(judgeVersion(accepted, product200), NIMRELAY_E_ROLLBACK);
}

TEST(VersionRule, WithoutAKeyEachNormalisedFolderCountsAlone)
{
    AcceptedVersions accepted;
    CatalogueIdentity unsigned2 = _signed(2, "two");
    unsigned2.publisher.clear();
    unsigned2.locations = {"file:///srv/a", "file:///srv/./a/"};
    ASSERT_TRUE(recordVersion(accepted, unsigned2));
    EXPECT_EQ(accepted.sources.size(), 1u);  // only the normalised spelling is written
    EXPECT_TRUE(accepted.publishers.empty());

    CatalogueIdentity older = unsigned2;
    older.version = 1;
    EXPECT_EQ(judgeVersion(accepted, older), NIMRELAY_E_ROLLBACK);
    // Without a publisher, a version's bytes are not held to it.
    CatalogueIdentity rewritten = unsigned2;
    rewritten.digest = digestOf("two, rewritten");
    EXPECT_EQ(judgeVersion(accepted, rewritten), NIMRELAY_OK);
    older.locations = {"file:///srv/b"};
    EXPECT_EQ(judgeVersion(accepted, older), NIMRELAY_OK);
    // Records of an earlier spelling still hold, for signed catalogues too.
    accepted.sources["http://a.example/upd"] = {7, ""};
    CatalogueIdentity signedOlder = _signed(6, "six");
    signedOlder.locations = {"http://a.example/upd"};
    EXPECT_EQ(judgeVersion(accepted, signedOlder), NIMRELAY_E_ROLLBACK);
}

TEST(VersionRecord, FormatsParsesAndReadsTheEarlierForm)
{
    AcceptedVersions accepted;
    recordVersion(accepted, _signed(3, "three", {kProduct, kOtherProduct}));
    accepted.sources["file:///srv/with space"] = {2, ""};
    std::string text = formatAccepted(accepted);
    EXPECT_EQ(text.substr(0, text.find('\n')), "nimrelay-accepted 2");
    std::optional<AcceptedVersions> back = parseAccepted(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, accepted);

    std::optional<AcceptedVersions> earlier =
        parseAccepted("4 file:///srv/a\n9 http://user:secret@mirror.example/upd\n");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->sources.at("file:///srv/a").version, 4u);
    EXPECT_EQ(earlier->sources.at("http://mirror.example/upd").version, 9u);
    EXPECT_EQ(formatAccepted(*earlier).find("secret"), std::string::npos);

    const std::string key = digestOf("key"), sha = digestOf("x");
    const std::string bad[] = {
        "nimrelay-accepted 2\npublisher 1 " + sha + " " + key + " 1 100 -1 -1 -1\n",
        "nimrelay-accepted 2\npublisher 1 " + sha + " " + key + " 1 100 -1 -1 -1 -1 extra\n",
        "nimrelay-accepted 2\npublisher 1 nothex " + key + " 1 100 -1 -1 -1 -1\n",
        "nimrelay-accepted 2\npublisher x " + sha + " " + key + " 1 100 -1 -1 -1 -1\n",
        "nimrelay-accepted 2\npublisher 1 " + sha + " " + key + " 1 +100 -1 -1 -1 -1\n",
        "nimrelay-accepted 2\npublisher 1 " + sha + " " + key + " 1 99999999999 -1 -1 -1 -1\n",
        "nimrelay-accepted 2\nsource 1\n",
        "nimrelay-accepted 2\nmirror 1 x\n",
        "x file:///srv/a\n",
        "5\n",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parseAccepted(text)) << text;
    EXPECT_TRUE(parseAccepted("nimrelay-accepted 2\npublisher 1 " + sha + " " + key + " 1 100 -1 -1 -1 -1\n"));
}

TEST(VersionRecord, FoldersAreSpeltOneWay)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/updates", "/srv/updates"},   {"/srv/updates/", "/srv/updates"}, {"/srv//updates/./", "/srv/updates"},
        {"updates", "/work/updates"},       {"./updates/", "/work/updates"},   {"/", "/"},
        {"../updates", "/work/../updates"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexicalFolder(c.first, "/work"), c.second) << c.first;
}

TEST(Trust, OnlyRootOrTheUserMayOwnAndWriteTrust)
{
    const uid_t me = 1000;
    struct Case {
        uid_t owner;
        mode_t mode;
        const char* problem;  // empty: fine
    } cases[] = {
        {0, 0644, ""},
        {me, 0600, ""},
        {0, S_IFDIR | 0755, ""},
        {me, S_IFDIR | 0700, ""},
        {65534, 0644, "owned by user 65534"},
        {0, 0664, "writable by group or others"},
        {0, 0646, "writable by group or others"},
        {0, S_IFDIR | 01777, "writable by group or others"},
        {me, S_IFDIR | 0775, "writable by group or others"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> problem = ownershipProblem(c.owner, c.mode, me);
        EXPECT_EQ(problem.value_or(""), c.problem) << c.owner << " " << std::oct << c.mode;
    }
}

TEST(Trust, APemFileTrustsEachOfItsKeysOrNone)
{
    auto first = generateKeyPair(), second = generateKeyPair();
    ASSERT_TRUE(first && second);
    auto both = publicKeysOf("first\n" + first->publicPem + "second\n" + second->publicPem);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ(keyFingerprint((*both)[1]), keyFingerprint(second->publicPem));
    EXPECT_NE(keyFingerprint((*both)[0]), keyFingerprint((*both)[1]));
    EXPECT_EQ(keyFingerprint(first->publicPem).size(), kDigestHexLength);
    std::string broken = second->publicPem;
    broken[40] = broken[40] == 'A' ? 'B' : 'A';
    const std::string refused[] = {
        "",
        "no key here\n",
        first->publicPem + first->privatePem,
        first->publicPem + broken,
        first->publicPem + "-----BEGIN PUBLIC KEY-----\nAAAA\n",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(publicKeysOf(text)) << text;
    size_t signer = 99;
    auto signature = signMessage("catalogue", second->privatePem);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifySignature("catalogue", *signature, *both, &signer));
    EXPECT_EQ(signer, 1u);
}

TEST(TextHygiene, NoCredentialsAndNoControlCharactersLeave)
{
    const std::pair<std::string, std::string> urls[] = {
        {"http://user:secret@host.example/upd", "http://host.example/upd"},
        {"https://user@host.example:8443/a@b", "https://host.example:8443/a@b"},
        {"http://a:b@c@host/x", "http://host/x"},
        {"http://host.example/upd", "http://host.example/upd"},
        {"/srv/user@host", "/srv/user@host"},
    };
    for (const auto& c : urls)
        EXPECT_EQ(withoutCredentials(c.first), c.second) << c.first;
    EXPECT_EQ(scrubCredentials("source 1 (http://u:pw@a.example/x): HTTP 404 from http://u:pw@a.example/x/y; "
                               "from https://v:pw2@b.example"),
              "source 1 (http://a.example/x): HTTP 404 from http://a.example/x/y; from https://b.example");
    EXPECT_EQ(escapeControls(std::string("a\x1b[31mb\nc\x7f\\d\0e", 14)), "a\\x1b[31mb\\x0ac\\x7f\\\\d\\x00e");
}

TEST(TemporaryNames, OnlyTheRelaysOwnPatternIsDebris)
{
    const std::pair<const char*, bool> cases[] = {
        {".pattern_0001.zip.0123456789abcdef.part", true},
        {".server.ini.fedcba9876543210.part", true},
        {"pattern_0001.zip.part", false},
        {"update.part", false},
        {".part", false},
        {"..0123456789abcdef.part", false},
        {".x.0123456789ABCDEF.part", false},
        {".x.0123456789abcde.part", false},
        {".x-0123456789abcdef.part", false},
        {".x.0123456789abcdef.part.zip", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTemporaryName(c.first), c.second) << c.first;
}

TEST(Catalogue, OnePathHasOneSizeAndDigest)
{
    const std::string head = "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0\n";
    const std::string other = "component 3 4 2 -1 -1 -1 1.0\n";
    auto file = [](int size, char digit, const std::string& path) {
        return "file " + std::to_string(size) + " " + std::string(64, digit) + " " + path + "\n";
    };
    EXPECT_TRUE(parseCatalogue(head + file(5, 'a', "p/a.zip") + other + file(5, 'a', "p/a.zip")));
    EXPECT_FALSE(parseCatalogue(head + file(5, 'a', "p/a.zip") + other + file(5, 'b', "p/a.zip")));
    EXPECT_FALSE(parseCatalogue(head + file(5, 'a', "p/a.zip") + other + file(6, 'a', "p/a.zip")));
    EXPECT_FALSE(parseCatalogue(head + file(5, 'a', "p/.a.zip.0123456789abcdef.part")));
    EXPECT_TRUE(parseCatalogue(head + file(5, 'a', "p/a.part")));
}
