// The version rule, strict trust and honest status texts against real
// servers on 127.0.0.1: mirrors of one publisher, credentials in URLs,
// hostile names, a proxy that cannot reach the source, bad resume answers.
#include "nimrelay/nimrelay.h"

#include "network_fixture.h"
#include "source_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace nimrelay_test;

namespace {

// mirror_a and mirror_b are sources of one publisher at versions 1 and 2. /red holds a signed
// catalogue whose package name contains an escape character.
class NetworkTrust : public SignedNetworkFixture {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(startSignedServers(""));
        publish("/mirror_a", 1, "one");
        publish("/mirror_b", 2, patternBytes(5000));
        SourceSpec spec;
        spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                         "component 3 4 1 -1 -1 -1 1.0 packages/\x1b[31mred.zip\n";
        spec.files = {{"packages/\x1b[31mred.zip", "red"}};
        spec.privateKey = &s_keys.privatePem;
        writeSource(s_root + "/red", spec);
        // The signed catalogue still lists the package but the file is gone. The download
        // therefore fails, and the failure text has to print that name.
        ASSERT_EQ(::unlink((s_root + "/red/packages/\x1b[31mred.zip").c_str()), 0);
        ::setenv("NIMRELAY_STALL_TIMEOUT", "2", 1);
    }
    static void TearDownTestSuite() { stopServers(); }

    // Writes a source signed by s_keys whose version is the given number, with content as its only
    // package.
    static void publish(const std::string& folder, uint64_t version, const std::string& content)
    {
        SourceSpec spec;
        spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                         "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip\n";
        spec.files = {{"packages/pattern_0001.zip", content}};
        spec.version = version;
        spec.privateKey = &s_keys.privatePem;
        writeSource(s_root + folder, spec);
    }

    NIMRELAY_Status duplicate(const std::string& url, NIMRELAY_Proxy* proxy = nullptr)
    {
        return downloadProduct(m_repository, {url}, {}, proxy);
    }
};

}  // namespace

// Once version 2 from mirror_b is stored, version 1 from mirror_a must fail with
// NIMRELAY_E_ROLLBACK and leave server.ini unchanged. This holds whether or not mirror_a was used
// first, and under each spelling or server of its URL.
TEST_F(NetworkTrust, NoMirrorTakesAPublisherBack)
{
    struct Spelling {
        const char* name;
        std::function<std::string()> older;
    };
    const Spelling spellings[] = {
        {"plain", [] { return s_http->url("/mirror_a"); }},
        {"trailing slash", [] { return s_http->url("/mirror_a/"); }},
        {"another server", [] { return s_https->url("/mirror_a"); }},
    };
    const std::string newer = s_http->url("/mirror_b");
    for (const Spelling& spelling : spellings) {
        for (bool olderFirst : {false, true}) {
            SCOPED_TRACE(std::string(spelling.name) + (olderFirst ? ", older first" : ", newer first"));
            ASSERT_TRUE(RemoveTree(m_repository));
            if (olderFirst) {
                NIMRELAY_Status status = duplicate(spelling.older());
                ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
            }
            NIMRELAY_Status status = duplicate(newer);
            ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
            const std::string serverIni = ReadFile(m_repository + "/server.ini");
            EXPECT_EQ(duplicate(spelling.older()), NIMRELAY_E_ROLLBACK) << statusText(NIMRELAY_E_ROLLBACK);
            EXPECT_EQ(ReadFile(m_repository + "/server.ini"), serverIni);
        }
    }
}

TEST_F(NetworkTrust, PasswordsNeverReachTextsOrRecords)
{
    const std::string secret = "s3cret-word";
    const std::string host = "127.0.0.1:" + std::to_string(s_http->port());
    // A record of an earlier release that kept a URL with its credentials.
    ASSERT_TRUE(WriteFile(m_repository + "/sources.txt", "1 http://relayuser:" + secret + "@" + host + "/old\n"));
    NIMRELAY_Status status = duplicate("http://relayuser:" + secret + "@" + host + "/mirror_b");
    ASSERT_EQ(status, NIMRELAY_OK) << statusText(status);
    std::string text = statusText(status);
    EXPECT_NE(text.find("from http://" + host + "/mirror_b"), std::string::npos) << text;
    const std::string record = ReadFile(m_repository + "/sources.txt");
    EXPECT_NE(record.find("source 1 http://" + host + "/old"), std::string::npos) << record;
    struct stat info;
    ASSERT_EQ(::stat((m_repository + "/sources.txt").c_str(), &info), 0);
    // The record must be readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
    // A connection failure on a dead port must also name the URL without its credentials.
    status = duplicate("http://relayuser:" + secret + "@" + dead + "/mirror_b");
    EXPECT_EQ(status, NIMRELAY_E_CONNECT);
    const std::string texts[] = {text, statusText(status), record};
    // Neither the password nor the user name may appear in either status text or in the record.
    for (const std::string& seen : texts) {
        EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
        EXPECT_EQ(seen.find("relayuser"), std::string::npos) << seen;
    }
    EXPECT_NE(statusText(status).find("http://" + dead + "/mirror_b"), std::string::npos) << statusText(status);
}

