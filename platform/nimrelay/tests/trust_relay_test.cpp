// The version rule, strict trust and the small refusals through the relay's
// public calls, on local folders.
#include "nimrelay/nimrelay.h"

#include "source_builder.h"

#include "index.h"
#include "signature.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimrelay_test;

namespace {

const char* const kCatalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                               "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip\n";

class TrustRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = MakeTempFolder("nimrelay_test_");
        m_repository = m_root + "/repo";
        m_trust = m_root + "/trust";
        m_keys = makeKeys();
        trustOnly(m_trust, &m_keys.publicPem);
        ASSERT_GT(NIMRELAY_Startup(0), 0);
    }
    void TearDown() override { EXPECT_TRUE(RemoveTree(m_root)) << m_root; }

    // A source at folder whose pattern holds content, at version.
    void publish(const std::string& folder, uint64_t version, const std::string& content, bool sign = true)
    {
        SourceSpec spec;
        spec.catalogue = kCatalogue;
        spec.files = {{"packages/pattern_0001.zip", content}};
        spec.version = version;
        spec.privateKey = sign ? &m_keys.privatePem : nullptr;
        ASSERT_TRUE(RemoveTree(folder)) << folder;
        writeSource(folder, spec);
    }
    NIMRELAY_Status download(const std::string& url) { return runRequest(m_repository, url, true); }
    // The pattern's content, from the file server.ini names for it.
    std::string stored()
    {
        std::optional<nimrelay::Index> index = nimrelay::parseIndex(ReadFile(m_repository + "/server.ini"));
        for (const nimrelay::IndexEntry& entry : index.value_or(nimrelay::Index()))
            if (!entry.product && !entry.files.empty())
                return ReadFile(m_repository + "/" + entry.files.front());
        return "";
    }

    std::string m_root, m_repository, m_trust;
    TestKeys m_keys;
};

// The ways a caller may spell the folder at path.
struct Spelling {
    const char* name;
    std::function<std::string(const std::string& root, const std::string& path)> spell;
};

const Spelling kSpellings[] = {
    {"as made", [](const std::string&, const std::string& path) { return path; }},
    {"trailing slash", [](const std::string&, const std::string& path) { return path + "/"; }},
    {"relative", [](const std::string& root, const std::string& path) { return path.substr(root.size() + 1); }},
    {"file URL with a dot",
     [](const std::string& root, const std::string& path) {
         return "file://" + root + "/." + path.substr(root.size()) + "/";
     }},
    {"through a link",
     [](const std::string& root, const std::string& path) {
         std::string link = root + "/link";
         ::unlink(link.c_str());
         EXPECT_EQ(::symlink(path.c_str(), link.c_str()), 0);
         return link;
     }},
};

// Runs body with the working folder at root, for relative spellings.
void _inside(const std::string& root, const std::function<void()>& body)
{
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(root.c_str()), 0);
    body();
    ASSERT_EQ(::chdir(previous), 0);
}

}  // namespace

TEST_F(TrustRelay, NoMirrorTakesAPublisherBack)
{
    const std::string older = m_root + "/mirror_a", newer = m_root + "/mirror_b";
    publish(older, 1, "one");
    publish(newer, 2, "two");
    for (const Spelling& spelling : kSpellings) {
        for (bool olderFirst : {false, true}) {
            SCOPED_TRACE(std::string(spelling.name) + (olderFirst ? ", older first" : ", newer first"));
            ASSERT_TRUE(RemoveTree(m_repository));
            _inside(m_root, [&] {
                if (olderFirst) {
                    ASSERT_EQ(download(spelling.spell(m_root, older)), NIMRELAY_OK);
                    EXPECT_EQ(stored(), "one");
                }
                ASSERT_EQ(download(newer), NIMRELAY_OK);
                const std::string serverIni = ReadFile(m_repository + "/server.ini");
                EXPECT_EQ(download(spelling.spell(m_root, older)), NIMRELAY_E_ROLLBACK);
                EXPECT_NE(statusText(NIMRELAY_E_ROLLBACK).find("version 1 after version 2"), std::string::npos)
                    << statusText(NIMRELAY_E_ROLLBACK);
                EXPECT_EQ(stored(), "two");
                EXPECT_EQ(ReadFile(m_repository + "/server.ini"), serverIni);
            });
        }
    }
}

