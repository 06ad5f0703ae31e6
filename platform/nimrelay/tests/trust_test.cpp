#include "catalogue.h"
#include "digest.h"
#include "publish.h"
#include "signature.h"
#include "trust.h"

#include <gtest/gtest.h>

using namespace nimrelay;

TEST(Catalogue, NumbersAreWholeWordsAndLinesAreNotRepeated)
{
    const std::string product = "product 1 100 -1 -1 -1 -1 5.0.0.0\n";
    const std::string bad[] = {
        std::string("product 1 10\0"
                    "0 -1 -1 -1 -1 5.0.0.0\n",
                    35),
        "product 1 100x -1 -1 -1 -1 5.0.0.0\n",
        "product 1 100 -1 -1 -1 -1 5.0.0.0x\n",
        product + product,
        product + "component 3 4 1 -1 -1 -1 1.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0\n",
        "version 1\nversion 2\n" + product,
        "version -1\n" + product,
        "expires 2027-02-30T00:00:00Z\n" + product,
        "expires 2027-01-01 00:00:00\n" + product,
        product + "file 1 " + std::string(64, 'a') + " a.zip\n",  // no component
        product + "component 3 4 1 -1 -1 -1 1.0\nfile 1 " + std::string(63, 'a') + " a.zip\n",
        product + "component 3 4 1 -1 -1 -1 1.0\nfile x " + std::string(64, 'a') + " a.zip\n",
        product + "component 3 4 1 -1 -1 -1 1.0\nfile 1 " + std::string(64, 'a') + " ../a.zip\n",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parseCatalogue(text)) << text;
    // The same component under two products is no repetition.
    auto fine = parseCatalogue("version 7\nexpires 2027-01-31T12:00:00Z\n" + product +
                               "component 3 4 1 -1 -1 -1 1.0\nfile 12 " + std::string(64, 'b') + " p/a.zip\n" +
                               "product 1 200 -1 -1 -1 -1 1.0\ncomponent 3 4 1 -1 -1 -1 1.0\n");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->version, 7u);
    EXPECT_EQ(fine->expires, 1801396800);
    EXPECT_TRUE(isFullyDescribed(*fine));
    EXPECT_EQ(fine->products[0].components[0].files[0].size, 12u);
}

TEST(Catalogue, FileNamesCollideOnlyFromDifferentPaths)
{
    const std::string head = "product 1 100 -1 -1 -1 -1 5.0.0.0\n";
    EXPECT_TRUE(hasNameCollision(
        *parseCatalogue(head + "component 3 4 1 -1 -1 -1 1.0 en/p.zip\ncomponent 3 4 2 -1 -1 -1 1.0 jp/p.zip\n")));
    EXPECT_FALSE(hasNameCollision(
        *parseCatalogue(head + "component 3 4 1 -1 -1 -1 1.0 en/p.zip\ncomponent 3 4 2 -1 -1 -1 1.0 en/p.zip\n")));
}

TEST(Publishing, FillsInDigestsVersionAndExpiryKeepingComments)
{
    std::string plain = "# offered\nversion 3\nproduct 1 100 -1 -1 -1 -1 5.0.0.0\n"
                        "component 3 4 1 -1 -1 -1 1.0.0.0 a.zip b/c.zip\n";
    auto describe = [](const std::string& path) -> std::optional<FileDigest> {
        if (path == "missing.zip")
            return std::nullopt;
        return FileDigest{path.size(), digestOf(path)};
    };
    auto published = publishCatalogue(plain, 4, 1801396800, describe);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, "# offered\nversion 4\nexpires 2027-01-31T12:00:00Z\n"
                          "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0\n"
                          "file 5 " +
                              digestOf("a.zip") + " a.zip\nfile 7 " + digestOf("b/c.zip") + " b/c.zip\n");
    // Publishing again gives the same text but for the new version.
    auto again = publishCatalogue(*published, 5, 1801396800, describe);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->substr(again->find("expires")), published->substr(published->find("expires")));
    EXPECT_FALSE(publishCatalogue(plain + "component 2 7 -1 -1 -1 -1 1.0 missing.zip\n", 4, 0, describe));
}

TEST(Signatures, OnlyATrustedKeyOverTheExactBytesVerifies)
{
    auto trusted = generateKeyPair();
    auto stranger = generateKeyPair();
    ASSERT_TRUE(trusted && stranger);
    auto signature = signMessage("catalogue", trusted->privatePem);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifySignature("catalogue", *signature, {stranger->publicPem, trusted->publicPem}));
    EXPECT_FALSE(verifySignature("catalogue ", *signature, {trusted->publicPem}));
    EXPECT_FALSE(verifySignature("catalogue", *signature, {stranger->publicPem}));
    EXPECT_FALSE(verifySignature("catalogue", "", {trusted->publicPem}));
    EXPECT_FALSE(verifySignature("catalogue", signature->substr(0, 40), {trusted->publicPem}));
    EXPECT_FALSE(verifySignature("catalogue", *signature, {"not a key"}));
    EXPECT_FALSE(signMessage("catalogue", trusted->publicPem));
}

TEST(Trust, EachRefusalHasItsOwnStatus)
{
    CatalogueFacts good;
    good.keysTrusted = true;
    good.signature = SignatureState::kValid;
    good.version = 5;
    good.expires = 2000;
    good.accepted = 5;
    good.now = 1000;
    struct Case {
        const char* name;
        void (*change)(CatalogueFacts&);
        NIMRELAY_Status expected;
    } cases[] = {
        {"good", [](CatalogueFacts&) {}, NIMRELAY_OK},
        {"no signature", [](CatalogueFacts& f) { f.signature = SignatureState::kAbsent; }, NIMRELAY_E_UNSIGNED},
        {"bad signature", [](CatalogueFacts& f) { f.signature = SignatureState::kInvalid; }, NIMRELAY_E_SIGNATURE},
        {"no version", [](CatalogueFacts& f) { f.version.reset(); }, NIMRELAY_E_CATALOGUE},
        {"no expiry", [](CatalogueFacts& f) { f.expires.reset(); }, NIMRELAY_E_CATALOGUE},
        {"expired", [](CatalogueFacts& f) { f.now = 2000; }, NIMRELAY_E_EXPIRED},
        {"older", [](CatalogueFacts& f) { f.version = 4; }, NIMRELAY_E_ROLLBACK},
        {"newer", [](CatalogueFacts& f) { f.version = 6; }, NIMRELAY_OK},
        {"no key, unsigned",
         [](CatalogueFacts& f) {
             f.keysTrusted = false;
             f.signature = SignatureState::kAbsent;
         },
         NIMRELAY_OK},
        {"no key, older",
         [](CatalogueFacts& f) {
             f.keysTrusted = false;
             f.version = 1;
         },
         NIMRELAY_E_ROLLBACK},
        {"network without key",
         [](CatalogueFacts& f) {
             f.keysTrusted = false;
             f.requiresSignature = true;
         },
         NIMRELAY_E_SIGNATURE},
        {"network unsigned",
         [](CatalogueFacts& f) {
             f.requiresSignature = true;
             f.signature = SignatureState::kAbsent;
         },
         NIMRELAY_E_UNSIGNED},
    };
    for (const Case& c : cases) {
        CatalogueFacts facts = good;
        c.change(facts);
        EXPECT_EQ(judgeCatalogue(facts), c.expected) << c.name;
    }
}