TEST_F(NetworkTrust, ControlCharactersInNamesAreEscaped)
{
    NIMRELAY_Status status = duplicate(s_http->url("/red"));
    // Only a failing status is required. The text must show the escape as the four characters \x1b
    // and contain no raw escape byte.
    EXPECT_LE(status, 0);
    std::string text = statusText(status);
    EXPECT_NE(text.find("\\x1b[31mred.zip"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(NetworkTrust, EachFailureHasItsOwnStatus)
{
    std::wstring host = L"127.0.0.1";
    // The proxy points at the plain file server. A source on port 1 is therefore asked of that
    // server, which answers according to the path's status prefix.
    NIMRELAY_Proxy proxy{0, &host[0], static_cast<uint16_t>(s_http->port()), nullptr, nullptr};
    const std::string trust = m_folder + "/trust";
    struct Case {
        const char* name;
        std::function<std::string()> url;
        std::function<void()> change;
        NIMRELAY_Status expected;
        std::string said;
        NIMRELAY_Proxy* proxy;
    };
    // Each case changes one thing: the proxy's answer, the answer to a resumed range, or the mode
    // or link of the CA file or trust folder. The status and text must name that failure, and no
    // server.ini may be written.
    const Case cases[] = {
        // The file server stands in for a proxy answering for the source.
        {"proxy answering 502", [] { return "http://127.0.0.1:1/status-502/mirror_b"; }, nullptr, NIMRELAY_E_PROXY,
         "proxy answered HTTP 502 for http://127.0.0.1:1/status-502/mirror_b/catalogue.txt", &proxy},
        {"proxy answering 504", [] { return "http://127.0.0.1:1/status-504/mirror_b"; }, nullptr, NIMRELAY_E_PROXY,
         "proxy answered HTTP 504", &proxy},
        {"source answering 502 through no proxy", [] { return s_http->url("/status-502/mirror_b"); }, nullptr,
         NIMRELAY_E_HTTP, "HTTP 502 from", nullptr},
        {"resumed transfer answered with another range", [] { return s_http->url("/drop-1000/badrange/mirror_b"); },
         nullptr, NIMRELAY_E_BAD_ANSWER, "no usable answer to a resumed request for", nullptr},
        {"extra CA file writable by others", [] { return s_https->url("/mirror_b"); },
         [] { ASSERT_EQ(::chmod(s_tls.caCertificate.c_str(), 0666), 0); }, NIMRELAY_E_TLS,
         "ignored " + s_tls.caCertificate + ": writable by group or others", nullptr},
        {"extra CA file reached through a link", [] { return s_https->url("/mirror_b"); },
         [&] {
             ASSERT_EQ(::symlink(s_tls.caCertificate.c_str(), (m_folder + "/ca-link.pem").c_str()), 0);
             ::setenv("NIMRELAY_CA_FILE", (m_folder + "/ca-link.pem").c_str(), 1);
         },
         NIMRELAY_E_TLS, "ignored " + m_folder + "/ca-link.pem: a link", nullptr},
        {"trust folder writable by others", [] { return s_http->url("/mirror_b"); },
         [&] { ASSERT_EQ(::chmod(trust.c_str(), 0777), 0); }, NIMRELAY_E_SIGNATURE,
         "ignored " + trust + ": writable by group or others", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RemoveTree(m_repository));
        // The trust folder, the CA file's mode and NIMRELAY_CA_FILE are restored before each case,
        // so the previous case's change does not leak into the next.
        trustOnly(trust, &s_keys.publicPem);
        ASSERT_EQ(::chmod(s_tls.caCertificate.c_str(), 0644), 0);
        ::setenv("NIMRELAY_CA_FILE", s_tls.caCertificate.c_str(), 1);
        if (c.change)
            c.change();
        NIMRELAY_Status status = duplicate(c.url(), c.proxy);
        EXPECT_EQ(status, c.expected) << statusText(status);
        EXPECT_NE(statusText(status).find(c.said), std::string::npos) << statusText(status);
        EXPECT_FALSE(Exists(m_repository + "/server.ini"));
    }
    // s_tls is shared by the whole suite, so its mode and the variable are restored after the last
    // case as well.
    ASSERT_EQ(::chmod(s_tls.caCertificate.c_str(), 0644), 0);
    ::setenv("NIMRELAY_CA_FILE", s_tls.caCertificate.c_str(), 1);
}