TEST_F(TrustRelay, TheSameVersionWithOtherBytesIsRefused)
{
    const std::string first = m_root + "/mirror_a", second = m_root + "/mirror_b";
    publish(first, 2, "two");
    ASSERT_EQ(download(first), NIMRELAY_OK);
    publish(second, 2, "two, but other");
    EXPECT_EQ(download(second), NIMRELAY_E_ROLLBACK);
    EXPECT_NE(statusText(NIMRELAY_E_ROLLBACK).find("version 2 with other content"), std::string::npos)
        << statusText(NIMRELAY_E_ROLLBACK);
    EXPECT_EQ(stored(), "two");
    // A true copy of the accepted catalogue on another mirror is fine.
    ASSERT_TRUE(RemoveTree(second));
    ASSERT_EQ(::system(("cp -a '" + first + "' '" + second + "'").c_str()), 0);
    EXPECT_EQ(download(second), NIMRELAY_OK);
    publish(second, 3, "three");
    EXPECT_EQ(download(second), NIMRELAY_OK);
    EXPECT_EQ(stored(), "three");
    struct stat info;
    ASSERT_EQ(::stat((m_repository + "/sources.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TrustRelay, WithoutAKeyAFolderCountsHoweverSpelt)
{
    trustOnly(m_trust, nullptr);
    const std::string source = m_root + "/source", other = m_root + "/other";
    for (const Spelling& spelling : kSpellings) {
        SCOPED_TRACE(spelling.name);
        ASSERT_TRUE(RemoveTree(m_repository));
        publish(source, 2, "two", false);
        ASSERT_EQ(download(source), NIMRELAY_OK);
        publish(source, 1, "one", false);
        _inside(m_root, [&] { EXPECT_EQ(download(spelling.spell(m_root, source)), NIMRELAY_E_ROLLBACK); });
        // Unsigned, a version promises nothing about its bytes; another folder counts apart.
        publish(source, 2, "two, edited", false);
        EXPECT_EQ(download(source), NIMRELAY_OK);
        publish(other, 1, "other", false);
        EXPECT_EQ(download(other), NIMRELAY_OK);
    }
}

TEST_F(TrustRelay, TrustFilesNeedSafeOwnersAndModes)
{
    const std::string source = m_root + "/source";
    publish(source, 1, "one");
    const std::string key = m_trust + "/publisher.pem";
    TestKeys second = makeKeys();
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> change;
        NIMRELAY_Status expected;
        std::string named;  // what the status text says was ignored
    };
    const Case cases[] = {
        {"as made", false, [] {}, NIMRELAY_OK, ""},
        {"folder writable by others", false, [&] { ::chmod(m_trust.c_str(), 0757); }, NIMRELAY_E_SIGNATURE,
         m_trust + ": writable by group or others"},
        {"folder open to all like /tmp", false, [&] { ::chmod(m_trust.c_str(), 01777); }, NIMRELAY_E_SIGNATURE,
         m_trust + ": writable by group or others"},
        {"folder owned by another user", true, [&] { ASSERT_EQ(::chown(m_trust.c_str(), 65534, 65534), 0); },
         NIMRELAY_E_SIGNATURE, m_trust + ": owned by user 65534"},
        {"key writable by group", false, [&] { ::chmod(key.c_str(), 0664); }, NIMRELAY_E_SIGNATURE,
         key + ": writable by group or others"},
        {"key owned by another user", true, [&] { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
         NIMRELAY_E_SIGNATURE, key + ": owned by user 65534"},
        {"key is a link", false,
         [&] {
             ASSERT_TRUE(WriteFile(m_root + "/elsewhere.pem", m_keys.publicPem));
             ASSERT_EQ(::unlink(key.c_str()), 0);
             ASSERT_EQ(::symlink((m_root + "/elsewhere.pem").c_str(), key.c_str()), 0);
         },
         NIMRELAY_E_SIGNATURE, key + ": a link or not a regular file"},
        {"key is a FIFO", false,
         [&] {
             ASSERT_EQ(::unlink(key.c_str()), 0);
             ASSERT_EQ(::mkfifo(key.c_str(), 0644), 0);
         },
         NIMRELAY_E_SIGNATURE, key + ": a link or not a regular file"},
        {"key file holding a private key too", false,
         [&] { ASSERT_TRUE(WriteFile(key, m_keys.publicPem + m_keys.privatePem)); }, NIMRELAY_E_SIGNATURE,
         key + ": not only Ed25519 public keys"},
        {"the signing key second in its file", false,
         [&] { ASSERT_TRUE(WriteFile(key, second.publicPem + m_keys.publicPem)); }, NIMRELAY_OK, ""},
        {"a good key beside an ignored one", false,
         [&] {
             ASSERT_TRUE(WriteFile(m_trust + "/loose.pem", second.publicPem));
             ::chmod((m_trust + "/loose.pem").c_str(), 0666);
         },
         NIMRELAY_OK, m_trust + "/loose.pem: writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        ASSERT_TRUE(RemoveTree(m_repository));
        trustOnly(m_trust, &m_keys.publicPem);
        ::chmod(key.c_str(), 0644);
        c.change();
        EXPECT_EQ(download(source), c.expected);
        std::string text = statusText(c.expected);
        if (c.named.empty())
            EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
        else
            EXPECT_NE(text.find("ignored " + c.named), std::string::npos) << text;
        EXPECT_EQ(Exists(m_repository + "/server.ini"), c.expected == NIMRELAY_OK);
    }
}

TEST_F(TrustRelay, MalformedOffersAndUnreadableCataloguesNameTheirFailure)
{
    const std::string source = m_root + "/source";
    auto signedCatalogue = [&](const std::string& text) {
        ASSERT_TRUE(WriteFile(source + "/catalogue.txt", text));
        ASSERT_TRUE(WriteFile(source + "/catalogue.txt.sig", *nimrelay::signMessage(text, m_keys.privatePem)));
    };
    const std::string head = "version 1\nexpires 2099-01-01T00:00:00Z\nproduct 1 100 -1 -1 -1 -1 5.0.0.0\n";
    const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
    struct Case {
        const char* name;
        std::function<void()> make;
        NIMRELAY_Status expected;
    };
    const Case cases[] = {
        {"one path with two digests",
         [&] {
             signedCatalogue(head + "component 3 4 1 -1 -1 -1 1.0\nfile 3 " + a + " packages/p.zip\n" +
                             "component 3 4 2 -1 -1 -1 1.0\nfile 3 " + b + " packages/p.zip\n");
         },
         NIMRELAY_E_CATALOGUE},
        {"one path with two sizes",
         [&] {
             signedCatalogue(head + "component 3 4 1 -1 -1 -1 1.0\nfile 3 " + a + " packages/p.zip\n" +
                             "component 3 4 2 -1 -1 -1 1.0\nfile 4 " + a + " packages/p.zip\n");
         },
         NIMRELAY_E_CATALOGUE},
        {"source that is a file", [&] { ASSERT_TRUE(WriteFile(source, "not a folder")); }, NIMRELAY_E_CATALOGUE_READ},
        {"oversized signature",
         [&] {
             publish(source, 1, "one");
             ASSERT_TRUE(WriteFile(source + "/catalogue.txt.sig", std::string(5000, 'A')));
         },
         NIMRELAY_E_FILE_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RemoveTree(source));
        c.make();
        EXPECT_EQ(download(source), c.expected);
        EXPECT_FALSE(Exists(m_repository + "/server.ini"));
    }
    EXPECT_NE(statusText(NIMRELAY_E_FILE_TOO_LARGE).find("signature larger than 4096 bytes"), std::string::npos);
}

TEST_F(TrustRelay, APackageNamedLikeATemporaryFileIsKept)
{
    const std::string source = m_root + "/source";
    SourceSpec spec;
    spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                     "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/update.part\n";
    spec.files = {{"packages/update.part", "a package, not debris"}};
    spec.privateKey = &m_keys.privatePem;
    writeSource(source, spec);
    ASSERT_EQ(download(source), NIMRELAY_OK);
    const std::string debris = m_repository + "/packages/.update.part.0123456789abcdef.part";
    ASSERT_TRUE(WriteFile(debris, "left by a killed download"));
    ASSERT_TRUE(WriteFile(m_repository + "/packages/notes.part", "someone else's"));
    // The next operation under the lock clears the debris and nothing else.
    ASSERT_EQ(download(source), NIMRELAY_OK);
    EXPECT_EQ(ReadFile(m_repository + "/packages/update.part"), "a package, not debris");
    EXPECT_EQ(ReadFile(m_repository + "/packages/notes.part"), "someone else's");
    EXPECT_FALSE(Exists(debris));
    EXPECT_NE(ReadFile(m_repository + "/server.ini").find("packages/update.part"), std::string::npos);
}

TEST_F(TrustRelay, SourcesOfferingDifferentFilesOfOneNameAreRefused)
{
    const std::string first = m_root + "/first", second = m_root + "/second";
    SourceSpec spec;
    spec.privateKey = &m_keys.privatePem;
    spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0 packages/shared.zip\n";
    spec.files = {{"packages/shared.zip", "from the first"}};
    writeSource(first, spec);
    spec.catalogue = "product 1 200 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 2 -1 -1 -1 1.0 packages/shared.zip\n";
    spec.files = {{"packages/shared.zip", "from the second"}};
    writeSource(second, spec);

    NIMRELAY_Context* context = nullptr;
    std::wstring path = wide(m_repository), one = wide(first), two = wide(second);
    ASSERT_GT(NIMRELAY_CreateContext(&context, path.c_str()), 0);
    NIMRELAY_Source sources[2] = {{&one[0], 0, 0, nullptr}, {&two[0], 0, 0, nullptr}};
    NIMRELAY_Product products[2] = {};
    products[0].entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
    products[1].entity = NIMRELAY_EntityItem{1, 200, -1, -1, -1, -1, {0, 0, 0, 0}};
    NIMRELAY_Information* information = nullptr;
    EXPECT_EQ(NIMRELAY_Duplicate(context, products, 2, sources, 2, &information), NIMRELAY_E_NAME_COLLISION);
    EXPECT_NE(statusText(NIMRELAY_E_NAME_COLLISION).find("shared.zip"), std::string::npos);
    EXPECT_FALSE(Exists(m_repository + "/packages/shared.zip"));
    NIMRELAY_DestroyContext(context);
}
