// Tampered and hostile sources and repositories: each is refused with its own
// status and leaves the repository exactly as it was.
#include "nimrelay/nimrelay.h"

#include "source_builder.h"
#include "testsupport/tree_snapshot.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimrelay_test;

namespace {

// One product line and two component lines, each component naming a package path. goodSpec
// publishes this text with digests and a signature. The "plain catalogue" case writes it raw, so
// that it carries no digests at all.
const char* const kCatalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                               "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0002.zip\n"
                               "component 2 7 -1 -1 -1 -1 2.0.0.0 packages/engine_0002.zip\n";

// Each test gets a fresh temporary root with repository, source and outside folders, and trust
// limited to this fixture's key. The repository has already taken a version 2 source, so every
// refusal is checked against a populated repository rather than an empty one.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = MakeTempFolder("nimrelay_test_");
        m_repository = m_root + "/repo";
        m_source = m_root + "/source";
        m_outside = m_root + "/outside";
        // The outside folder stands for data beyond the source and repository, which planted links
        // aim at; its "secret" file gives such a link something to reach.
        ASSERT_EQ(mkdir(m_outside.c_str(), 0755), 0);
        WriteFile(m_outside + "/secret", "secret");
        m_keys = makeKeys();
        // Only the fixture's public key is trusted, so a source signed with any other key must
        // fail the signature check.
        trustOnly(m_root + "/trust", &m_keys.publicPem);
        // The library must report a positive start before any request is made.
        ASSERT_GT(NIMRELAY_Startup(0), 0);

        // The repository first takes version 2 of the source, with other contents.
        SourceSpec first = goodSpec();
        // Version 2 is below goodSpec's version 3, so the good source counts as newer. A source
        // replayed at version 1 is then older than what the repository holds. The contents differ
        // too (4000 'o' bytes against 5000 'p'), so a wrongly accepted source would show up in the
        // packages snapshot.
        first.version = 2;
        first.files = {{"packages/pattern_0002.zip", std::string(4000, 'o')}, {"packages/engine_0002.zip", "old"}};
        writeSource(m_source, first);
        // If this first download fails, every later comparison would be made against an empty
        // repository, so it is asserted.
        ASSERT_EQ(duplicate(m_source), NIMRELAY_OK);
    }

    void TearDown() override { EXPECT_TRUE(RemoveTree(m_root)) << m_root; }

    // A source that passes every check: version 3, signed with the trusted key, with the pattern
    // package 5000 bytes long. Each case changes exactly one thing about it.
    SourceSpec goodSpec()
    {
        SourceSpec spec;
        spec.catalogue = kCatalogue;
        spec.files = {{"packages/pattern_0002.zip", std::string(5000, 'p')}, {"packages/engine_0002.zip", "engine"}};
        spec.version = 3;
        spec.privateKey = &m_keys.privatePem;
        return spec;
    }

    // Every case goes through this same request against the fixture's repository, so only the
    // source differs between cases.
    NIMRELAY_Status duplicate(const std::string& source) { return runRequest(m_repository, source, true); }

    std::string m_root, m_repository, m_source, m_outside;
    TestKeys m_keys;
};

// Either function may be empty; the loop skips whichever is not set.
struct HostileCase {
    const char* name;
    NIMRELAY_Status expected;
    std::function<void(SourceSpec&)> prepare;  // before publishing
    std::function<void()> tamper;              // after publishing
};

}  // namespace

