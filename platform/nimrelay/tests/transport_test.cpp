/*
 * Tests fetchHttp against real local servers: plain HTTP, HTTPS, a server limited to TLS 1.2,
 * servers with a stranger's or a misnamed certificate, tinyproxy and a SOCKS5 proxy. The Network
 * fixture starts the extra servers once per suite. Each test calls fetch, which writes into a
 * fresh temporary file, records progress, timing and a running digest, then reads the file back.
 * Many checks look at the tail of the shared server log, whose lines give the status and the Range
 * header of each request.
 */
#include "digest.h"
#include "network_fixture.h"
#include "network_rules.h"
#include "transport_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace nimrelay;
using namespace nimrelay_test;

namespace {

// Larger than the cut points at 100000 and 200000 bytes that the test paths use.
constexpr size_t kBigSize = 300000;

// Holds one fetch's outcome. progressSum and progressCalls let tests check both the total reported
// and how often reports came.
struct Fetched {
    HttpResult result;
    std::string bytes;
    uint64_t progressSum = 0;
    int progressCalls = 0;
    double seconds = 0;
    std::optional<FileDigest> digest;  // from the writes alone: the file is write-only
};

// Beside the shared servers: HTTPS with certificates the client must refuse,
// and a SOCKS5 proxy.
class Network : public NetworkFixture {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(startServers("/files"));
        s_files = s_root + "/files";
        ASSERT_EQ(std::system(("mkdir -p " + s_files + "/packages").c_str()), 0);
        WriteFile(s_files + "/packages/big.zip", patternBytes(kBigSize));
        WriteFile(s_files + "/packages/empty.zip", "");
        WriteFile(s_files + "/catalogue.txt", "product 1 100 -1 -1 -1 -1 5.0.0.0\n");
        // Held on the heap so TearDownTestSuite decides when they go; each stops its process when
        // deleted.
        s_stranger = new FileServer;
        s_misnamed = new FileServer;
        s_socks = new Socks5Proxy;
        // The stranger and misnamed servers serve the same folder over TLS with certificates from
        // makeTlsFiles, so only their certificates differ from the good server.
        ASSERT_TRUE(s_stranger->start(s_files, s_tls.strangerCertificate, s_tls.strangerKey));
        ASSERT_TRUE(s_misnamed->start(s_files, s_tls.misnamedCertificate, s_tls.misnamedKey));
        // These are the same credentials the proxy cases use for tinyproxy, so one table covers
        // both proxy types.
        ASSERT_TRUE(s_socks->start("relayuser", "relay-pass"));
    }

    static void TearDownTestSuite()
    {
        delete s_stranger;
        delete s_misnamed;
        delete s_socks;
        stopServers();
    }

    void SetUp() override
    {
        // Trusting the test CA lets the shared HTTPS servers verify. The short connect and stall
        // limits keep each failure case well under the 10-second bound checked below.
        m_settings.extraCaFile = s_tls.caCertificate;
        m_settings.timeouts.connectSeconds = 5;
        m_settings.timeouts.stallSeconds = 2;
    }

    // start is first written into the file as bytes left by an earlier attempt, and resumeOffset
    // tells fetchHttp how many there are. limit defaults to the big file's size.
    Fetched fetch(const std::string& url, const std::string& start = "", uint64_t limit = kBigSize,
                  const Validators* conditional = nullptr)
    {
        Fetched fetched;
        std::string path = s_root + "/fetch_XXXXXX";
        int fd = ::mkstemp(&path[0]);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        ::close(fd);
        // The file is reopened write-only, without truncation or O_APPEND, so the leftover bytes
        // stay and fetchHttp decides where its writes land.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        RunningDigest running;
        HttpRequest request;
        request.url = url;
        request.proxy = m_proxy;
        request.settings = m_settings;
        request.fd = fd;
        request.resumeOffset = start.size();
        request.limit = limit;
        request.conditional = conditional;
        request.progress = [&](uint64_t bytes) {
            fetched.progressSum += bytes;
            ++fetched.progressCalls;
        };
        request.digest = &running;
        auto began = std::chrono::steady_clock::now();
        fetched.result = fetchHttp(request);
        fetched.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The file is read back only after closing, to compare with what the running digest saw.
        fetched.digest = running.finish(fd);
        ::close(fd);
        fetched.bytes = ReadFile(path);
        ::unlink(path.c_str());
        return fetched;
    }

    static std::string s_files;
    static FileServer *s_stranger, *s_misnamed;
    static Socks5Proxy* s_socks;
    NetworkSettings m_settings;
    ProxySettings m_proxy;
};

