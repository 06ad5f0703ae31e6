#include "transport_http.h"

#include "digest.h"
#include "trust.h"

#include "fdio/fdio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nimrelay {

const char* const kDefaultCaFile = "/etc/nimrelay/ca.pem";
const char* const kCaFileVariable = "NIMRELAY_CA_FILE";

namespace {

constexpr int kAttempts = 4;
constexpr long kMaxRedirects = 5;
constexpr long kBufferSize = 256 * 1024;
constexpr long kCappedBufferSize = 16 * 1024;
// curl hands the body over in pieces of 16 kB at most; they are gathered into
// writes of this size (which, with curl's buffer, stays within a core's
// cache), or of what arrived within kWriteInterval on a slow link, so that
// progress still comes as bytes arrive.
constexpr size_t kWriteSize = 256 * 1024;
constexpr auto kWriteInterval = std::chrono::milliseconds(100);
constexpr uint64_t kWriteBackStep = 2 * 1024 * 1024;
constexpr off_t kMaxCaFileSize = 4 * 1024 * 1024;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool _global_init()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// The extra CA file is read like any file that is not ours alone: no links,
// no special files, bounded size; and, like a trusted key, only when owned by
// root or the effective user and writable by nobody else.
std::string _read_ca_file(const std::string& path)
{
    if (path.empty())
        return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string text;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxCaFileSize &&
        !ownershipProblem(info.st_uid, info.st_mode, ::geteuid())) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        fdio::ReadUpTo(fd, &text[0], text.size(), done);  // what arrived before an error is kept
        text.resize(done);
    }
    ::close(fd);
    return text;
}

// Adds the extra certificates to the store curl filled from the system.
CURLcode _add_extra_certificates(CURL*, void* sslContext, void* pem)
{
    const std::string& text = *static_cast<const std::string*>(pem);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio)
        return CURLE_OUT_OF_MEMORY;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    ERR_clear_error();
    BIO_free(bio);
    return CURLE_OK;
}

struct Transfer {
    CURL* curl = nullptr;
    int fd = -1;
    uint64_t offset = 0;    // asked to continue here
    uint64_t position = 0;  // where the next byte goes
    uint64_t limit = 0;
    bool decided = false;
    bool tooLarge = false;
    bool writeFailed = false;
    bool startOver = false;  // the answer cannot continue the file
    bool progressed = false;
    std::string contentRange, etag, lastModified;
    const std::function<void(uint64_t)>* progress = nullptr;
    RunningDigest* digest = nullptr;
    char* buffer = nullptr;  // kWriteSize bytes
    size_t pending = 0;      // bytes in buffer, which end at position
    std::chrono::steady_clock::time_point lastWrite;
    uint64_t writtenBack = 0;  // bytes up to which write-back was started
    int64_t cap = 0;           // bytes per second, 0 for none
    uint64_t paced = 0;
    std::chrono::steady_clock::time_point pacingStart;
    RateGuard* guard = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool tooSlow = false;
    bool pastDeadline = false;
};

int64_t _milliseconds(std::chrono::steady_clock::time_point moment)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

// Called by curl at least once a second while a transfer runs, whether bytes
// arrive or not; a non-zero answer ends the transfer.
int _on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (now >= transfer->deadline) {
        transfer->pastDeadline = true;
        return 1;
    }
    if (!transfer->guard->keepsUp(_milliseconds(now), static_cast<uint64_t>(std::max<curl_off_t>(0, received)))) {
        transfer->tooSlow = true;
        return 1;
    }
    return 0;
}

// curl's own limit lets whole socket buffers through at once on a fast link,
// so the body is also paced here: the callback waits until the bytes taken so
// far fit the cap, which stops reading from the socket meanwhile.
void _pace(Transfer& transfer, size_t size)
{
    if (transfer.cap <= 0)
        return;
    auto now = std::chrono::steady_clock::now();
    if (transfer.paced == 0)
        transfer.pacingStart = now;
    transfer.paced += size;
    auto due = transfer.pacingStart +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                   static_cast<double>(transfer.paced) / static_cast<double>(transfer.cap)));
    if (due > now)
        std::this_thread::sleep_for(due - now);
}

