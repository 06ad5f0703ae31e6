/*
 * Turns configuration text, proxy records and transfer outcomes into the transport's decisions
 * without touching the network, each function depending only on its arguments (and errno inside
 * strtol). URL schemes are matched case-insensitively, proxy hosts are checked and bracketed
 * before becoming a curl proxy address, and numeric options are range-checked, with out-of-range
 * values falling back to defaults or "no cap". A finished transfer is mapped to a Resume choice, a
 * status code, a message and a retry verdict.
 */
#include "network_rules.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace nimrelay {

namespace {

bool _has_scheme(const std::string& url, const char* scheme)
{
    size_t i = 0;
    for (; scheme[i]; ++i)
        if (i >= url.size() || std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

bool _is_label_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Labels are checked only for their first character and length, so an all-digit dotted IPv4
// address also passes as a host name.
bool _is_host_name(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        size_t end = dot == std::string::npos ? host.size() : dot;
        // Catches empty labels, including a leading, doubled or trailing dot: for "a." the last
        // pass has start == end == 2 and returns false.
        if (end == start || end - start > 63 || host[start] == '-')
            return false;
        for (size_t i = start; i < end; ++i)
            if (!_is_label_character(host[i]))
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
    return false;
}

bool _is_ipv6(const std::string& text)
{
    in6_addr address;
    // Zone suffixes ("%eth0"), prefixes ("/64") and blanks are refused before inet_pton, so only a
    // bare address reaches it.
    return text.find_first_of("%/ ") == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<long> _seconds_of(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Rejects trailing text ("30s"), values outside 1..3600 and overflow reported through errno;
    // strtol itself skips leading whitespace, so " 30" is accepted.
    if (errno != 0 || *end != '\0' || value < 1 || value > 3600)
        return std::nullopt;
    return value;
}

}  // namespace

bool isNetworkUrl(const std::string& url)
{
    return _has_scheme(url, "http://") || _has_scheme(url, "https://");
}

bool isHttpsUrl(const std::string& url)
{
    return _has_scheme(url, "https://");
}

ProxyType proxyTypeOf(int type)
{
    return type == NIMRELAY_PROXY_SOCKS5 ? ProxyType::kSocks5 : ProxyType::kHttp;
}

std::optional<std::string> proxyHostOf(const std::string& host)
{
    // "[::1]" is returned unchanged when its inside is IPv6; "[]" is too short for this branch and
    // then fails both later checks.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        return _is_ipv6(inner) ? std::optional<std::string>(host) : std::nullopt;
    }
    if (_is_ipv6(host))
        return "[" + host + "]";
    return _is_host_name(host) ? std::optional<std::string>(host) : std::nullopt;
}

std::optional<std::string> proxyAddress(int type, const std::string& host, uint16_t port)
{
    std::optional<std::string> plain = proxyHostOf(host);
    if (!plain || port == 0)
        return std::nullopt;
    std::string address = proxyTypeOf(type) == ProxyType::kSocks5 ? "socks5h://" : "http://";
    return address + *plain + ":" + std::to_string(port);
}

int64_t receiveCapBytes(long maxBandwidth)
{
    if (maxBandwidth <= 0)
        return 0;
    // A value whose byte count would overflow int64_t is treated as no cap (0) rather than
    // wrapping; 250 gives 250000.
    if (maxBandwidth > std::numeric_limits<int64_t>::max() / 1000)
        return 0;
    return static_cast<int64_t>(maxBandwidth) * 1000;
}

TlsFloor tlsFloorOf(long httpsLevel)
{
    return httpsLevel >= 2 ? TlsFloor::kTls13 : TlsFloor::kTls12;
}

Timeouts timeoutsFrom(const char* connectText, const char* stallText)
{
    Timeouts timeouts;
    if (std::optional<long> seconds = _seconds_of(connectText))
        timeouts.connectSeconds = *seconds;
    if (std::optional<long> seconds = _seconds_of(stallText))
        timeouts.stallSeconds = *seconds;
    return timeouts;
}

Resume resumeOf(uint64_t offset, long httpCode, std::optional<uint64_t> rangeStart)
{
    // With offset 1000, a 206 starting at 1000 appends, a 206 starting at 0 or with no parsed
    // range is refused, a 200 starts over, and any non-2xx is refused.
    if (httpCode == 206)
        return rangeStart && *rangeStart == offset ? Resume::kAppend : Resume::kRefused;
    if (httpCode >= 200 && httpCode < 300)
        return Resume::kStartOver;
    return Resume::kRefused;
}

std::optional<uint64_t> rangeStartOf(const std::string& contentRange)
{
    size_t i = 0;
    while (i < contentRange.size() && contentRange[i] == ' ')
        ++i;
    if (contentRange.compare(i, 6, "bytes ") != 0)
        return std::nullopt;
    i += 6;
    uint64_t first = 0;
    size_t digits = 0;
    for (; i < contentRange.size() && std::isdigit(static_cast<unsigned char>(contentRange[i])); ++i, ++digits) {
        // Conservative bound: any first that passes can take first * 10 + 9 without wrapping, so a
        // value near the top of uint64_t is refused rather than risked.
        if (first > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            return std::nullopt;
        first = first * 10 + static_cast<uint64_t>(contentRange[i] - '0');
    }
    if (digits == 0 || i >= contentRange.size() || contentRange[i] != '-')
        return std::nullopt;
    return first;
}

NIMRELAY_Status statusOf(Failure failure)
{
    switch (failure) {
    case Failure::kNone: return NIMRELAY_OK;
    case Failure::kConnect: return NIMRELAY_E_CONNECT;
    case Failure::kProxyConnect: return NIMRELAY_E_PROXY;
    case Failure::kProxyAuth: return NIMRELAY_E_PROXY_AUTH;
    case Failure::kTimeout: return NIMRELAY_E_TIMEOUT;
    case Failure::kTls: return NIMRELAY_E_TLS;
    case Failure::kHttp: return NIMRELAY_E_HTTP;
    case Failure::kCut: return NIMRELAY_E_TRANSFER;
    case Failure::kTooLarge: return NIMRELAY_E_SIZE_MISMATCH;
    case Failure::kWrite: return NIMRELAY_E_REPOSITORY_WRITE;
    case Failure::kBadAnswer: return NIMRELAY_E_BAD_ANSWER;
    case Failure::kOther: break;
    }
    // Reached by kOther and by any value outside the enumerators.
    return NIMRELAY_E_SOURCE_READ;
}

std::string describe(Failure failure, const std::string& url, long httpCode, const std::string& reason)
{
    std::string text;
    switch (failure) {
    // The bare URL, with no reason appended.
    case Failure::kNone: return url;
    case Failure::kConnect: text = "cannot connect to " + url; break;
    case Failure::kProxyConnect:
        text = (httpCode ? "proxy answered HTTP " + std::to_string(httpCode) : std::string("proxy failed")) + " for " +
               url;
        break;
    case Failure::kProxyAuth:
        text = "proxy refused the credentials" + (httpCode ? " (HTTP " + std::to_string(httpCode) + ")" : "") +
               " for " + url;
        break;
    case Failure::kTimeout: text = "timed out: " + url; break;
    case Failure::kTls: text = "TLS refused: " + url; break;
    case Failure::kHttp: text = "HTTP " + std::to_string(httpCode) + " from " + url; break;
    case Failure::kCut: text = "transfer cut off: " + url; break;
    case Failure::kTooLarge: text = "more bytes than declared from " + url; break;
    case Failure::kWrite: text = "cannot write what came from " + url; break;
    case Failure::kBadAnswer: text = "no usable answer to a resumed request for " + url; break;
    case Failure::kOther: text = "transfer failed: " + url; break;
    }
    if (!reason.empty())
        text += " (" + reason + ")";
    return text;
}

bool worthRetrying(Failure failure, bool progressed)
{
    // A timeout is never retried even after progress, and a cut with nothing received is not
    // either.
    return progressed && failure == Failure::kCut;
}

}  // namespace nimrelay
