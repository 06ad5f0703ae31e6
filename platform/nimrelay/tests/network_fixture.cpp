/*
 * Starts and stops the servers that the network suites share, and gives each signed test its own
 * folder. startServers makes a temporary root, the served folder below it and the TLS files, then
 * starts the plain, HTTPS and TLS 1.2 file servers and the authenticating proxy. stopServers
 * deletes them all and removes the root. startSignedServers adds signing keys and sets the CA file
 * and connect timeout variables. SetUp then makes a per-test trust folder holding only the public
 * key, and TearDown removes the folder.
 */
#include "network_fixture.h"

#include "nimrelay/nimrelay.h"

#include <cstdlib>

namespace nimrelay_test {

std::string NetworkFixture::s_root;
TlsFiles NetworkFixture::s_tls;
FileServer *NetworkFixture::s_http, *NetworkFixture::s_https, *NetworkFixture::s_tls12;
Proxy* NetworkFixture::s_proxy;

void NetworkFixture::startServers(const std::string& served)
{
    s_root = MakeTempFolder("nimrelay_test_");
    std::string folder = s_root + served;
    // mkdir -p also creates missing parents and succeeds when the folder already exists. When
    // served is empty, folder is s_root itself.
    ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
    ASSERT_TRUE(makeTlsFiles(s_root, s_tls));
    s_http = new FileServer;
    s_https = new FileServer;
    s_tls12 = new FileServer;
    s_proxy = new Proxy;
    ASSERT_TRUE(s_http->start(folder));
    ASSERT_TRUE(s_https->start(folder, s_tls.serverCertificate, s_tls.serverKey));
    ASSERT_TRUE(s_tls12->start(folder, s_tls.serverCertificate, s_tls.serverKey, true));
    ASSERT_TRUE(s_proxy->start("relayuser", "relay-pass"));
}

void NetworkFixture::stopServers()
{
    for (FileServer** server : {&s_http, &s_https, &s_tls12}) {
        delete *server;
        *server = nullptr;
    }
    delete s_proxy;
    s_proxy = nullptr;
    EXPECT_TRUE(RemoveTree(s_root)) << s_root;
}

TestKeys SignedNetworkFixture::s_keys;

void SignedNetworkFixture::startSignedServers(const std::string& served)
{
    ASSERT_NO_FATAL_FAILURE(startServers(served));
    s_keys = makeKeys();
    ::setenv("NIMRELAY_CA_FILE", s_tls.caCertificate.c_str(), 1);
    ::setenv("NIMRELAY_CONNECT_TIMEOUT", "5", 1);
}

void SignedNetworkFixture::SetUp()
{
    m_folder = MakeTempFolder("nimrelay_test_");
    trustOnly(m_folder + "/trust", &s_keys.publicPem);
    // The relay must report a positive startup result before a test calls it.
    ASSERT_GT(NIMRELAY_Startup(0), 0);
    m_repository = m_folder + "/repo";
}

void SignedNetworkFixture::TearDown()
{
    EXPECT_TRUE(RemoveTree(m_folder)) << m_folder;
}

}  // namespace nimrelay_test
