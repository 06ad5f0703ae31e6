// Fleet distribution against real servers on 127.0.0.1: updates built from
// patches, a plain web server over a relay's repository as a mirror, and a
// caching proxy in front of the origin.
#include "nimrelay/nimrelay.h"

#include "digest.h"
#include "source_builder.h"
#include "test_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nimrelay_test;

namespace {

// The single package of every release; stored() and bases() look for this name in the repository.
const char* const kPackage = "pattern_0001.zip";
const char* const kPlainCatalogue = "product 1 100 -1 -1 -1 -1 1\ncomponent 3 4 1 -1 -1 -1 1 pkg/pattern_0001.zip\n";

// Release n of the package: 2 MB, of which each release changes 4 kB.
std::string _release(int n)
{
    std::string bytes = patternBytes(2 << 20);
    // Release n overwrites 4,000 bytes at k times 100,000 for each k from 1 to n, using the letter
    // 'a' plus k. So release 3 has 'b' at 100,000, 'c' at 200,000 and 'd' at 300,000, and each
    // release differs from the one before in a single block.
    for (int k = 1; k <= n; ++k)
        bytes.replace(static_cast<size_t>(k) * 100000, 4000, std::string(4000, static_cast<char>('a' + k)));
    return bytes;
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own folder. The private key goes there for the publish tool, and
        // trustOnly leaves the matching public key as the only trusted one.
        m_folder = MakeTempFolder("nimrelay_fleet_");
        m_keys = makeKeys();
        ASSERT_TRUE(WriteFile(m_folder + "/publisher.key", m_keys.privatePem));
        trustOnly(m_folder + "/trust", &m_keys.publicPem);
        ASSERT_GT(NIMRELAY_Startup(0), 0);
        // The origin serves the folder's "origin" subfolder, where publish writes each source.
        ASSERT_TRUE(m_origin.start(m_folder + "/origin"));
        ::setenv("NIMRELAY_CONNECT_TIMEOUT", "5", 1);
        ::setenv("NIMRELAY_STALL_TIMEOUT", "5", 1);
    }

    void TearDown() override { EXPECT_TRUE(RemoveTree(m_folder)) << m_folder; }

    // Publishes release n as the origin's source "name".
    void publish(const std::string& name, int n, int diffCount = 3)
    {
        // The catalogue is written only on the first publish of a source; later releases change
        // only the package bytes before the tool runs again.
        std::string source = m_folder + "/origin/" + name;
        ASSERT_TRUE(WriteFile(source + "/pkg/" + kPackage, _release(n)));
        if (!Exists(source + "/catalogue.txt")) {
            ASSERT_TRUE(WriteFile(source + "/catalogue.txt", kPlainCatalogue));
        }
        std::string command = std::string(NIMRELAY_TEST_PUBLISH) + " --key " + m_folder +
                              "/publisher.key --diffcount " + std::to_string(diffCount) + " " + source + " >/dev/null";
        int status = std::system(command.c_str());
        // A non-zero exit of the publish tool fails the test, with the command shown.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    NIMRELAY_Status download(const std::string& repository, const std::vector<std::string>& urls,
                             const std::map<int, long>& options = {})
    {
        // Repositories are subfolders of the test folder, named by the caller.
        return downloadProduct(m_folder + "/" + repository, urls, options);
    }

    // The digest of the package the repository holds.
    // (server.ini names it; a replaced file may be stored as "~N~<name>").
    std::string stored(const std::string& repository)
    {
        std::string index = ReadFile(m_folder + "/" + repository + "/server.ini");
        size_t end = index.find(kPackage);
        // Searches backwards from the package name for " packages/", so that a stored name such as
        // "packages/~1~pattern_0001.zip" is taken whole. An empty string means the index does not
        // name the package.
        size_t start = index.rfind(" packages/", end);
        if (end == std::string::npos || start == std::string::npos)
            return "";
        std::string file = index.substr(start + 1, end + std::strlen(kPackage) - start - 1);
        return nimrelay::digestOf(ReadFile(m_folder + "/" + repository + "/" + file));
    }

    std::vector<std::string> bases(const std::string& repository)
    {
        std::vector<std::string> names;
        for (int n = 0; n < 8; ++n) {
            // Base files are named by the SHA-256 of the release they hold. Labels come back in
            // release order, r0 first, checking releases 0 through 7.
            std::string name = std::string(kPackage) + "." + nimrelay::digestOf(_release(n)) + ".base";
            if (Exists(m_folder + "/" + repository + "/packages/" + name))
                names.push_back("r" + std::to_string(n));
        }
        return names;
    }

