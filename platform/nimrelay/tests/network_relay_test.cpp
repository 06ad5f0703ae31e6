// The relay's public calls against signed sources served over HTTP and HTTPS.
#include "nimrelay/nimrelay.h"

#include "digest.h"
#include "network_fixture.h"
#include "source_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace nimrelay_test;

namespace {

// The drop test cuts the connection at byte 150000, which falls inside this package.
constexpr size_t kPatternSize = 400000;

// Filled by _on_progress. thread is the test's own thread, finished collects every reported count,
// and otherThread stays true once any event arrives on another thread.
struct Progress {
    std::thread::id thread;
    std::vector<uint64_t> finished;
    bool otherThread = false;
};

int _on_progress(int, const NIMRELAY_EventMessage* message, void* user)
{
    auto* progress = static_cast<Progress*>(user);
    progress->otherThread = progress->otherThread || std::this_thread::get_id() != progress->thread;
    progress->finished.push_back(message->finished);
    return 1;
}

// A signed source served by a plain and a TLS file server; the test CA and
// the publisher's key are trusted through the variables the relay reads.
class NetworkRelay : public SignedNetworkFixture {
protected:
    // One spec is written twice: /signed with s_keys' signature, and /unsigned without one. A
    // stall timeout of 2 s makes /stall-0 fail within seconds instead of after the 60 s default.
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(startSignedServers(""));
        SourceSpec spec;
        spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                         "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip\n"
                         "component 2 0x48000202 -1 -1 -1 -1 9.7500.1005.0 packages/engine.zip\n";
        spec.files = {{"packages/pattern_0001.zip", patternBytes(kPatternSize)}, {"packages/engine.zip", "engine"}};
        spec.privateKey = &s_keys.privatePem;
        writeSource(s_root + "/signed", spec);
        spec.privateKey = nullptr;
        writeSource(s_root + "/unsigned", spec);
        ::setenv("NIMRELAY_STALL_TIMEOUT", "2", 1);
    }

    static void TearDownTestSuite() { stopServers(); }

    void SetUp() override
    {
        // The base SetUp makes m_folder and m_repository, which useRepository needs first.
        ASSERT_NO_FATAL_FAILURE(SignedNetworkFixture::SetUp());
        useRepository(m_repository);
        // Product 1 100 matches the product line of the catalogue.
        m_product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
    }

    // Destroys the current context before creating one for the new path; on the first call
    // m_context is still nullptr. Changing m_repository also redirects stored().
    void useRepository(const std::string& repository)
    {
        NIMRELAY_DestroyContext(m_context);
        m_repository = repository;
        std::wstring path = wide(m_repository);
        ASSERT_GT(NIMRELAY_CreateContext(&m_context, path.c_str()), 0);
    }

    void TearDown() override
    {
        NIMRELAY_DestroyContext(m_context);
        SignedNetworkFixture::TearDown();
    }

    // Runs a download from the URLs, in order, each through proxy when given.
    NIMRELAY_Status duplicate(const std::vector<std::string>& urls, NIMRELAY_Proxy* proxy = nullptr)
    {
        // wideUrls is filled completely before pointers into its strings are taken. Growing the
        // vector later could move those strings and leave the pointers dangling.
        std::vector<std::wstring> wideUrls;
        for (const std::string& url : urls)
            wideUrls.push_back(wide(url));
        std::vector<NIMRELAY_Source> sources(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) {
            sources[i].url = &wideUrls[i][0];
            sources[i].proxy = proxy;
        }
        // The returned information is destroyed at once; only the status leaves this helper.
        NIMRELAY_Information* information = nullptr;
        NIMRELAY_Status status = NIMRELAY_Duplicate(m_context, &m_product, 1, sources.data(),
                                                    static_cast<long>(sources.size()), &information);
        NIMRELAY_DestroyData(information);
        return status;
    }

    std::string stored(const std::string& name) { return ReadFile(m_repository + "/packages/" + name); }

    NIMRELAY_Context* m_context = nullptr;
    NIMRELAY_Product m_product = {};
};

}  // namespace