// A small receive buffer keeps the kernel from taking far more than the cap
// ahead of the pacing.
int _small_receive_buffer(void* user, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int64_t cap = *static_cast<const int64_t*>(user);
        int size = static_cast<int>(std::min<int64_t>(std::max<int64_t>(cap / 2, 8192), 262144));
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return CURL_SOCKOPT_OK;
}

std::string _header_value(const char* line, size_t size, const char* name)
{
    size_t length = std::strlen(name);
    if (size <= length || strncasecmp(line, name, length) != 0)
        return {};
    std::string value(line + length, size - length);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

size_t _on_header(char* line, size_t, size_t size, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    // Each answer (a proxy's, a redirect's, the final one) starts afresh.
    if (size >= 5 && std::strncmp(line, "HTTP/", 5) == 0) {
        transfer->contentRange.clear();
        transfer->etag.clear();
        transfer->lastModified.clear();
    }
    std::string value;
    if (!(value = _header_value(line, size, "content-range:")).empty())
        transfer->contentRange = value;
    else if (!(value = _header_value(line, size, "etag:")).empty())
        transfer->etag = value;
    else if (!(value = _header_value(line, size, "last-modified:")).empty())
        transfer->lastModified = value;
    return size;
}

bool _decide(Transfer& transfer)
{
    long code = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &code);
    Resume resume = transfer.offset == 0 && code >= 200 && code < 300
                        ? Resume::kStartOver
                        : resumeOf(transfer.offset, code, rangeStartOf(transfer.contentRange));
    if (resume == Resume::kRefused) {
        transfer.startOver = true;
        return false;
    }
    if (resume == Resume::kStartOver) {
        if (::ftruncate(transfer.fd, 0) != 0) {
            transfer.writeFailed = true;
            return false;
        }
        transfer.position = 0;
        transfer.writtenBack = 0;
        if (transfer.digest)
            transfer.digest->restart();
    } else {
        transfer.position = transfer.offset;
    }
    transfer.decided = true;
    return true;
}

bool _write_at(Transfer& transfer, const char* data, size_t size, uint64_t at)
{
    if (!fdio::WriteAllAt(transfer.fd, data, size, at))
        return false;
    if (transfer.digest)
        transfer.digest->add(at, data, size);
    // Starting the disk writes as the file grows leaves little for the
    // caller's final flush.
    uint64_t end = at + size;
    if (end >= transfer.writtenBack + kWriteBackStep) {
        ::sync_file_range(transfer.fd, static_cast<off_t>(transfer.writtenBack),
                          static_cast<off_t>(end - transfer.writtenBack), SYNC_FILE_RANGE_WRITE);
        transfer.writtenBack = end;
    }
    transfer.lastWrite = std::chrono::steady_clock::now();
    if (*transfer.progress)
        (*transfer.progress)(size);
    return true;
}

// Writes what the buffer holds; after a failure the file counts only up to
// the buffer's first byte.
bool _flush(Transfer& transfer)
{
    if (transfer.pending == 0)
        return true;
    uint64_t at = transfer.position - transfer.pending;
    size_t size = transfer.pending;
    transfer.pending = 0;
    if (_write_at(transfer, transfer.buffer, size, at))
        return true;
    transfer.position = at;
    transfer.writeFailed = true;
    return false;
}

size_t _on_body(char* data, size_t, size_t size, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->decided && !_decide(*transfer))
        return 0;
    if (transfer->position + size > transfer->limit) {
        transfer->tooLarge = true;
        return 0;
    }
    if (transfer->pending + size > kWriteSize && !_flush(*transfer))
        return 0;
    if (size >= kWriteSize) {
        if (!_write_at(*transfer, data, size, transfer->position)) {
            transfer->writeFailed = true;
            return 0;
        }
    } else {
        std::memcpy(transfer->buffer + transfer->pending, data, size);
        transfer->pending += size;
    }
    transfer->position += size;
    transfer->progressed = true;
    if ((transfer->pending == kWriteSize || std::chrono::steady_clock::now() - transfer->lastWrite >= kWriteInterval) &&
        !_flush(*transfer))
        return 0;
    _pace(*transfer, size);
    return size;
}

