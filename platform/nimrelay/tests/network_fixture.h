// What the network test suites share: a folder of their own and, started
// once per suite on 127.0.0.1, file servers over plain HTTP, over HTTPS and
// over HTTPS that stops at TLS 1.2 (certificates from the test CA, whose files
// are made in the folder), and tinyproxy with basic authentication as user
// "relayuser", password "relay-pass". A suite's SetUpTestSuite calls
// startServers before anything else, its TearDownTestSuite stopServers.
#pragma once

#include "source_builder.h"
#include "test_servers.h"

#include <gtest/gtest.h>

#include <string>

namespace nimrelay_test {

class NetworkFixture : public ::testing::Test {
protected:
    // Makes s_root and, below it, the folder served (s_root + served), then
    // starts the servers.
    static void startServers(const std::string& served);
    static void stopServers();

    static std::string s_root;
    static TlsFiles s_tls;
    static FileServer *s_http, *s_https, *s_tls12;
    static Proxy* s_proxy;
};

// A suite whose tests download from sources signed by s_keys into
// m_repository, below a folder of each test's own that trusts those keys.
class SignedNetworkFixture : public NetworkFixture {
protected:
    // startServers, new keys, and the test CA and a short connect timeout
    // for the relay.
    static void startSignedServers(const std::string& served);

    void SetUp() override;
    void TearDown() override;

    static TestKeys s_keys;
    std::string m_folder, m_repository;
};

}  // namespace nimrelay_test