TEST_F(NetworkRelay, DownloadsAndExtractsOverHttpAndHttps)
{
    for (FileServer* server : {s_http, s_https}) {
        // A repository named by port gives each server a fresh download. The HTTPS round therefore
        // cannot reuse the HTTP round's catalogue or package.
        useRepository(m_folder + "/repo_" + std::to_string(server->port()));
        Progress progress{std::this_thread::get_id(), {}, false};
        NIMRELAY_SubscribeEvent(m_context, NIMRELAY_EVENT_PROGRESS, _on_progress, &progress);
        std::string url = server->url("/signed");
        NIMRELAY_Status status = duplicate({url});
        ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
        EXPECT_EQ(statusText(status), "The operation completed successfully: from " + url);
        EXPECT_EQ(stored("pattern_0001.zip"), patternBytes(kPatternSize));
        EXPECT_GE(progress.finished.size(), 2u);
        // The final count is the pattern plus the six bytes of engine.zip ("engine"): 400000 + 6 =
        // 400006.
        EXPECT_EQ(progress.finished.back(), kPatternSize + 6);
        // Every progress event must arrive on the calling thread.
        EXPECT_FALSE(progress.otherThread);

        NIMRELAY_EntityItem pattern{3, 4, 1, -1, -1, -1, {0, 0, 0, 0}};
        std::wstring destination = wide(m_folder + "/out");
        // Exporting reads the stored component back out, and its digest must equal the pattern's.
        ASSERT_EQ(NIMRELAY_ExportComponent(m_context, &pattern, destination.c_str()), NIMRELAY_OK);
        EXPECT_EQ(nimrelay::digestOf(ReadFile(m_folder + "/out/pattern_0001.zip")),
                  nimrelay::digestOf(patternBytes(kPatternSize)));
    }
}

TEST_F(NetworkRelay, DroppedConnectionResumesToTheRightDigest)
{
    NIMRELAY_Status status = duplicate({s_http->url("/drop-150000/signed")});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    EXPECT_EQ(nimrelay::digestOf(stored("pattern_0001.zip")), nimrelay::digestOf(patternBytes(kPatternSize)));
    // One 206 answer to a range starting at 150000 shows the relay resumed where the cut fell
    // instead of starting over.
    EXPECT_EQ(countLines(s_http->log(), "GET /drop-150000/signed/packages/pattern_0001.zip 206 bytes=150000-"), 1u);
}

TEST_F(NetworkRelay, FailuresNameTheSourceAndLeaveNothing)
{
    struct Case {
        std::string url;
        long httpsLevel;
        NIMRELAY_Status status;
        std::string text;
    };
    // No server listens on deadPort, so this source fails to connect.
    std::string dead = "http://127.0.0.1:" + std::to_string(deadPort()) + "/signed";
    // Only the server that stops at TLS 1.2 runs with level 2, and it must be refused; every other
    // case runs at level 0.
    const Case cases[] = {
        {s_http->url("/unsigned"), 0, NIMRELAY_E_UNSIGNED, "Update source catalogue is not signed"},
        {s_http->url("/status-500/signed"), 0, NIMRELAY_E_HTTP,
         "HTTP 500 from " + s_http->url("/status-500/signed/catalogue.txt")},
        {s_http->url("/nothing"), 0, NIMRELAY_E_HTTP, "HTTP 404 from " + s_http->url("/nothing/catalogue.txt")},
        {dead, 0, NIMRELAY_E_CONNECT, "source 1 (" + dead + "): cannot connect to " + dead + "/catalogue.txt"},
        {s_http->url("/stall-0/signed"), 0, NIMRELAY_E_TIMEOUT, "timed out: "},
        {s_tls12->url("/signed"), 2, NIMRELAY_E_TLS, "TLS refused: "},
    };
    for (const Case& c : cases) {
        // The level is set on every case, so a previous case's value never carries over.
        NIMRELAY_SetOption(m_context, NIMRELAY_OPTION_HTTPS_LEVEL, c.httpsLevel);
        NIMRELAY_Status status = duplicate({c.url});
        EXPECT_EQ(status, c.status) << c.url << ": " << statusText(status);
        EXPECT_NE(statusText(status).find(c.text), std::string::npos) << statusText(status);
        EXPECT_EQ(stored("pattern_0001.zip"), "") << c.url;
    }
    // A package the server does not have: the message names its URL and code.
    std::string missing = m_folder + "/missing";
    // Copies the signed source and deletes engine.zip. The catalogue still lists it but the server
    // answers 404; this folder is served by a server of this test alone.
    ASSERT_EQ(
        std::system(("cp -r " + s_root + "/signed " + missing + " && rm " + missing + "/packages/engine.zip").c_str()),
        0);
    FileServer server;
    ASSERT_TRUE(server.start(m_folder));
    NIMRELAY_Status status = duplicate({server.url("/missing")});
    EXPECT_EQ(status, NIMRELAY_E_HTTP);
    EXPECT_NE(statusText(status).find("HTTP 404 from " + server.url("/missing/packages/engine.zip")), std::string::npos)
        << statusText(status);
    // Even the package the server does have must not be stored once another package of the product
    // fails.
    EXPECT_EQ(stored("pattern_0001.zip"), "");
}