// Some proxies answer wrong credentials with 401 rather than 407; the relay
// sends no credentials to update servers, so a 401 that came through a proxy
// given credentials is that proxy's refusal.
Failure _failure_of(CURLcode code, const Transfer& transfer, bool viaProxy, bool viaHttpProxy, bool proxyCredentials,
                    long httpCode)
{
    long connectCode = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 401 || connectCode == 407 || httpCode == 407 || (httpCode == 401 && proxyCredentials))
        return Failure::kProxyAuth;
    if (connectCode >= 300)
        return Failure::kProxyConnect;
    // Through an HTTP proxy, a plain http request's gateway errors are the
    // proxy's: it could not reach the update source.
    if (viaHttpProxy && (httpCode == 502 || httpCode == 504))
        return Failure::kProxyConnect;
    switch (code) {
    case CURLE_OK: return httpCode >= 200 && httpCode < 300 ? Failure::kNone : Failure::kHttp;
    case CURLE_HTTP_RETURNED_ERROR: return Failure::kHttp;
    case CURLE_WRITE_ERROR:
        return transfer.tooLarge ? Failure::kTooLarge : transfer.startOver ? Failure::kBadAnswer : Failure::kWrite;
    case CURLE_FILESIZE_EXCEEDED: return Failure::kTooLarge;
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::kProxyConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return viaProxy ? Failure::kProxyConnect : Failure::kConnect;
    case CURLE_PROXY: {
        long proxyError = 0;
        curl_easy_getinfo(transfer.curl, CURLINFO_PROXY_ERROR, &proxyError);
        return proxyError == CURLPX_USER_REJECTED || proxyError == CURLPX_NO_AUTH || proxyError == CURLPX_SEND_AUTH
                   ? Failure::kProxyAuth
                   : Failure::kProxyConnect;
    }
    case CURLE_OPERATION_TIMEDOUT: return Failure::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED: return Failure::kTls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Failure::kCut;
    default: return Failure::kOther;
    }
}

void _set_common_options(CURL* curl, const HttpRequest& request, Transfer& transfer, char* errorText,
                         const std::string& extraPem)
{
    const NetworkSettings& settings = request.settings;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "nimrelay/1.0");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may move to another server but never from https to http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttpsUrl(request.url) ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     receiveCapBytes(settings.maxBandwidth) > 0 ? kCappedBufferSize : kBufferSize);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.timeouts.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.timeouts.stallSeconds);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    transfer.cap = receiveCapBytes(settings.maxBandwidth);
    if (transfer.cap > 0) {
        curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(transfer.cap));
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, _small_receive_buffer);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer.cap);
    }

    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     tlsFloorOf(settings.httpsLevel) == TlsFloor::kTls13 ? CURL_SSLVERSION_TLSv1_3
                                                                         : CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extraPem.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, _add_extra_certificates);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extraPem);
    }

    // Only the source's own proxy record counts; proxy variables in the
    // environment are ignored, no_proxy included, which would otherwise send
    // a proxied transfer direct. A record that gives no usable proxy never
    // gets this far (see fetch).
    std::optional<std::string> proxy =
        request.proxy.present ? proxyAddress(request.proxy.type, request.proxy.host, request.proxy.port) : std::nullopt;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (proxy && !request.proxy.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxy.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, _on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
}

}  // namespace

NetworkSettings networkSettingsFromEnvironment(const TransferOptions& options)
{
    NetworkSettings settings;
    settings.maxBandwidth = options.maxBandwidth;
    settings.httpsLevel = options.httpsLevel;
    settings.timeouts = timeoutsFrom(std::getenv("NIMRELAY_CONNECT_TIMEOUT"), std::getenv("NIMRELAY_STALL_TIMEOUT"));
    settings.bounds = transferBoundsFrom(std::getenv(kMinRateVariable), std::getenv(kRateWindowVariable),
                                         receiveCapBytes(options.maxBandwidth));
    const char* caFile = std::getenv(kCaFileVariable);
    settings.extraCaFile = caFile && *caFile ? caFile : kDefaultCaFile;
    return settings;
}

