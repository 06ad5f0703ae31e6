// The decisions of the network transport, as plain functions of their inputs:
// which URLs go over the network, how a source's proxy record becomes a proxy
// address, what the options mean, how a transfer's outcome becomes a status
// and whether a partial file may be continued.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nimrelay {

// http:// and https:// (any letter case of the scheme).
bool isNetworkUrl(const std::string& url);
bool isHttpsUrl(const std::string& url);

// The proxy type of a source's proxy record; anything but 1 is an HTTP proxy.
enum class ProxyType { kHttp = 0, kSocks5 = 1 };
ProxyType proxyTypeOf(int type);

// A proxy host as it goes into a URL: a host name (dot-separated labels of
// letters, digits, '-' and '_', none empty or starting with '-'), an IPv4
// address, or an IPv6 address with or without brackets (always bracketed in
// the answer). Nothing for anything else: a scheme, a path, user@, blanks.
std::optional<std::string> proxyHostOf(const std::string& host);

// "scheme://host:port" for curl, names resolved by a SOCKS5 proxy. Nothing when
// the host is not a plain host (proxyHostOf) or the port is 0: a proxy record
// that cannot be used as given is refused, never replaced by a direct transfer.
std::optional<std::string> proxyAddress(int type, const std::string& host, uint16_t port);

// maxbandwidth is in kilobytes (1000 bytes) per second; 0 or less is no cap.
int64_t receiveCapBytes(long maxBandwidth);

// httpslevel 2 and above ask for TLS 1.3; anything less for TLS 1.2. No value
// allows an older version or turns certificate or host-name checks off.
enum class TlsFloor { kTls12, kTls13 };
TlsFloor tlsFloorOf(long httpsLevel);

struct Timeouts {
    long connectSeconds = 30;
    long stallSeconds = 60;  // less than one byte per second for this long
};
// The defaults, changed by NIMRELAY_CONNECT_TIMEOUT and NIMRELAY_STALL_TIMEOUT
// (whole seconds, 1 to 3600) when they are set to such a number.
Timeouts timeoutsFrom(const char* connectText, const char* stallText);

// What a transfer that asked to continue at offset got back.
enum class Resume { kAppend, kStartOver, kRefused };
// status 206 continues only when its Content-Range starts at the offset; any
// 2xx without a range starts the file over.
Resume resumeOf(uint64_t offset, long httpCode, std::optional<uint64_t> rangeStart);
// The first byte of a "Content-Range: bytes FIRST-LAST/SIZE" header value.
std::optional<uint64_t> rangeStartOf(const std::string& contentRange);

// The coarse failure a transfer ended with, as the transport sees it.
enum class Failure {
    kNone,
    kConnect,       // name lookup or connection refused
    kProxyConnect,  // the proxy could not be reached or would not tunnel
    kProxyAuth,     // the proxy answered 407
    kTimeout,       // connect timeout or stalled transfer
    kTls,           // handshake, version or certificate refused
    kHttp,          // the server answered with an error code
    kCut,           // the connection ended before the whole body
    kTooLarge,      // more bytes than the caller allowed
    kWrite,         // the temporary file could not be written
    kBadAnswer,     // the answer to a continued transfer continued nothing, every time
    kOther
};
NIMRELAY_Status statusOf(Failure failure);
// The text of a failure naming the URL, and the HTTP code where there is one.
std::string describe(Failure failure, const std::string& url, long httpCode, const std::string& reason);

// A transfer that was cut after making progress is worth continuing; a
// stalled one is not, as its server would most likely stall again.
bool worthRetrying(Failure failure, bool progressed);

}  // namespace nimrelay