TEST_F(NetworkRelay, DeadFirstMirrorFallsOverToTheSecond)
{
    std::string dead = "http://127.0.0.1:" + std::to_string(deadPort()) + "/signed";
    std::string good = s_https->url("/signed");
    // Source 1 is dead, source 2 unsigned and source 3 good. The text must keep the reason each of
    // the first two was passed over.
    NIMRELAY_Status status = duplicate({dead, s_http->url("/unsigned"), good});
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    std::string text = statusText(status);
    EXPECT_NE(text.find("from " + good), std::string::npos) << text;
    EXPECT_NE(text.find("passed over source 1 (" + dead + "): cannot connect"), std::string::npos) << text;
    EXPECT_NE(text.find("source 2 (" + s_http->url("/unsigned") + "): Update source catalogue is not signed"),
              std::string::npos)
        << text;
    EXPECT_EQ(stored("pattern_0001.zip"), patternBytes(kPatternSize));

    // With no good source, the status is NIMRELAY_E_CONNECT, source 1's failure, while the text
    // still names source 2.
    status = duplicate({dead, s_http->url("/unsigned")});
    EXPECT_EQ(status, NIMRELAY_E_CONNECT) << statusText(status);
    EXPECT_NE(statusText(status).find("source 2"), std::string::npos) << statusText(status);
}

TEST_F(NetworkRelay, UnchangedCatalogueIsNotDownloadedTwice)
{
    std::string url = s_http->url("/signed");
    size_t before = s_http->log().size();
    for (int round = 0; round < 3; ++round) {
        NIMRELAY_Status status = duplicate({url});
        ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    }
    std::vector<std::string> log = s_http->log();
    // Counted from before: the first round fetches the catalogue with a 200 and the next two get
    // 304. The signature and the package are each fetched only once.
    EXPECT_EQ(countLines(log, "GET /signed/catalogue.txt 200 -", before), 1u);
    EXPECT_EQ(countLines(log, "GET /signed/catalogue.txt 304 -", before), 2u);
    EXPECT_EQ(countLines(log, "GET /signed/catalogue.txt.sig 200 -", before), 1u);
    EXPECT_EQ(countLines(log, "GET /signed/packages/pattern_0001.zip 200 -", before), 1u);
    EXPECT_EQ(stored("pattern_0001.zip"), patternBytes(kPatternSize));

    // A remembered copy that was tampered with is refused like a fresh one.
    std::string copy = m_repository + "/catalogues/" + nimrelay::digestOf(url);
    std::string text = ReadFile(copy);
    ASSERT_NE(text.find("5.0.0.0"), std::string::npos);
    WriteFile(copy, text.replace(text.find("5.0.0.0"), 7, "6.0.0.0"));
    EXPECT_EQ(duplicate({url}), NIMRELAY_E_SIGNATURE);
}

// Proxy type 0 is used with the test proxy's port. The right password downloads over HTTPS through
// it; the wrong one gives NIMRELAY_E_PROXY_AUTH naming source 1.
TEST_F(NetworkRelay, ProxyRecordDrivesTheTransfer)
{
    struct Case {
        std::string user, password;
        NIMRELAY_Status status;
    };
    const Case cases[] = {
        {"relayuser", "relay-pass", NIMRELAY_OK},
        {"relayuser", "wrong", NIMRELAY_E_PROXY_AUTH},
    };
    for (const Case& c : cases) {
        std::wstring host = L"127.0.0.1", user = wide(c.user), password = wide(c.password);
        // host, user and password must outlive the call because proxy points into their buffers.
        NIMRELAY_Proxy proxy{0, &host[0], static_cast<uint16_t>(s_proxy->port()), &user[0], &password[0]};
        NIMRELAY_Status status = duplicate({s_https->url("/signed")}, &proxy);
        EXPECT_EQ(status, c.status) << c.password << ": " << statusText(status);
        if (c.status == NIMRELAY_E_PROXY_AUTH) {
            EXPECT_NE(statusText(status).find("The proxy refused the credentials: source 1"), std::string::npos)
                << statusText(status);
        }
    }
}