HttpSession::HttpSession() = default;

HttpSession::~HttpSession()
{
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

HttpResult fetchHttp(const HttpRequest& request)
{
    HttpSession session;
    return session.fetch(request);
}

HttpResult HttpSession::fetch(const HttpRequest& request)
{
    HttpResult result;
    if (!isNetworkUrl(request.url) || request.fd < 0) {
        result.status = NIMRELAY_E_SOURCE_LOCATION;
        result.failure = Failure::kOther;
        result.detail = request.url;
        return result;
    }
    if (!_global_init()) {
        result.status = NIMRELAY_E_FAILED;
        result.detail = "cannot start the network library";
        return result;
    }
    bool viaProxy = request.proxy.present;
    if (viaProxy && !proxyAddress(request.proxy.type, request.proxy.host, request.proxy.port)) {
        result.status = NIMRELAY_E_ARGUMENT;
        result.failure = Failure::kOther;
        result.detail = "the proxy is not a plain host and a port from 1 to 65535";
        return result;
    }
    bool proxyCredentials = viaProxy && !request.proxy.user.empty();
    bool viaHttpProxy = viaProxy && proxyTypeOf(request.proxy.type) == ProxyType::kHttp && !isHttpsUrl(request.url);
    if (isHttpsUrl(request.url) && !m_caRead) {
        m_extraPem = _read_ca_file(request.settings.extraCaFile);
        m_caRead = true;
    }
    const std::string& extraPem = m_extraPem;
    if (!m_curl && !(m_curl = curl_easy_init())) {
        result.status = NIMRELAY_E_MEMORY;
        return result;
    }
    if (!m_buffer)
        m_buffer.reset(new (std::nothrow) char[kWriteSize]);
    if (!m_buffer) {
        result.status = NIMRELAY_E_MEMORY;
        return result;
    }
    uint64_t offset = request.resumeOffset;
    const TransferBounds& bounds = request.settings.bounds;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs(request.kind, request.limit, bounds));
    for (int attempt = 1;; ++attempt) {
        // Options start afresh; kept-alive connections, TLS sessions and the
        // loaded CA store stay with the handle.
        curl_easy_reset(m_curl);
        CURL* curl = m_curl;
        Transfer transfer;
        transfer.curl = curl;
        transfer.fd = request.fd;
        transfer.offset = offset;
        transfer.position = offset;
        transfer.limit = request.limit;
        transfer.progress = &request.progress;
        transfer.digest = request.digest;
        transfer.buffer = m_buffer.get();
        transfer.lastWrite = std::chrono::steady_clock::now();
        RateGuard guard(bounds, _milliseconds(transfer.lastWrite));
        transfer.guard = &guard;
        transfer.deadline = deadline;
        char errorText[CURL_ERROR_SIZE] = {};
        _set_common_options(curl, request, transfer, errorText, extraPem);

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto addHeader = [&](const std::string& line) {
            curl_slist* list = curl_slist_append(headers.get(), line.c_str());
            if (list) {
                headers.release();
                headers.reset(list);
            }
        };
        // A plain range rather than curl's resume, which fails outright on a
        // server that ignores ranges instead of letting the file start over.
        std::string range = std::to_string(offset) + "-";
        if (offset > 0) {
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        } else if (request.conditional) {
            if (!request.conditional->etag.empty())
                addHeader("If-None-Match: " + request.conditional->etag);
            if (!request.conditional->lastModified.empty())
                addHeader("If-Modified-Since: " + request.conditional->lastModified);
        }
        if (headers)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

        CURLcode code = curl_easy_perform(curl);
        // What arrived before a failure stays: a resume continues after it.
        if (!_flush(transfer))
            code = CURLE_WRITE_ERROR;
        long httpCode = 0, connectCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (code == CURLE_OK && httpCode == 304 && request.conditional && offset == 0) {
            result.failure = Failure::kNone;
            result.status = NIMRELAY_OK;
            result.notModified = true;
            result.validators = {transfer.etag, transfer.lastModified};
            return result;
        }
        // A body-less success (an empty file) never reaches the body callback.
        if (code == CURLE_OK && !transfer.decided && httpCode >= 200 && httpCode < 300 && !_decide(transfer))
            code = CURLE_WRITE_ERROR;
        Failure failure = _failure_of(code, transfer, viaProxy, viaHttpProxy, proxyCredentials, httpCode);
        std::string reason = errorText;
        if (failure != Failure::kNone && (transfer.pastDeadline || std::chrono::steady_clock::now() >= deadline)) {
            failure = Failure::kTimeout;
            reason = "not done within " + std::to_string(deadlineMs(request.kind, request.limit, bounds) / 1000) + " s";
        } else if (failure != Failure::kNone && transfer.tooSlow) {
            failure = Failure::kTimeout;
            reason = "fewer than " + std::to_string(bounds.minRate) + " bytes a second over " +
                     std::to_string(bounds.windowSeconds) + " s";
        }
        if (failure == Failure::kNone) {
            result.failure = Failure::kNone;
            result.status = NIMRELAY_OK;
            result.size = transfer.position;
            result.validators = {transfer.etag, transfer.lastModified};
            return result;
        }
        if (offset > 0 && httpCode == 416)
            transfer.startOver = true;
        bool again = attempt < kAttempts && (transfer.startOver || worthRetrying(failure, transfer.progressed));
        if (!again) {
            result.failure = failure;
            result.httpCode = httpCode;
            result.status = statusOf(failure);
            result.detail = describe(failure, request.url, httpCode ? httpCode : connectCode, reason);
            return result;
        }
        // An answer that cannot continue the file (416, a range elsewhere)
        // starts over; otherwise continue after what has arrived.
        offset = transfer.startOver ? 0 : (transfer.decided ? transfer.position : offset);
        if (transfer.startOver && ::ftruncate(request.fd, 0) != 0) {
            result.status = NIMRELAY_E_REPOSITORY_WRITE;
            result.detail = describe(Failure::kWrite, request.url, 0, "");
            return result;
        }
        if (transfer.startOver && request.digest)
            request.digest->restart();
    }
}