    // Publishes release 1 and updates repository a with patches allowed:
    // the origin serves one patch and not the full file.
    void expectUpdateFromAPatch();

    std::string m_folder;
    TestKeys m_keys;
    FileServer m_origin;
};

// Downloads that pass these options may build changed files from patches.
const std::map<int, long> kPatches = {{NIMRELAY_OPTION_BUILD_PATCH, 1}};

void Fleet::expectUpdateFromAPatch()
{
    const std::string full = std::string("/src/pkg/") + kPackage;
    publish("src", 1);
    // Counts below start at this log length, so only requests of this download are counted.
    size_t mark = m_origin.log().size();
    NIMRELAY_Status status = download("a", {m_origin.url("/src")}, kPatches);
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("a"), nimrelay::digestOf(_release(1)));
    // Exactly one patch request and no request for the full package prove the file was built from
    // the patch.
    EXPECT_EQ(countContaining(m_origin.log(), "GET /src/patches/", mark), 1u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET " + full, mark), 0u);
}

}  // namespace

TEST_F(Fleet, AChangedFileIsBuiltFromAPatchAndABadPatchFallsBackToTheFullFile)
{
    const std::string full = std::string("/src/pkg/") + kPackage;
    publish("src", 0);
    ASSERT_EQ(download("a", {m_origin.url("/src")}, kPatches), NIMRELAY_OK);
    ASSERT_EQ(download("off", {m_origin.url("/src")}), NIMRELAY_OK);
    // Both repositories begin with a full fetch, so the origin has served the package twice.
    EXPECT_EQ(countContaining(m_origin.log(), "GET " + full + " 200"), 2u);

    ASSERT_NO_FATAL_FAILURE(expectUpdateFromAPatch());

    // Without buildpatch the same update is a full download.
    size_t mark = m_origin.log().size();
    ASSERT_EQ(download("off", {m_origin.url("/src")}), NIMRELAY_OK);
    EXPECT_EQ(stored("off"), nimrelay::digestOf(_release(1)));
    EXPECT_EQ(countContaining(m_origin.log(), "GET /src/patches/", mark), 0u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET " + full + " 200", mark), 1u);

    // A patch damaged on the server: refused by its digest, the full file follows.
    publish("src", 2);
    std::string patchFolder = m_folder + "/origin/src/patches/";
    std::string catalogue = ReadFile(m_folder + "/origin/src/catalogue.txt");
    // The patch from release 1 to release 2 is named by the first 16 hex characters of each
    // release's digest.
    std::string newest = std::string(kPackage) + "." + nimrelay::digestOf(_release(1)).substr(0, 16) + "-" +
                         nimrelay::digestOf(_release(2)).substr(0, 16) + ".zst";
    std::string patch = ReadFile(patchFolder + newest);
    ASSERT_FALSE(patch.empty()) << catalogue;
    // Flipping one bit in the middle still lets the download succeed: the patch is requested once,
    // then the full file is fetched once.
    patch[patch.size() / 2] ^= 0x20;
    ASSERT_TRUE(WriteFile(patchFolder + newest, patch));
    mark = m_origin.log().size();
    NIMRELAY_Status status = download("a", {m_origin.url("/src")}, kPatches);
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("a"), nimrelay::digestOf(_release(2)));
    EXPECT_EQ(countContaining(m_origin.log(), "GET /src/patches/" + newest, mark), 1u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET " + full + " 200", mark), 1u);

    // A base changed in the repository: the patch's result fails its digest.
    publish("src", 3);
    std::string base = m_folder + "/a/mirror/pkg/" + kPackage;
    std::string bytes = ReadFile(base);
    // The base changed here is the mirror's copy. The patch is still fetched, but its result fails
    // the digest, and the full file follows.
    bytes[10] ^= 0x01;
    ASSERT_TRUE(WriteFile(base, bytes));
    mark = m_origin.log().size();
    status = download("a", {m_origin.url("/src")}, kPatches);
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("a"), nimrelay::digestOf(_release(3)));
    EXPECT_EQ(countContaining(m_origin.log(), "GET /src/patches/", mark), 1u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET " + full + " 200", mark), 1u);
}

TEST_F(Fleet, MaxmergeBoundsTheChainOfPatches)
{
    const std::string full = std::string("/src/pkg/") + kPackage;
    publish("src", 0);
    for (const char* repository : {"one", "two", "three"})
        ASSERT_EQ(download(repository, {m_origin.url("/src")}), NIMRELAY_OK);
    publish("src", 1);
    // A repository at release 0 now needs the patches 0 to 1 and 1 to 2 in a row.
    publish("src", 2);  // a relay at release 0 needs two patches in a row
    struct Case {
        const char* repository;
        long maxMerge;
        size_t patches, fullFetches;
    } cases[] = {{"one", 1, 0, 1}, {"two", 2, 2, 0}, {"three", 0, 0, 1}};
    for (const Case& c : cases) {
        size_t mark = m_origin.log().size();
        std::map<int, long> options = kPatches;
        options[NIMRELAY_OPTION_MAX_MERGE] = c.maxMerge;
        NIMRELAY_Status status = download(c.repository, {m_origin.url("/src")}, options);
        ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
        EXPECT_EQ(stored(c.repository), nimrelay::digestOf(_release(2))) << c.repository;
        EXPECT_EQ(countContaining(m_origin.log(), "GET /src/patches/", mark), c.patches) << c.repository;
        EXPECT_EQ(countContaining(m_origin.log(), "GET " + full + " 200", mark), c.fullFetches) << c.repository;
    }
}

TEST_F(Fleet, KeepcountKeepsThatManyEarlierVersionsAsBases)
{
    struct Case {
        const char* repository;
        long keepCount;
        // After release 1 only r0 exists as an earlier version, so a keep count of 2 holds just
        // r0. From release 2 on it holds the two releases before the current one.
        std::vector<std::vector<std::string>> basesAfter;  // after releases 1, 2 and 3
    } cases[] = {
        {"none", 0, {{}, {}, {}}},
        {"one", 1, {{"r0"}, {"r1"}, {"r2"}}},
        {"two", 2, {{"r0"}, {"r0", "r1"}, {"r1", "r2"}}},
    };
    publish("src", 0);
    for (const Case& c : cases)
        ASSERT_EQ(download(c.repository, {m_origin.url("/src")}), NIMRELAY_OK);
    for (int n = 1; n <= 3; ++n) {
        publish("src", n);
        for (const Case& c : cases) {
            std::map<int, long> options = kPatches;
            options[NIMRELAY_OPTION_KEEP_COUNT] = c.keepCount;
            ASSERT_EQ(download(c.repository, {m_origin.url("/src")}, options), NIMRELAY_OK);
            EXPECT_EQ(stored(c.repository), nimrelay::digestOf(_release(n)));
            EXPECT_EQ(bases(c.repository), c.basesAfter[static_cast<size_t>(n - 1)]) << c.repository << " " << n;
        }
    }
}

TEST_F(Fleet, ThroughACachingProxyPollsAreConditionalAndPackagesComeFromTheCache)
{
    publish("src", 0);
    Nginx cache;
    // The caching proxy sits in front of the origin's port; both downloads go through it.
    ASSERT_TRUE(cache.cache(m_origin.port()));
    NIMRELAY_Status status = download("first", {cache.url("/src")});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    // The catalogue stays fresh in the cache for a second; later polls make
    // the cache ask the origin whether it changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    size_t mark = m_origin.log().size();
    status = download("second", {cache.url("/src")});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("second"), nimrelay::digestOf(_release(0)));
    std::vector<std::string> origin = m_origin.log();
    // The origin sees one conditional catalogue request answered 304, and no full catalogue
    // response.
    EXPECT_EQ(countContaining(origin, "GET /src/catalogue.txt 304", mark), 1u);
    EXPECT_EQ(countContaining(origin, "GET /src/catalogue.txt 200", mark), 0u);
    EXPECT_EQ(countContaining(origin, "GET /src/pkg/", mark), 0u);
    // Over the whole test the origin served the package once; the second repository got it from
    // the cache, which its log records as a HIT.
    EXPECT_EQ(countContaining(origin, "GET /src/pkg/", 0), 1u);
    EXPECT_EQ(countContaining(cache.log(), std::string("GET /src/pkg/") + kPackage + " 200 HIT"), 1u);

    // A cached package changed on the cache's disk is refused by its digest.
    bool tampered = false;
    for (const std::string& file : cache.cacheFiles()) {
        std::string bytes = ReadFile(file);
        // Only files of at least 2 MiB can hold the cached package, so smaller cache files are
        // left alone.
        if (bytes.size() < (2u << 20))
            continue;
        bytes[bytes.size() - 1000] ^= 0x01;
        ASSERT_TRUE(WriteFile(file, bytes));
        tampered = true;
    }
    ASSERT_TRUE(tampered);
    status = download("third", {cache.url("/src")});
    // The changed byte must surface as a digest mismatch, and nothing may be stored in the third
    // repository.
    EXPECT_EQ(status, NIMRELAY_E_DIGEST_MISMATCH) << statusText(status);
    EXPECT_EQ(stored("third"), "");
}