std::string Network::s_files;
FileServer *Network::s_stranger, *Network::s_misnamed;
Socks5Proxy* Network::s_socks;

TEST_F(Network, DownloadsOverHttpAndHttpsWithProgress)
{
    // Over both plain HTTP and TLS, the body, the size, the progress total and the running digest
    // must all match the pattern bytes. An ETag must come back for later conditional requests.
    for (FileServer* server : {s_http, s_https}) {
        Fetched fetched = fetch(server->url("/packages/big.zip"));
        EXPECT_EQ(fetched.result.status, NIMRELAY_OK) << fetched.result.detail;
        EXPECT_EQ(fetched.result.size, kBigSize);
        EXPECT_EQ(digestOf(fetched.bytes), digestOf(patternBytes(kBigSize)));
        EXPECT_EQ(fetched.progressSum, kBigSize);
        ASSERT_TRUE(fetched.digest);
        EXPECT_EQ(fetched.digest->sha256, digestOf(patternBytes(kBigSize)));
        EXPECT_FALSE(fetched.result.validators.etag.empty());
    }
    // An empty body still succeeds and writes nothing.
    Fetched empty = fetch(s_http->url("/packages/empty.zip"));
    EXPECT_EQ(empty.result.status, NIMRELAY_OK) << empty.result.detail;
    EXPECT_EQ(empty.bytes, "");
}

TEST_F(Network, FailuresGiveTheirStatusNamingUrlAndCode)
{
    struct Case {
        std::string url;
        NIMRELAY_Status status;
        std::string detail;
    };
    std::string dead = "http://127.0.0.1:" + std::to_string(deadPort()) + "/packages/big.zip";
    // Each failure maps to its own status. detail is matched as a substring, so the missing-file
    // case checks only the prefix. The stall-0 path, with stallSeconds at 2, must give a timeout,
    // and the ftp scheme gives a source-location error.
    const Case cases[] = {
        {s_http->url("/status-404/packages/big.zip"), NIMRELAY_E_HTTP,
         "HTTP 404 from " + s_http->url("/status-404/packages/big.zip")},
        {s_http->url("/status-500/packages/big.zip"), NIMRELAY_E_HTTP,
         "HTTP 500 from " + s_http->url("/status-500/packages/big.zip")},
        {s_http->url("/packages/missing.zip"), NIMRELAY_E_HTTP, "HTTP 404 from "},
        {dead, NIMRELAY_E_CONNECT, "cannot connect to " + dead},
        {s_http->url("/stall-0/packages/big.zip"), NIMRELAY_E_TIMEOUT, "timed out: "},
        {s_stranger->url("/packages/big.zip"), NIMRELAY_E_TLS, "TLS refused: "},
        {s_misnamed->url("/packages/big.zip"), NIMRELAY_E_TLS, "TLS refused: "},
        {"ftp://127.0.0.1/packages/big.zip", NIMRELAY_E_SOURCE_LOCATION, "ftp://"},
    };
    for (const Case& c : cases) {
        Fetched fetched = fetch(c.url);
        EXPECT_EQ(fetched.result.status, c.status) << c.url << ": " << fetched.result.detail;
        EXPECT_NE(fetched.result.detail.find(c.detail), std::string::npos) << fetched.result.detail;
        // Every failure must end within 10 s, so no case waits out a long timeout.
        EXPECT_LT(fetched.seconds, 10) << c.url;
    }
}

TEST_F(Network, NeverWritesMoreThanAllowed)
{
    // A declared length one byte over the limit fails as a size mismatch, without the whole body
    // being written.
    Fetched fetched = fetch(s_http->url("/packages/big.zip"), "", kBigSize - 1);
    EXPECT_EQ(fetched.result.status, NIMRELAY_E_SIZE_MISMATCH) << fetched.result.detail;
    EXPECT_LT(fetched.bytes.size(), kBigSize);
    // Without a declared length the body is stopped as it passes the limit.
    Fetched streamed = fetch(s_http->url("/drop-200000/packages/big.zip"), "", 100000);
    EXPECT_EQ(streamed.result.status, NIMRELAY_E_SIZE_MISMATCH) << streamed.result.detail;
    EXPECT_LE(streamed.bytes.size(), 100000u);
}

