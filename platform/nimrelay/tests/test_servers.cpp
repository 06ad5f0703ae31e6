/*
 * Runs the helper programs for the relay tests as child processes. Process forks and execs with
 * stdout on a pipe, which waitForLine reads. FileServer and Socks5Proxy start a Python script and
 * learn its port from a "PORT " line. Proxy and Nginx pick a free port with deadPort, write a
 * config, and retry up to five times until a connect succeeds. makeTlsFiles uses openssl to build
 * a CA and certificates that pass or fail TLS checks in chosen ways.
 */
#include "test_servers.h"

#include "source_builder.h"
#include "testsupport/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimrelay_test {

namespace {

// In a child: becomes the program, or ends with 127.
[[noreturn]] void _execute(const std::vector<std::string>& argv)
{
    // execvp takes non-const pointers. The strings stay alive in argv until exec replaces the
    // process.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

bool _run(const std::vector<std::string>& argv)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child's stdout and stderr go to /dev/null, keeping openssl output out of the test
        // log.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        _execute(argv);
    }
    int status = 0;
    // Only a normal exit with status 0 counts. A failed fork gives pid -1 and false.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool _can_connect(int port)
{
    // A connect that succeeds means something is listening on the port; Proxy and Nginx use this
    // to tell when their child is ready.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A certificate for the given subject alternative names, signed by the CA.
bool _signed_certificate(const std::string& folder, const std::string& name, const std::string& names,
                         const std::string& caCert, const std::string& caKey)
{
    // The key, CSR and extension file names are derived from name inside folder. The extension
    // file carries the subjectAltName that clients check the host against.
    std::string key = folder + "/" + name + ".key", request = folder + "/" + name + ".csr";
    std::string extensions = folder + "/" + name + ".ext";
    WriteFile(extensions, "subjectAltName=" + names + "\n");
    // First a P-256 key and CSR are made without a passphrase. The CA then signs the CSR for two
    // days, and -CAcreateserial writes a serial file beside the CA.
    return _run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", request, "-subj", "/CN=" + name}) &&
           _run({"openssl", "x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days",
                 "2", "-extfile", extensions, "-out", folder + "/" + name + ".pem"});
}

// Makes a self-signed P-256 CA with critical basicConstraints CA:TRUE and certificate-signing key
// usage, so it can issue the certificates below.
bool _make_ca(const std::string& folder, const std::string& name)
{
    return _run({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 folder + "/" + name + ".key",
                 "-out",
                 folder + "/" + name + ".pem",
                 "-days",
                 "2",
                 "-subj",
                 "/CN=" + name,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

// A xorshift32 generator with a fixed seed, each byte taken from the low 8 bits of the state. The
// same size gives the same bytes on every run, so served content and expected content can be
// regenerated independently.
std::string patternBytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// Port 0 lets the kernel pick a free loopback port, which is read back before the socket closes.
// Another process may take the port before use; Proxy and Nginx retry with a fresh port when their
// child never accepts.
int deadPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Process::start(const std::vector<std::string>& argv)
{
    // Both pipe ends are close-on-exec. The dup2 copy on fd 1 does not inherit that flag, so only
    // stdout survives exec in the child.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipeFds[1], 1);
        _execute(argv);
    }
    ::close(pipeFds[1]);
    m_output = pipeFds[0];
    // If fork failed, m_pid is -1 and start returns false. m_output is still set, so stop closes
    // it.
    return m_pid > 0;
}

std::string Process::waitForLine(const std::string& prefix, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string buffer;
    // Poll waits in 100 ms slices so the deadline is rechecked even when the child writes nothing.
    // Complete lines already buffered are scanned before waiting for more.
    while (std::chrono::steady_clock::now() < deadline) {
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // Lines without the prefix are dropped. Bytes read past the matching line are
            // discarded with buffer, so a later call sees only newer output.
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        pollfd waiting{m_output, POLLIN, 0};
        // Poll timeouts and errors both just loop until the deadline.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t n = ::read(m_output, chunk, sizeof chunk);
        // End of file or a read error means the child's stdout has closed and no line can come.
        if (n <= 0)
            return "";
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return "";
}

void Process::stop()
{
    // SIGKILL followed by waitpid reaps the child. Resetting both members to -1 makes a second
    // stop do nothing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (m_output >= 0) {
        ::close(m_output);
        m_output = -1;
    }
}

bool makeTlsFiles(const std::string& folder, TlsFiles& files)
{
    // The misnamed certificate comes from the trusted CA but names only another DNS host, so the
    // chain check passes while the name check fails. The stranger certificate has the right names
    // but is issued by unknown_ca, which is not among the returned files. The && chain stops at
    // the first failing openssl step.
    files.caCertificate = folder + "/ca.pem";
    files.serverCertificate = folder + "/server.pem";
    files.serverKey = folder + "/server.key";
    files.strangerCertificate = folder + "/stranger.pem";
    files.strangerKey = folder + "/stranger.key";
    files.misnamedCertificate = folder + "/misnamed.pem";
    files.misnamedKey = folder + "/misnamed.key";
    return _make_ca(folder, "ca") && _make_ca(folder, "unknown_ca") &&
           _signed_certificate(folder, "server", "IP:127.0.0.1,DNS:localhost", files.caCertificate,
                               folder + "/ca.key") &&
           _signed_certificate(folder, "stranger", "IP:127.0.0.1,DNS:localhost", folder + "/unknown_ca.pem",
                               folder + "/unknown_ca.key") &&
           _signed_certificate(folder, "misnamed", "DNS:updates.example.invalid", files.caCertificate,
                               folder + "/ca.key");
}

bool FileServer::start(const std::string& root, const std::string& certificate, const std::string& key, bool tls12Only)
{
    // The answers log lives in a fresh temp folder, which the destructor removes.
    m_folder = MakeTempFolder("nimrelay_test_");
    m_log = m_folder + "/answers.log";
    std::vector<std::string> argv = {
        NIMRELAY_TEST_PYTHON, NIMRELAY_TEST_SERVER, "--root", root, "--log", m_log, "--lifetime", "120"};
    if (!certificate.empty()) {
        m_tls = true;
        argv.insert(argv.end(), {"--cert", certificate, "--key", key});
        if (tls12Only)
            argv.push_back("--tls12-only");
    }
    if (!m_process.start(argv))
        return false;
    std::string line = m_process.waitForLine("PORT ", 20);
    // The number is parsed after the five characters of "PORT ". A missing line or a non-number
    // gives 0, and start fails.
    m_port = line.empty() ? 0 : std::atoi(line.c_str() + 5);
    return m_port > 0;
}

std::string FileServer::url(const std::string& path) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> FileServer::log() const
{
    std::vector<std::string> lines;
    // The whole log is read on each call, including earlier requests; countLines and
    // countContaining take a from position to skip those.
    std::istringstream text(ReadFile(m_log));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

FileServer::~FileServer()
{
    m_process.stop();
    // A failure to remove the folder is reported as a test failure, not thrown.
    EXPECT_TRUE(RemoveTree(m_folder)) << m_folder;
}

Proxy::~Proxy()
{
    m_process.stop();
    EXPECT_TRUE(RemoveTree(m_folder)) << m_folder;
}

bool Proxy::start(const std::string& user, const std::string& password)
{
    m_folder = MakeTempFolder("nimrelay_test_");
    const std::string& folder = m_folder;
    for (int tries = 0; tries < 5; ++tries) {
        m_port = deadPort();
        std::string config = folder + "/tinyproxy.conf";
        WriteFile(config, "Port " + std::to_string(m_port) +
                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                              "BasicAuth " +
                              user + " " + password +
                              "\nLogLevel Critical\n"
                              "LogFile \"" +
                              folder + "/tinyproxy.log\"\n");
        // -d keeps tinyproxy in the foreground, so the forked pid is the proxy itself and stop
        // kills it.
        if (!m_process.start({NIMRELAY_TEST_TINYPROXY, "-d", "-c", config}))
            return false;
        // If nothing accepts on the port, that port may have been taken since deadPort, so the
        // child is stopped and a fresh port is tried.
        if (testsupport::WaitUntil([&] { return _can_connect(m_port); }, 5000, 100))
            return true;
        m_process.stop();
    }
    return false;
}

Nginx::~Nginx()
{
    m_process.stop();
    // m_folder stays empty when start never ran, and then there is nothing to remove.
    if (!m_folder.empty()) {
        EXPECT_TRUE(RemoveTree(m_folder)) << m_folder;
    }
}

bool Nginx::serve(const std::string& root)
{
    return start("location / { root " + root + "; }\n");
}

// Catalogue and signature are cached for one second and everything else for a day, so a changed
// catalogue at the origin shows through quickly while other files come from the cache. Revalidate
// refreshes with conditional requests, the lock lets one request fill an entry, and updating
// serves the stale copy during a refresh.
bool Nginx::cache(int originPort)
{
    std::string origin = "proxy_pass http://127.0.0.1:" + std::to_string(originPort) + ";\n";
    return start("proxy_cache relay;\nproxy_cache_revalidate on;\nproxy_cache_lock on;\n"
                 "proxy_cache_use_stale updating;\n"
                 "location ~ /catalogue\\.txt(\\.sig)?$ {\n" +
                 origin + "proxy_cache_valid 200 1s;\n}\nlocation / {\n" + origin + "proxy_cache_valid 200 1d;\n}\n");
}

bool Nginx::start(const std::string& server)
{
    m_folder = MakeTempFolder("nimrelay_nginx_");
    const std::string& f = m_folder;
    for (int tries = 0; tries < 5; ++tries) {
        m_port = deadPort();
        // A single foreground process keeps its pid, temp paths and cache in the folder. The
        // access log format records method, URI, status and upstream cache status, which log()
        // returns.
        std::string config = std::string(::getuid() == 0 ? "user root;\n" : "") +
                             "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + f +
                             "/nginx.pid;\nerror_log " + f +
                             "/error.log;\nevents { worker_connections 512; }\nhttp {\n"
                             "log_format answers '$request_method $uri $status $upstream_cache_status';\n"
                             "access_log " +
                             f + "/access.log answers;\nclient_body_temp_path " + f + "/body;\nproxy_temp_path " + f +
                             "/proxy;\nfastcgi_temp_path " + f + "/fastcgi;\nuwsgi_temp_path " + f +
                             "/uwsgi;\nscgi_temp_path " + f + "/scgi;\nproxy_cache_path " + f +
                             "/cache levels=1:2 keys_zone=relay:1m max_size=1g inactive=1d use_temp_path=off;\n"
                             "server {\nlisten 127.0.0.1:" +
                             std::to_string(m_port) + ";\n" + server + "}\n}\n";
        WriteFile(f + "/nginx.conf", config);
        // -p and -e point the prefix and error log into the folder, so nginx writes nothing at its
        // default paths.
        if (!m_process.start({NIMRELAY_TEST_NGINX, "-p", f, "-c", f + "/nginx.conf", "-e", f + "/error.log"}))
            return false;
        if (testsupport::WaitUntil([&] { return _can_connect(m_port); }, 5000, 50))
            return true;
        m_process.stop();
    }
    return false;
}

std::string Nginx::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> Nginx::log() const
{
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(m_folder + "/access.log"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Nginx::cacheFiles() const
{
    std::vector<std::string> files;
    // Each line of find's output becomes one path with its newline removed. If popen fails, the
    // list is empty.
    std::string command = "find " + m_folder + "/cache -type f";
    FILE* list = ::popen(command.c_str(), "r");
    char line[4096];
    while (list && std::fgets(line, sizeof line, list)) {
        std::string path = line;
        if (!path.empty() && path.back() == '\n')
            path.pop_back();
        files.push_back(path);
    }
    if (list)
        ::pclose(list);
    return files;
}

bool Socks5Proxy::start(const std::string& user, const std::string& password)
{
    if (!m_process.start({NIMRELAY_TEST_PYTHON, NIMRELAY_TEST_SOCKS5, "--user", user, "--password", password}))
        return false;
    // The script chooses and reports its own port, read the same way as in FileServer::start.
    std::string line = m_process.waitForLine("PORT ", 20);
    m_port = line.empty() ? 0 : std::atoi(line.c_str() + 5);
    return m_port > 0;
}

}  // namespace nimrelay_test