TEST_F(Fleet, APlainWebServerOverARepositoryIsAMirrorCheckedAgainstThePublishersKey)
{
    publish("src", 0);
    ASSERT_EQ(download("a", {m_origin.url("/src")}), NIMRELAY_OK);
    Nginx site;
    ASSERT_TRUE(site.serve(m_folder + "/a"));
    // The web server serves repository a's folder as it is, so its "mirror" entry is what b
    // downloads from.
    const std::string mirror = site.url("/mirror");

    NIMRELAY_Status status = download("b", {mirror});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("b"), nimrelay::digestOf(_release(0)));
    EXPECT_EQ(countContaining(site.log(), std::string("GET /mirror/pkg/") + kPackage + " 200"), 1u);
    // The signature file is fetched from the mirror, so the catalogue is checked against the
    // publisher's key whichever server sent it.
    EXPECT_EQ(countContaining(site.log(), "GET /mirror/catalogue.txt.sig 200"), 1u);

    // Another publisher's key alone: A's mirror is refused.
    TestKeys stranger = makeKeys();
    trustOnly(m_folder + "/trust", &stranger.publicPem);
    // Trusting only a different key makes the mirror's catalogue fail, which shows as a
    // non-positive status. Trust is then restored for the rest of the test.
    EXPECT_LE(download("stranger", {mirror}), 0);
    trustOnly(m_folder + "/trust", &m_keys.publicPem);

    // A byte changed in A's repository: refused, unless a next source has it.
    std::string file = m_folder + "/a/packages/" + kPackage;
    std::string bytes = ReadFile(file);
    bytes[bytes.size() / 2] ^= 0x01;
    ASSERT_TRUE(WriteFile(file, bytes));
    status = download("c", {mirror});
    EXPECT_EQ(status, NIMRELAY_E_DIGEST_MISMATCH) << statusText(status);
    EXPECT_EQ(stored("c"), "");
    // With the origin listed after the mirror, the damaged package is replaced by the origin's
    // copy.
    status = download("c", {mirror, m_origin.url("/src")});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(stored("c"), nimrelay::digestOf(_release(0)));
}