namespace {

// A folder served over HTTP: file paths are appended to the source's URL.
class HttpTransport : public Transport {
public:
    HttpTransport(const SourceLocation& location, const TransferOptions& options)
        : m_base(location.url), m_proxy(location.proxy), m_settings(networkSettingsFromEnvironment(options))
    {
        size_t query = m_base.find_first_of("?#");
        if (query != std::string::npos)
            m_base.erase(query);
        while (!m_base.empty() && m_base.back() == '/')
            m_base.pop_back();
    }

    FetchResult fetch(const FetchRequest& request) override
    {
        HttpRequest http;
        http.url = m_base + "/" + request.relative;
        http.proxy = m_proxy;
        http.settings = m_settings;
        http.fd = request.fd;
        http.resumeOffset = request.resumeOffset;
        http.limit = request.limit;
        http.kind = request.kind;
        http.conditional = request.conditional;
        http.progress = request.progress;
        http.digest = request.digest;
        HttpResult answer = m_session.fetch(http);

        FetchResult result;
        result.status = answer.status;
        result.detail = answer.detail;
        result.size = answer.size;
        result.notModified = answer.notModified;
        result.validators = answer.validators;
        result.outcome = outcomeOf(answer);
        return result;
    }

    bool requiresSignature() const override { return true; }

private:
    static FetchOutcome outcomeOf(const HttpResult& answer)
    {
        if (answer.status > 0)
            return FetchOutcome::kDone;
        if (answer.failure == Failure::kHttp && (answer.httpCode == 404 || answer.httpCode == 410))
            return FetchOutcome::kMissing;
        if (answer.failure == Failure::kTooLarge)
            return FetchOutcome::kTooLong;
        if (answer.failure == Failure::kWrite)
            return FetchOutcome::kTargetFailed;
        return FetchOutcome::kSourceFailed;
    }

    std::string m_base;
    ProxySettings m_proxy;
    NetworkSettings m_settings;
    HttpSession m_session;
};

}  // namespace

std::unique_ptr<Transport> makeHttpTransport(const SourceLocation& location, const TransferOptions& options)
{
    return std::make_unique<HttpTransport>(location, options);
}

}  // namespace nimrelay