TEST_F(Network, TlsPolicyKeepsVerificationAndRaisesTheFloor)
{
    struct Case {
        FileServer* server;
        long httpsLevel;
        bool trustTestCa;
        NIMRELAY_Status status;
    };
    // Per the cases, level 2 refuses the server limited to TLS 1.2, while levels 0 and 1 accept
    // it. No level, not even -1, accepts the stranger or misnamed certificate, and trusting only a
    // missing CA file fails too.
    const Case cases[] = {
        {s_https, 0, true, NIMRELAY_OK},        {s_https, 2, true, NIMRELAY_OK},
        {s_tls12, 0, true, NIMRELAY_OK},        {s_tls12, 1, true, NIMRELAY_OK},
        {s_tls12, 2, true, NIMRELAY_E_TLS},     {s_https, 0, false, NIMRELAY_E_TLS},
        {s_stranger, -1, true, NIMRELAY_E_TLS}, {s_misnamed, -1, true, NIMRELAY_E_TLS},
    };
    for (const Case& c : cases) {
        m_settings.httpsLevel = c.httpsLevel;
        // none.pem is never created, so the test CA is not trusted.
        m_settings.extraCaFile = c.trustTestCa ? s_tls.caCertificate : s_root + "/none.pem";
        Fetched fetched = fetch(c.server->url("/packages/big.zip"));
        EXPECT_EQ(fetched.result.status, c.status)
            << c.server->url("/") << " level " << c.httpsLevel << ": " << fetched.result.detail;
    }
}

TEST_F(Network, CutTransferContinuesWithARangeOrStartsOver)
{
    struct Case {
        std::string path;
        std::vector<std::string> lastAnswers;
    };
    // Each log line ends in the Range header or "-". The first case shows a cut 200 followed by a
    // 206 that resumes at 100000. The second ends with a 200 to the range request; since the
    // digest still matches, the transport started the file over.
    const Case cases[] = {
        {"/drop-100000/packages/big.zip",
         {"GET /drop-100000/packages/big.zip 200 -", "GET /drop-100000/packages/big.zip 206 bytes=100000-"}},
        // A server that ignores ranges sends the whole file again.
        {"/noranges/drop-100000/packages/big.zip", {"GET /noranges/drop-100000/packages/big.zip 200 bytes=100000-"}},
    };
    for (const Case& c : cases) {
        Fetched fetched = fetch(s_http->url(c.path));
        EXPECT_EQ(fetched.result.status, NIMRELAY_OK) << c.path << ": " << fetched.result.detail;
        EXPECT_EQ(digestOf(fetched.bytes), digestOf(patternBytes(kBigSize))) << c.path;
        ASSERT_TRUE(fetched.digest) << c.path;
        EXPECT_EQ(fetched.digest->sha256, digestOf(patternBytes(kBigSize))) << c.path;
        std::vector<std::string> log = s_http->log();
        ASSERT_GE(log.size(), c.lastAnswers.size());
        // The log is shared across tests, so only its last entries are compared.
        EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.lastAnswers.size()), log.end()),
                  c.lastAnswers);
    }
}

TEST_F(Network, EarlierPartialFileIsContinuedOrReplaced)
{
    std::string whole = patternBytes(kBigSize);
    struct Case {
        std::string path, start, lastAnswer;
    };
    // 5000 matching bytes are continued with a 206. 5000 wrong bytes on a server without ranges
    // are replaced by a full 200. A leftover 4 bytes longer than the file ends with a plain 200
    // and no Range. In all three cases the result equals the whole file.
    const Case cases[] = {
        {"/packages/big.zip", whole.substr(0, 5000), "206 bytes=5000-"},
        {"/noranges/packages/big.zip", std::string(5000, 'x'), "200 bytes=5000-"},
        // Longer than the file: the server cannot satisfy the range.
        {"/packages/big.zip", whole + "tail", "200 -"},
    };
    for (const Case& c : cases) {
        // kBigSize + 10 leaves room for the 300004-byte leftover of the third case.
        Fetched fetched = fetch(s_http->url(c.path), c.start, kBigSize + 10);
        EXPECT_EQ(fetched.result.status, NIMRELAY_OK) << c.path << ": " << fetched.result.detail;
        EXPECT_EQ(digestOf(fetched.bytes), digestOf(whole)) << c.path;
        std::string last = s_http->log().back();
        EXPECT_EQ(last.substr(last.size() - c.lastAnswer.size()), c.lastAnswer) << last;
    }
}

