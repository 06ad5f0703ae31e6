// Moves one file from an http:// or https:// URL into a temporary file that
// the caller created; whether the bytes may be used is decided elsewhere.
#pragma once

#include "nimrelay/nimrelay.h"
#include "network_rules.h"
#include "transfer_bounds.h"
#include "transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nimrelay {

struct NetworkSettings {
    long maxBandwidth = 0;  // kB/s
    long httpsLevel = 0;
    Timeouts timeouts;
    TransferBounds bounds;
    std::string extraCaFile;  // PEM certificates trusted beside the system store
};

// The default extra CA file and the variable that names another one.
extern const char* const kDefaultCaFile;
extern const char* const kCaFileVariable;
// The settings that do not come from the caller: timeouts, transfer bounds
// and extra CA file from the environment, else the defaults.
NetworkSettings networkSettingsFromEnvironment(const TransferOptions& options);

struct HttpRequest {
    std::string url;
    ProxySettings proxy;
    NetworkSettings settings;
    int fd = -1;                // the temporary file, written from resumeOffset on
    uint64_t resumeOffset = 0;  // bytes already in fd from an earlier try
    uint64_t limit = 0;         // most bytes the whole file may have
    FetchKind kind = FetchKind::kFile;
    const Validators* conditional = nullptr;
    std::function<void(uint64_t)> progress;  // bytes added by each write
    RunningDigest* digest = nullptr;         // when given, told of every write
};

struct HttpResult {
    Failure failure = Failure::kOther;
    long httpCode = 0;  // of a failed answer
    NIMRELAY_Status status = NIMRELAY_E_FAILED;
    std::string detail;  // names the URL, and the HTTP code where there is one
    bool notModified = false;
    uint64_t size = 0;      // bytes in fd at the end
    Validators validators;  // of the answer
};

// Fetches of one source in turn: kept-alive connections, TLS sessions and the
// loaded CA store serve the next fetch. One thread at a time.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    // A cut transfer is continued with a range request a few times; a server
    // that ignores ranges makes the file start over. A transfer below the
    // minimum rate, or not done by the deadline of its kind and size, ends
    // with Failure::kTimeout and is not tried again.
    HttpResult fetch(const HttpRequest& request);

private:
    void* m_curl = nullptr;            // the curl handle
    std::unique_ptr<char[]> m_buffer;  // received bytes on their way to the file
    bool m_caRead = false;
    std::string m_extraPem;
};

// One fetch in a session of its own.
HttpResult fetchHttp(const HttpRequest& request);

}  // namespace nimrelay
