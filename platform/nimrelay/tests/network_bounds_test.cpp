// Bounded transfers and proxy records, against real servers: a mirror that
// trickles is left for the next, a slow download holds no other caller of
// the repository, and a proxy record that cannot be used stops the request
// before any byte leaves.
#include "nimrelay/nimrelay.h"

#include "digest.h"
#include "network_fixture.h"
#include "source_builder.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace nimrelay_test;

namespace {

// At fewer than 1000 bytes a second, 200000 bytes would take over 200 s. A slow transfer can
// therefore never finish inside one window, so the rate check is what ends it.
constexpr size_t kPatternSize = 200000;
// The shortened window of the minimum rate in these tests, in seconds.
constexpr int kWindow = 2;

class NetworkBounds : public SignedNetworkFixture {
protected:
    // Writes one signed source with a single package under s_root/signed. The prefixed URLs the
    // tests use reach that same source. The rate window variable is set before any test calls the
    // relay, so downloads in this suite are judged over kWindow seconds.
    static void SetUpTestSuite()
    {
        // An ASSERT inside startSignedServers only returns from that function.
        // ASSERT_NO_FATAL_FAILURE is what stops this setup as well.
        ASSERT_NO_FATAL_FAILURE(startSignedServers(""));
        SourceSpec spec;
        spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                         "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip\n";
        spec.files = {{"packages/pattern_0001.zip", patternBytes(kPatternSize)}};
        spec.privateKey = &s_keys.privatePem;
        writeSource(s_root + "/signed", spec);
        ::setenv("NIMRELAY_RATE_WINDOW", std::to_string(kWindow).c_str(), 1);
    }

    // stopServers also removes s_root, taking the written source with it.
    static void TearDownTestSuite()
    {
        ::unsetenv("NIMRELAY_RATE_WINDOW");
        stopServers();
    }

    // Downloads product 1 100 into the repository from the URLs in order,
    // each through proxy when given.
    NIMRELAY_Status duplicate(const std::vector<std::string>& urls, NIMRELAY_Proxy* proxy = nullptr)
    {
        return downloadProduct(m_repository, urls, {}, proxy);
    }

    // Failed cases expect this to be empty, so a package that was never stored must read back as
    // an empty string.
    std::string stored() { return ReadFile(m_repository + "/packages/pattern_0001.zip"); }

    // Entries of the repository folder that belong to no record.
    std::vector<std::string> transferAreas()
    {
        // Compares only the first nine characters, the length of "transfer.". A shorter name such
        // as "transfer" compares unequal, so it is not counted.
        std::vector<std::string> areas;
        for (const std::string& name : testsupport::ListDir(m_repository))
            if (name.compare(0, 9, "transfer.") == 0)
                areas.push_back(name);
        return areas;
    }
};

}  // namespace

// Each case starts from a removed repository, so no remembered catalogue or partial package
// carries over. With a good mirror after the slow one, the download succeeds and the status text
// keeps why source 1 was passed over. Alone, the slow source gives NIMRELAY_E_TIMEOUT.
TEST_F(NetworkBounds, ATricklingMirrorIsLeftForTheNext)
{
    const std::string good = s_http->url("/signed");
    const std::string slowPackage = s_http->url("/pkgrate-3/signed");
    const std::string slowCatalogue = s_http->url("/rate-3/signed");
    // With kWindow 2 this reads "fewer than 1000 bytes a second over 2 s", the reason expected in
    // every case.
    const std::string tooSlow = "fewer than 1000 bytes a second over " + std::to_string(kWindow) + " s";
    struct Case {
        std::vector<std::string> urls;
        NIMRELAY_Status status;
        std::string text;  // found in the status text
    };
    // The pkgrate prefix lets catalogue.txt through, so its timeout names the package. The rate
    // prefix times out on catalogue.txt itself.
    const Case cases[] = {
        {{slowPackage, good},
         NIMRELAY_OK,
         "from " + good + "; passed over source 1 (" + slowPackage + "): timed out: " + slowPackage +
             "/packages/pattern_0001.zip (" + tooSlow + ")"},
        {{slowCatalogue, good},
         NIMRELAY_OK,
         "from " + good + "; passed over source 1 (" + slowCatalogue + "): timed out: " + slowCatalogue +
             "/catalogue.txt (" + tooSlow + ")"},
        {{slowPackage}, NIMRELAY_E_TIMEOUT, "(" + tooSlow + ")"},
        {{slowCatalogue}, NIMRELAY_E_TIMEOUT, "(" + tooSlow + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.urls.front() + (c.urls.size() > 1 ? " then a good mirror" : " alone"));
        ASSERT_TRUE(RemoveTree(m_repository));
        auto start = std::chrono::steady_clock::now();
        NIMRELAY_Status status = duplicate(c.urls);
        double seconds = secondsSince(start);
        EXPECT_EQ(status, c.status) << statusText(status);
        EXPECT_NE(statusText(status).find(c.text), std::string::npos) << statusText(status);
        // One window, and a second of grace for a crowded machine.
        EXPECT_LT(seconds, kWindow + 3.0);
        // A lower bound of 1.5 s shows the slow source was given its whole window before being
        // dropped.
        EXPECT_GE(seconds, kWindow - 0.5);
        // On success, the good mirror's bytes are stored whole. On a timeout, nothing is left
        // under the package name.
        EXPECT_EQ(stored(), c.status == NIMRELAY_OK ? patternBytes(kPatternSize) : "");
        // Neither outcome may leave a transfer area behind.
        EXPECT_TRUE(transferAreas().empty());
    }
}