TEST_F(Network, UnchangedFileCostsOneShortAnswer)
{
    Fetched first = fetch(s_http->url("/catalogue.txt"));
    ASSERT_EQ(first.result.status, NIMRELAY_OK) << first.result.detail;
    Validators validators = first.result.validators;
    // The first fetch's validators make the request conditional: the server answers 304,
    // notModified is set and nothing is written. A made-up ETag must instead bring the whole body.
    Fetched second = fetch(s_http->url("/catalogue.txt"), "", kBigSize, &validators);
    EXPECT_EQ(second.result.status, NIMRELAY_OK) << second.result.detail;
    EXPECT_TRUE(second.result.notModified);
    EXPECT_EQ(second.bytes, "");
    EXPECT_EQ(s_http->log().back(), "GET /catalogue.txt 304 -");
    Validators stale{"\"other\"", ""};
    Fetched third = fetch(s_http->url("/catalogue.txt"), "", kBigSize, &stale);
    EXPECT_FALSE(third.result.notModified);
    EXPECT_EQ(third.bytes, ReadFile(s_files + "/catalogue.txt"));
}

TEST_F(Network, ProxiesWithCredentials)
{
    struct Case {
        int type;
        FileServer* server;
        std::string user, password;
        NIMRELAY_Status status;
    };
    // Type 0 goes through tinyproxy and type 1 through the SOCKS5 proxy. Over plain HTTP and HTTPS
    // alike, wrong or empty credentials must give NIMRELAY_E_PROXY_AUTH with the same detail.
    const Case cases[] = {
        {0, s_http, "relayuser", "relay-pass", NIMRELAY_OK},
        {0, s_https, "relayuser", "relay-pass", NIMRELAY_OK},
        {0, s_http, "relayuser", "wrong", NIMRELAY_E_PROXY_AUTH},
        {0, s_https, "relayuser", "wrong", NIMRELAY_E_PROXY_AUTH},
        {0, s_http, "", "", NIMRELAY_E_PROXY_AUTH},
        {0, s_https, "", "", NIMRELAY_E_PROXY_AUTH},
        {1, s_http, "relayuser", "relay-pass", NIMRELAY_OK},
        {1, s_https, "relayuser", "relay-pass", NIMRELAY_OK},
        {1, s_https, "relayuser", "wrong", NIMRELAY_E_PROXY_AUTH},
        {1, s_http, "", "", NIMRELAY_E_PROXY_AUTH},
    };
    for (const Case& c : cases) {
        int port = c.type == 0 ? s_proxy->port() : s_socks->port();
        m_proxy = ProxySettings{true, c.type, "127.0.0.1", c.user, c.password, static_cast<uint16_t>(port)};
        Fetched fetched = fetch(c.server->url("/packages/big.zip"));
        std::string label = "type " + std::to_string(c.type) + " " + c.server->url("/") + " '" + c.password + "'";
        EXPECT_EQ(fetched.result.status, c.status) << label << ": " << fetched.result.detail;
        if (c.status == NIMRELAY_OK) {
            EXPECT_EQ(digestOf(fetched.bytes), digestOf(patternBytes(kBigSize))) << label;
        } else {
            EXPECT_NE(fetched.result.detail.find("proxy refused the credentials"), std::string::npos)
                << fetched.result.detail;
        }
    }
    // A proxy where nothing listens is a proxy failure, kept apart from refused credentials.
    m_proxy = ProxySettings{true, 0, "127.0.0.1", "", "", static_cast<uint16_t>(deadPort())};
    EXPECT_EQ(fetch(s_http->url("/packages/big.zip")).result.status, NIMRELAY_E_PROXY);
}

// Slow by nature (about ten seconds); ctest runs it in the plain build only.
TEST_F(Network, BandwidthCapSlowsTheTransfer)
{
    WriteFile(s_files + "/packages/mega.zip", patternBytes(1000000));
    Fetched unlimited = fetch(s_http->url("/packages/mega.zip"), "", 1000000);
    ASSERT_EQ(unlimited.result.status, NIMRELAY_OK) << unlimited.result.detail;
    EXPECT_LT(unlimited.seconds, 3);
    // Uncapped, 1,000,000 bytes take under 3 s; with maxBandwidth 100 the test expects 9 to 30 s.
    m_settings.maxBandwidth = 100;
    Fetched capped = fetch(s_http->url("/packages/mega.zip"), "", 1000000);
    ASSERT_EQ(capped.result.status, NIMRELAY_OK) << capped.result.detail;
    EXPECT_GE(capped.seconds, 9);
    EXPECT_LT(capped.seconds, 30);
    // Writes, and progress with them, still come as the bytes trickle in.
    EXPECT_GE(capped.progressCalls, 20);
}

}  // namespace