// Each case builds a correctly signed version 3 source from goodSpec, optionally edits the spec
// before writing (prepare) or the written files afterwards (tamper), and then asks for a download.
// The case passes only if the download returns its own status and leaves server.ini and the
// packages folder byte for byte as SetUp left them.
TEST_F(Hostile, TamperedSourcesAreRefusedAndChangeNothing)
{
    // The leading slash lets this be appended directly to the source folder path.
    const std::string pattern = "/packages/pattern_0002.zip";
    // A fresh key pair that is never written to the trust folder.
    TestKeys stranger = makeKeys();
    const HostileCase cases[] = {
        {"truncated package", NIMRELAY_E_SIZE_MISMATCH, nullptr,
         [&]() { ASSERT_EQ(truncate((m_source + pattern).c_str(), 10), 0); }},
        {"one flipped byte", NIMRELAY_E_DIGEST_MISMATCH, nullptr,
         [&]() { WriteFile(m_source + pattern, std::string(4999, 'p') + "q"); }},
        {"wrong size", NIMRELAY_E_SIZE_MISMATCH, nullptr,
         [&]() { WriteFile(m_source + pattern, std::string(5001, 'p')); }},
        {"untrusted key", NIMRELAY_E_SIGNATURE, [&](SourceSpec& s) { s.privateKey = &stranger.privatePem; }, nullptr},
        {"no signature", NIMRELAY_E_UNSIGNED, nullptr,
         [&]() { ASSERT_EQ(unlink((m_source + "/catalogue.txt.sig").c_str()), 0); }},
        {"catalogue changed after signing", NIMRELAY_E_SIGNATURE, nullptr,
         [&]() {
             // Appending after signing keeps the catalogue well formed but breaks its signature,
             // so the expected status is a signature error, not a parse error.
             std::string text = ReadFile(m_source + "/catalogue.txt");
             WriteFile(m_source + "/catalogue.txt", text + "# appended\n");
         }},
        {"expired", NIMRELAY_E_EXPIRED, [&](SourceSpec& s) { s.expires = static_cast<int64_t>(time(nullptr)) - 60; },
         nullptr},
        {"replayed older version", NIMRELAY_E_ROLLBACK, [&](SourceSpec& s) { s.version = 1; }, nullptr},
        {"folder linked outside", NIMRELAY_E_UNSAFE_SOURCE, nullptr,
         [&]() {
             // The package contents are still intact; only the folder itself is now a link leading
             // outside the source.
             ASSERT_EQ(rename((m_source + "/packages").c_str(), (m_outside + "/packages").c_str()), 0);
             ASSERT_EQ(symlink((m_outside + "/packages").c_str(), (m_source + "/packages").c_str()), 0);
         }},
        {"file linked outside", NIMRELAY_E_UNSAFE_SOURCE, nullptr,
         [&]() {
             // As with the folder case, the bytes are unchanged and only the link makes the source
             // unsafe.
             ASSERT_EQ(rename((m_source + pattern).c_str(), (m_outside + "/copy").c_str()), 0);
             ASSERT_EQ(symlink((m_outside + "/copy").c_str(), (m_source + pattern).c_str()), 0);
         }},
        {"two components with the same file name", NIMRELAY_E_NAME_COLLISION,
         [&](SourceSpec& s) {
             // Both components name files with the same base name, pattern_0001.zip, in different
             // folders; the expected status is a name collision.
             s.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                           "component 3 4 1 -1 -1 -1 1.5000.0.0 en/pattern_0001.zip\n"
                           "component 3 4 2 -1 -1 -1 1.5000.0.0 jp/pattern_0001.zip\n";
             s.files = {{"en/pattern_0001.zip", "english"}, {"jp/pattern_0001.zip", "japanese"}};
         },
         nullptr},
        {"FIFO catalogue", NIMRELAY_E_UNSAFE_SOURCE, nullptr,
         [&]() {
             // A FIFO replaces the regular catalogue file, so the source must be refused before
             // anything is read from it.
             std::string catalogue = m_source + "/catalogue.txt";
             ASSERT_EQ(unlink(catalogue.c_str()), 0);
             ASSERT_EQ(mkfifo(catalogue.c_str(), 0644), 0);
         }},
        {"catalogue linked to /dev/zero", NIMRELAY_E_UNSAFE_SOURCE, nullptr,
         [&]() {
             std::string catalogue = m_source + "/catalogue.txt";
             ASSERT_EQ(unlink(catalogue.c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", catalogue.c_str()), 0);
         }},
        {"plain catalogue without digests", NIMRELAY_E_NO_DIGESTS, nullptr,
         [&]() {
             // The signature file is empty and the trust folder is pointed at one that does not
             // exist. The expected error is about the missing digests.
             WriteFile(m_source + "/catalogue.txt", kCatalogue);
             WriteFile(m_source + "/catalogue.txt.sig", "");
             ::setenv("NIMRELAY_TRUST_DIR", (m_root + "/no-trust").c_str(), 1);
         }},
    };
    // Snapshots are taken once, after SetUp's version 2 download. Every refused case must
    // reproduce them exactly.
    const std::string serverIni = ReadFile(m_repository + "/server.ini");
    const auto packages = testsupport::SnapshotTree(m_repository + "/packages");
    // The two packages here are version 2's pattern and engine files.
    ASSERT_EQ(packages.size(), 2u);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases move files into the outside folder or change trust, so the source, the
        // outside folder and trust are all rebuilt before each case.
        EXPECT_TRUE(RemoveTree(m_source)) << m_source;
        EXPECT_TRUE(RemoveTree(m_outside)) << m_outside;
        ASSERT_EQ(mkdir(m_outside.c_str(), 0755), 0);
        trustOnly(m_root + "/trust", &m_keys.publicPem);
        SourceSpec spec = goodSpec();
        if (c.prepare)
            c.prepare(spec);
        writeSource(m_source, spec);
        if (c.tamper)
            c.tamper();
        // The status check comes first; the two lines after it confirm the refusal wrote nothing.
        EXPECT_EQ(duplicate(m_source), c.expected);
        EXPECT_EQ(ReadFile(m_repository + "/server.ini"), serverIni);
        EXPECT_EQ(testsupport::SnapshotTree(m_repository + "/packages"), packages);
    }
    // The same source untouched is taken.
    trustOnly(m_root + "/trust", &m_keys.publicPem);
    EXPECT_TRUE(RemoveTree(m_source)) << m_source;
    writeSource(m_source, goodSpec());
    EXPECT_EQ(duplicate(m_source), NIMRELAY_OK);
}

namespace {

// plant receives the repository path and the outside victim file; act runs one library operation
// and returns its status.
struct RepositoryCase {
    const char* name;
    std::function<void(const std::string& repository, const std::string& victim)> plant;
    std::function<NIMRELAY_Status()> act;
    NIMRELAY_Status expected;
};

}  // namespace

// Each case downloads into a fresh repository, plants a link in it, and then runs a download, a
// clean-up or an export. The files outside must come out unchanged, and no temporary file may be
// left behind, whichever status comes back.
TEST_F(Hostile, LinksAndSpecialFilesInTheRepositoryAreNeverFollowed)
{
    // Names the relay gives its own temporary files.
    const std::string temporaryPackage = ".pattern_0002.zip.0123456789abcdef.part";
    const std::string temporaryIndex = ".server.ini.fedcba9876543210.part";
    const std::string victim = m_outside + "/victim";
    // The export target sits outside the repository.
    const std::string destination = m_root + "/out";
    // The source is written once and reused by every case.
    writeSource(m_source, goodSpec());
    auto download = [&] { return duplicate(m_source); };
    auto removePackages = [&] {
        std::wstring path = wide(m_repository);
        return NIMRELAY_RemovePackages(path.c_str(), nullptr, nullptr);
    };
    // Opens a context on the repository and exports the engine component into the destination. The
    // entity matches the engine line of kCatalogue.
    auto extract = [&] {
        NIMRELAY_Context* context = nullptr;
        std::wstring path = wide(m_repository), out = wide(destination);
        NIMRELAY_CreateContext(&context, path.c_str());
        NIMRELAY_EntityItem engine{2, 7, -1, -1, -1, -1, {2, 0, 0, 0}};
        NIMRELAY_Status status = NIMRELAY_ExportComponent(context, &engine, out.c_str());
        NIMRELAY_DestroyContext(context);
        return status;
    };
    auto link = [](const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    };
    // Stale temporary names only have to be left unfollowed, so the download still succeeds. Links
    // standing in for server.ini, the packages folder or the lock file refuse the whole operation.
    const RepositoryCase cases[] = {
        {"old temporary name linked outside",
         [&](const std::string& r, const std::string& v) { link(v, r + "/packages/" + temporaryPackage); }, download,
         NIMRELAY_OK},
        {"temporary server.ini linked outside",
         [&](const std::string& r, const std::string& v) { link(v, r + "/" + temporaryIndex); }, download, NIMRELAY_OK},
        {"server.ini linked outside, download",
         [&](const std::string& r, const std::string& v) {
             ASSERT_EQ(unlink((r + "/server.ini").c_str()), 0);
             link(v, r + "/server.ini");
         },
         download, NIMRELAY_E_UNSAFE_REPOSITORY},
        {"server.ini linked outside, clean-up",
         [&](const std::string& r, const std::string& v) {
             ASSERT_EQ(unlink((r + "/server.ini").c_str()), 0);
             link(v, r + "/server.ini");
         },
         removePackages, NIMRELAY_E_UNSAFE_REPOSITORY},
        {"packages linked outside, download",
         [&](const std::string& r, const std::string&) {
             EXPECT_TRUE(RemoveTree(r + "/packages")) << r + "/packages";
             link(m_outside, r + "/packages");
         },
         download, NIMRELAY_E_UNSAFE_REPOSITORY},
        {"packages linked outside, clean-up",
         [&](const std::string& r, const std::string&) {
             EXPECT_TRUE(RemoveTree(r + "/packages")) << r + "/packages";
             link(m_outside, r + "/packages");
         },
         removePackages, NIMRELAY_E_UNSAFE_REPOSITORY},
        {"lock file linked outside",
         [&](const std::string& r, const std::string& v) {
             ASSERT_EQ(unlink((r + "/nimrelay.lock").c_str()), 0);
             link(v, r + "/nimrelay.lock");
         },
         download, NIMRELAY_E_UNSAFE_REPOSITORY},
        {"extract over a link",
         [&](const std::string&, const std::string& v) {
             // The final check after the loop reads engine_0002.zip, which shows that the export
             // replaced this link with a real file instead of writing through it into the victim.
             ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
             link(v, destination + "/engine_0002.zip");
         },
         extract, NIMRELAY_OK},
    };
    for (const RepositoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(RemoveTree(m_repository)) << m_repository;
        EXPECT_TRUE(RemoveTree(destination)) << destination;
        EXPECT_TRUE(RemoveTree(m_outside)) << m_outside;
        ASSERT_EQ(mkdir(m_outside.c_str(), 0755), 0);
        WriteFile(victim, "victim");
        // A second outside file a clean-up could delete if it followed a packages link.
        WriteFile(m_outside + "/other_package.zip", "not ours");
        // Each case starts from a freshly downloaded repository, so earlier plants cannot leak
        // into the next case.
        ASSERT_EQ(duplicate(m_source), NIMRELAY_OK);
        c.plant(m_repository, victim);
        // Taken after planting, so only the operation's own effect on the outside folder is
        // compared.
        const auto outside = testsupport::SnapshotTree(m_outside);
        EXPECT_EQ(c.act(), c.expected);
        EXPECT_EQ(testsupport::SnapshotTree(m_outside), outside);
        // Temporary names must be gone after success and after refusal alike, including those that
        // were planted as links.
        EXPECT_FALSE(Exists(m_repository + "/packages/" + temporaryPackage));
        EXPECT_FALSE(Exists(m_repository + "/" + temporaryIndex));
    }
    // The export case runs last, so the destination still holds its output when this line checks
    // it.
    EXPECT_EQ(ReadFile(destination + "/engine_0002.zip"), "engine");
}

// Paths that are empty or missing are refused, and neither an inspection nor a download through a
// context may create folders along the way.
TEST_F(Hostile, OddRepositoryPathsAreRefused)
{
    EXPECT_EQ(NIMRELAY_RemovePackages(L"", nullptr, nullptr), NIMRELAY_E_NOT_REPOSITORY);
    std::wstring missing = wide(m_root + "/missing");
    EXPECT_EQ(NIMRELAY_RemovePackages(missing.c_str(), nullptr, nullptr), NIMRELAY_E_NOT_REPOSITORY);
    // The refusal must not create the missing folder.
    EXPECT_FALSE(Exists(m_root + "/missing"));
    // A listing with a bad source leaves no folder behind.
    NIMRELAY_Context* context = nullptr;
    // The parent folder "new" does not exist; creating the context must still succeed.
    std::wstring repository = wide(m_root + "/new/repo");
    ASSERT_GT(NIMRELAY_CreateContext(&context, repository.c_str()), 0);
    std::wstring url = wide(m_root + "/no-source");
    // The source URL points into url's buffer, so url must outlive both calls below.
    NIMRELAY_Source sources[1] = {{&url[0], 0, 0, nullptr}};
    NIMRELAY_Product product{};
    product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
    NIMRELAY_Information* information = nullptr;
    EXPECT_EQ(NIMRELAY_GetInformation(context, &product, 1, sources, 1, &information), NIMRELAY_E_CATALOGUE);
    EXPECT_EQ(NIMRELAY_Duplicate(context, &product, 1, sources, 1, &information), NIMRELAY_E_CATALOGUE);
    NIMRELAY_DestroyContext(context);
    EXPECT_FALSE(Exists(m_root + "/new"));
}