TEST_F(NetworkBounds, ASlowDownloadHoldsUpNoOtherCallerOfTheRepository)
{
    const std::string slow = s_http->url("/pkgrate-3/signed");
    // Once this line appears in the log, the child has reached the package request, so the
    // parent's download overlaps it.
    const std::string asked = "GET /pkgrate-3/signed/packages/pattern_0001.zip 200 -";
    // Lines before from belong to earlier tests. askedFor clamps from to the current log size, so
    // the start iterator never passes end.
    const size_t from = s_http->log().size();
    auto askedFor = [&] {
        std::vector<std::string> log = s_http->log();
        return std::find(log.begin() + static_cast<long>(std::min(from, log.size())), log.end(), asked) != log.end();
    };
    // Another process trickles the package for a long window.
    pid_t child = ::fork();
    // In the child, a 60 s window keeps the trickle from timing out while the parent runs its
    // checks. _exit skips the test framework's teardown in the forked copy, and the exit code only
    // records whether the download timed out.
    if (child == 0) {
        ::setenv("NIMRELAY_RATE_WINDOW", "60", 1);
        ::_exit(duplicate({slow}) == NIMRELAY_E_TIMEOUT ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testsupport::WaitUntil(askedFor, 20000, 20));
    auto start = std::chrono::steady_clock::now();
    NIMRELAY_Status status = duplicate({s_http->url("/signed")});
    double seconds = secondsSince(start);
    EXPECT_EQ(status, NIMRELAY_OK) << statusText(status);
    // 5 s is far below the child's 60 s window. If the slow download held the repository, the
    // parent's download would overrun this bound.
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(stored(), patternBytes(kPatternSize));
    // WNOHANG returns 0 while the child is still running, so the slow download was in progress
    // throughout the parent's download.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the slow download ended early";
    // The one area left is the child's, because the parent's finished download leaves none.
    EXPECT_EQ(transferAreas().size(), 1u);

    // Killed mid-transfer, it leaves its area to the next operation.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL gives the child no chance to clean up, so its area must still be present.
    ASSERT_EQ(transferAreas().size(), 1u);
    EXPECT_EQ(duplicate({s_http->url("/signed")}), NIMRELAY_OK);
    // The next successful download removes the abandoned area.
    EXPECT_TRUE(transferAreas().empty());
}

// Each host carries a scheme, a path, a user, a trailing space or a port, or is empty or absent;
// the last case has port 0. Every case is tried as both an HTTP and a SOCKS5 proxy. Each must give
// NIMRELAY_E_ARGUMENT before any request reaches the origin.
TEST_F(NetworkBounds, AProxyRecordThatCannotBeUsedStopsTheRequestBeforeAnyByte)
{
    struct Case {
        const char* host;  // null: no host at all
        uint16_t port;
    };
    const Case cases[] = {
        {"http://127.0.0.1", 3128}, {"127.0.0.1/", 3128}, {"user@127.0.0.1", 3128}, {"127.0.0.1 ", 3128},
        {"127.0.0.1:3128", 3128},   {"", 3128},           {nullptr, 3128},          {"127.0.0.1", 0},
    };
    const std::string url = s_http->url("/signed");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? "\"" + std::string(c.host) + "\" port " + std::to_string(c.port) : "no host");
        for (int type : {NIMRELAY_PROXY_HTTP, NIMRELAY_PROXY_SOCKS5}) {
            std::wstring host = c.host ? wide(c.host) : L"";
            // proxy points into host, so host must outlive the call. For an empty wstring,
            // &host[0] points at its terminating null.
            NIMRELAY_Proxy proxy{type, c.host ? &host[0] : nullptr, c.port, nullptr, nullptr};
            size_t before = s_http->log().size();
            NIMRELAY_Status status = duplicate({url}, &proxy);
            EXPECT_EQ(status, NIMRELAY_E_ARGUMENT) << statusText(status);
            EXPECT_NE(statusText(status).find("the proxy of source 1 is not a plain host and a port"),
                      std::string::npos)
                << statusText(status);
            // An unchanged log length shows the origin server was never asked.
            EXPECT_EQ(s_http->log().size(), before) << "the origin was asked";
            EXPECT_EQ(stored(), "");
        }
    }
}

TEST_F(NetworkBounds, AProxyGivenIsUsedWhateverTheEnvironmentSays)
{
    // With wrong credentials, only a transfer that goes through the proxy
    // fails; a direct one would succeed.
    std::wstring host = L"127.0.0.1", user = L"relayuser", password = L"wrong";
    NIMRELAY_Proxy proxy{NIMRELAY_PROXY_HTTP, &host[0], static_cast<uint16_t>(s_proxy->port()), &user[0], &password[0]};
    // Both spellings are set to "*", which would route a transfer directly if the relay followed
    // them. Each is unset straight after the call, so later tests never see it.
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
        SCOPED_TRACE(variable);
        ::setenv(variable, "*", 1);
        size_t before = s_http->log().size();
        NIMRELAY_Status status = duplicate({s_http->url("/signed")}, &proxy);
        ::unsetenv(variable);
        EXPECT_EQ(status, NIMRELAY_E_PROXY_AUTH) << statusText(status);
        // The proxy refuses the credentials before forwarding anything, so the origin log stays
        // the same length.
        EXPECT_EQ(s_http->log().size(), before) << "the origin was asked";
    }
}