TEST_F(Fleet, AMirrorOfAPartialRepositoryServesWhatItHasAndSendsTheRestToTheNextSource)
{
    // Two components; repository A downloads only the first.
    std::string source = m_folder + "/origin/two";
    ASSERT_TRUE(WriteFile(source + "/pkg/pattern_0001.zip", _release(0)));
    ASSERT_TRUE(WriteFile(source + "/pkg/engine.zip", "engine bytes"));
    ASSERT_TRUE(WriteFile(source + "/catalogue.txt", "product 1 100 -1 -1 -1 -1 1\n"
                                                     "component 3 4 1 -1 -1 -1 1 pkg/pattern_0001.zip\n"
                                                     "component 2 0x48000202 -1 -1 -1 -1 9 pkg/engine.zip\n"));
    std::string command =
        std::string(NIMRELAY_TEST_PUBLISH) + " --key " + m_folder + "/publisher.key " + source + " >/dev/null";
    // This publish runs without --diffcount, and only its exit status is checked.
    ASSERT_EQ(std::system(command.c_str()), 0);
    {
        NIMRELAY_Context* context = nullptr;
        std::wstring path = wide(m_folder + "/a");
        ASSERT_GT(NIMRELAY_CreateContext(&context, path.c_str()), 0);
        std::wstring url = wide(m_origin.url("/two"));
        NIMRELAY_Source sources[1] = {{&url[0], 0, 0, nullptr}};
        // -1 fields and a zero version ask for the pattern component at any version; the engine
        // component is never requested.
        NIMRELAY_EntityItem pattern{3, 4, 1, -1, -1, -1, {0, 0, 0, 0}};
        NIMRELAY_Product product{};
        product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
        product.components = &pattern;
        product.componentCount = 1;
        NIMRELAY_Information* information = nullptr;
        ASSERT_EQ(NIMRELAY_Duplicate(context, &product, 1, sources, 1, &information), NIMRELAY_OK);
        NIMRELAY_DestroyData(information);
        NIMRELAY_DestroyContext(context);
    }
    EXPECT_TRUE(Exists(m_folder + "/a/mirror/pkg/pattern_0001.zip"));
    EXPECT_FALSE(Exists(m_folder + "/a/mirror/pkg/engine.zip"));

    Nginx site;
    ASSERT_TRUE(site.serve(m_folder + "/a"));
    size_t mark = m_origin.log().size();
    NIMRELAY_Status status = download("b", {site.url("/mirror"), m_origin.url("/two")});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(ReadFile(m_folder + "/b/packages/engine.zip"), "engine bytes");
    EXPECT_EQ(nimrelay::digestOf(ReadFile(m_folder + "/b/packages/pattern_0001.zip")), nimrelay::digestOf(_release(0)));
    // The mirror answers 404 for the engine, which then comes from the origin, while the pattern
    // package is not fetched from the origin at all.
    EXPECT_EQ(countContaining(site.log(), "GET /mirror/pkg/engine.zip 404"), 1u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET /two/pkg/engine.zip 200", mark), 1u);
    EXPECT_EQ(countContaining(m_origin.log(), "GET /two/pkg/pattern_0001.zip", mark), 0u);
}

TEST_F(Fleet, TheMirrorFollowsEachDownloadInOneFolder)
{
    publish("src", 0);
    ASSERT_EQ(download("a", {m_origin.url("/src")}), NIMRELAY_OK);
    std::string first = ReadFile(m_folder + "/a/mirror/catalogue.txt");
    EXPECT_EQ(first, ReadFile(m_folder + "/origin/src/catalogue.txt"));
    EXPECT_EQ(ReadFile(m_folder + "/a/mirror/catalogue.txt.sig"), ReadFile(m_folder + "/origin/src/catalogue.txt.sig"));
    // The buffers start zeroed and readlink is given one byte less than their size, because
    // readlink does not add a terminator.
    char before[256] = {}, after[256] = {};
    ASSERT_GT(::readlink((m_folder + "/a/mirror").c_str(), before, sizeof before - 1), 0);
    // Nothing new: the same mirror folder stays.
    ASSERT_EQ(download("a", {m_origin.url("/src")}), NIMRELAY_OK);
    ASSERT_GT(::readlink((m_folder + "/a/mirror").c_str(), after, sizeof after - 1), 0);
    EXPECT_STREQ(before, after);

    publish("src", 1);
    ASSERT_EQ(download("a", {m_origin.url("/src")}, kPatches), NIMRELAY_OK);
    EXPECT_EQ(ReadFile(m_folder + "/a/mirror/catalogue.txt"), ReadFile(m_folder + "/origin/src/catalogue.txt"));
    EXPECT_EQ(nimrelay::digestOf(ReadFile(m_folder + "/a/mirror/pkg/" + kPackage)), nimrelay::digestOf(_release(1)));
    std::vector<std::string> folders;
    for (const std::string& name : testsupport::ListDir(m_folder + "/a"))
        if (name.compare(0, 8, ".mirror.") == 0)
            folders.push_back(name);
    // After the update only one ".mirror." folder remains in the repository.
    EXPECT_EQ(folders.size(), 1u);
}

TEST_F(Fleet, AfterTheRepositoryIsClearedTheMirrorStillServesAsTheBaseOfPatches)
{
    publish("src", 0);
    ASSERT_EQ(download("a", {m_origin.url("/src")}), NIMRELAY_OK);
    // What removezu does after a download by default: packages gone, record emptied.
    std::wstring path = wide(m_folder + "/a");
    // Removing the packages leaves the mirror in place; the patch update that follows must still
    // find its base there.
    ASSERT_EQ(NIMRELAY_RemovePackages(path.c_str(), nullptr, nullptr), NIMRELAY_OK);
    EXPECT_FALSE(Exists(m_folder + "/a/packages/" + kPackage));
    ASSERT_NO_FATAL_FAILURE(expectUpdateFromAPatch());
}
