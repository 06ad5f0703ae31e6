/*
 * Checks the rules behind the relay's network layer by calling them directly with literal inputs
 * and no server. Covered are: which URLs count as network and HTTPS URLs, how a proxy record
 * becomes a proxy address, how option values and timeout variables are bounded, how an answer to a
 * resumed request is judged, and which status and text each failure gets.
 */
#include "network_rules.h"

#include <gtest/gtest.h>

using namespace nimrelay;

TEST(NetworkRules, NetworkUrls)
{
    EXPECT_TRUE(isNetworkUrl("http://host/a"));
    EXPECT_TRUE(isNetworkUrl("HTTPS://host/a"));
    EXPECT_FALSE(isNetworkUrl("file:///srv/source"));
    // Only a scheme at the very start counts, and "http:/" with one slash does not.
    EXPECT_FALSE(isNetworkUrl("/srv/http://"));
    EXPECT_FALSE(isNetworkUrl("http:/host"));
    EXPECT_TRUE(isHttpsUrl("https://h/"));
    EXPECT_FALSE(isHttpsUrl("http://h/"));
}

TEST(NetworkRules, ProxyAddresses)
{
    struct Case {
        int type;
        std::string host;
        uint16_t port;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {0, "proxy.example", 3128, std::string("http://proxy.example:3128")},
        {1, "10.1.2.3", 1080, std::string("socks5h://10.1.2.3:1080")},
        {7, "proxy", 65535, std::string("http://proxy:65535")},
        {0, "my_proxy.corp-1.example", 1, std::string("http://my_proxy.corp-1.example:1")},
        {0, "[::1]", 8080, std::string("http://[::1]:8080")},
        {0, "::1", 8080, std::string("http://[::1]:8080")},
        {1, "fe80::1:2", 1080, std::string("socks5h://[fe80::1:2]:1080")},
        // Anything but a plain host and a port is refused, never taken apart.
        {7, "proxy", 0, std::nullopt},
        {0, "", 3128, std::nullopt},
        {0, "user@proxy", 3128, std::nullopt},
        {0, "proxy/path", 3128, std::nullopt},
        {0, "127.0.0.1/", 3128, std::nullopt},
        {0, "http://127.0.0.1", 3128, std::nullopt},
        {1, "socks5://evil", 1, std::nullopt},
        {0, "127.0.0.1 ", 3128, std::nullopt},
        {0, " 127.0.0.1", 3128, std::nullopt},
        {0, "127.0.0.1:3128", 3128, std::nullopt},
        {0, "proxy..example", 3128, std::nullopt},
        {0, ".proxy", 3128, std::nullopt},
        {0, "-proxy", 3128, std::nullopt},
        {0, "[proxy]", 3128, std::nullopt},
        {0, "[::1", 3128, std::nullopt},
        {0, "[::1]:8080", 3128, std::nullopt},
        {0, "fe80::1%eth0", 3128, std::nullopt},
        {0, "pro\nxy", 3128, std::nullopt},
        {0, std::string(64, 'a') + ".example", 3128, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxyAddress(c.type, c.host, c.port), c.address) << c.host;
}

TEST(NetworkRules, OptionsAndTimeouts)
{
    // 100 gives 100000. Zero and negative values give 0, as does 1 << 62, whose product would not
    // fit in 64 bits.
    EXPECT_EQ(receiveCapBytes(100), 100000);
    EXPECT_EQ(receiveCapBytes(0), 0);
    EXPECT_EQ(receiveCapBytes(-5), 0);
    EXPECT_EQ(receiveCapBytes(1L << 62), 0);
    // Levels up to 1 keep TLS 1.2 as the floor; 2 and above require TLS 1.3.
    EXPECT_EQ(tlsFloorOf(-1), TlsFloor::kTls12);
    EXPECT_EQ(tlsFloorOf(0), TlsFloor::kTls12);
    EXPECT_EQ(tlsFloorOf(1), TlsFloor::kTls12);
    EXPECT_EQ(tlsFloorOf(2), TlsFloor::kTls13);
    EXPECT_EQ(tlsFloorOf(9), TlsFloor::kTls13);

    // Null variables give 30 s to connect and 60 s of stall. Each bad value in the loop falls back
    // to those defaults: empty, zero, negative, over 3600, with a unit, or in exponent form.
    Timeouts defaults = timeoutsFrom(nullptr, nullptr);
    EXPECT_EQ(defaults.connectSeconds, 30);
    EXPECT_EQ(defaults.stallSeconds, 60);
    Timeouts set = timeoutsFrom("3", "2");
    EXPECT_EQ(set.connectSeconds, 3);
    EXPECT_EQ(set.stallSeconds, 2);
    for (const char* bad : {"", "0", "-1", "3601", "5s", "1e3"}) {
        Timeouts kept = timeoutsFrom(bad, bad);
        EXPECT_EQ(kept.connectSeconds, 30) << bad;
        EXPECT_EQ(kept.stallSeconds, 60) << bad;
    }
}

TEST(NetworkRules, Resuming)
{
    // Takes the first number of a "bytes a-b/n" range. It gives nullopt for the "*" form, for
    // other units and for a number too large for uint64_t.
    EXPECT_EQ(rangeStartOf("bytes 100-299/300"), std::optional<uint64_t>(100));
    EXPECT_EQ(rangeStartOf("bytes 0-0/1"), std::optional<uint64_t>(0));
    EXPECT_EQ(rangeStartOf("bytes */300"), std::nullopt);
    EXPECT_EQ(rangeStartOf("items 1-2/3"), std::nullopt);
    EXPECT_EQ(rangeStartOf("bytes 99999999999999999999999-1/2"), std::nullopt);

    // Append happens only when a 206 starts at the offset asked for (100). A 206 starting
    // elsewhere, or with no start, is refused, as is a 416; a 200 starts over.
    EXPECT_EQ(resumeOf(100, 206, 100), Resume::kAppend);
    EXPECT_EQ(resumeOf(100, 206, 0), Resume::kRefused);
    EXPECT_EQ(resumeOf(100, 206, std::nullopt), Resume::kRefused);
    EXPECT_EQ(resumeOf(100, 200, std::nullopt), Resume::kStartOver);
    EXPECT_EQ(resumeOf(100, 416, std::nullopt), Resume::kRefused);
    // Only a cut connection is retried, and only when the second argument is true.
    EXPECT_TRUE(worthRetrying(Failure::kCut, true));
    EXPECT_FALSE(worthRetrying(Failure::kCut, false));
    EXPECT_FALSE(worthRetrying(Failure::kHttp, true));
    EXPECT_FALSE(worthRetrying(Failure::kTimeout, true));
}

TEST(NetworkRules, StatusesAndTexts)
{
    EXPECT_EQ(statusOf(Failure::kProxyAuth), NIMRELAY_E_PROXY_AUTH);
    EXPECT_EQ(statusOf(Failure::kHttp), NIMRELAY_E_HTTP);
    EXPECT_EQ(statusOf(Failure::kNone), NIMRELAY_OK);
    // The text names the URL and the code, and ends with the detail in brackets when one is given.
    EXPECT_EQ(describe(Failure::kHttp, "http://h/p.zip", 404, ""), "HTTP 404 from http://h/p.zip");
    EXPECT_EQ(describe(Failure::kProxyAuth, "http://h/", 407, ""),
              "proxy refused the credentials (HTTP 407) for http://h/");
    EXPECT_EQ(describe(Failure::kTimeout, "http://h/", 0, "no data"), "timed out: http://h/ (no data)");
}
