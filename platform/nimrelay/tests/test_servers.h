// Real servers for the network tests, on 127.0.0.1 at ports chosen at run
// time, each stopped when its object goes: the file server (plain or TLS), a
// tinyproxy with basic authentication, and a test CA made with openssl.
#pragma once

#include "source_builder.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace nimrelay_test {

// Deterministic bytes that differ along the file.
std::string patternBytes(size_t size);
// A port on 127.0.0.1 where nothing listens.
int deadPort();

class Process {
public:
    Process() = default;
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Starts argv with its standard output on a pipe; false when it failed.
    bool start(const std::vector<std::string>& argv);
    // The first line that begins with prefix, within seconds; empty if none.
    std::string waitForLine(const std::string& prefix, int seconds);
    void stop();

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

struct TlsFiles {
    std::string caCertificate;      // the test CA, to be trusted
    std::string serverCertificate;  // for 127.0.0.1 and localhost, signed by the CA
    std::string serverKey;
    std::string strangerCertificate;  // for 127.0.0.1, signed by an unknown CA
    std::string strangerKey;
    std::string misnamedCertificate;  // signed by the CA for another host name
    std::string misnamedKey;
};
// Makes the files in folder with openssl; false when that failed.
bool makeTlsFiles(const std::string& folder, TlsFiles& files);

class FileServer {
public:
    FileServer() = default;
    ~FileServer();
    // Serves root; with certificate and key over TLS (tls12Only: nothing newer).
    bool start(const std::string& root, const std::string& certificate = "", const std::string& key = "",
               bool tls12Only = false);
    int port() const { return m_port; }
    std::string url(const std::string& path) const;
    // The answers so far, one "<method> <path> <status> <range>" line each.
    std::vector<std::string> log() const;

private:
    Process m_process;
    int m_port = 0;
    bool m_tls = false;
    std::string m_folder, m_log;
};

// tinyproxy, an HTTP proxy.
class Proxy {
public:
    Proxy() = default;
    ~Proxy();
    bool start(const std::string& user, const std::string& password);
    int port() const { return m_port; }

private:
    Process m_process;
    int m_port = 0;
    std::string m_folder;
};

// nginx, in the foreground as one process: a plain web server over a folder,
// or a caching proxy in front of an origin (catalogues cached for a second,
// then revalidated with conditional requests; everything else for a day).
class Nginx {
public:
    Nginx() = default;
    ~Nginx();
    bool serve(const std::string& root);
    bool cache(int originPort);
    int port() const { return m_port; }
    std::string url(const std::string& path) const;
    // The answers so far, one "<method> <uri> <status> <cache status or ->" line each.
    std::vector<std::string> log() const;
    // The files of the cache.
    std::vector<std::string> cacheFiles() const;

private:
    bool start(const std::string& server);
    Process m_process;
    int m_port = 0;
    std::string m_folder;
};

// A SOCKS5 proxy with user name and password.
class Socks5Proxy {
public:
    bool start(const std::string& user, const std::string& password);
    int port() const { return m_port; }

private:
    Process m_process;
    int m_port = 0;
};

}  // namespace nimrelay_test
