// How bytes of an update source reach the relay.
//
// A transport only moves the bytes of one file of its source into a file that
// the caller opened (a temporary file in the repository, or an anonymous file
// for the catalogue); it decides nothing about them. The caller verifies what
// arrived (size and SHA-256 from the catalogue, the catalogue's signature)
// before anything enters the repository, and only the repository code renames
// files into place and writes server.ini, under the repository's lock.
//
// To add a transport: implement Transport::fetch for one kind of location,
// and let makeTransport return it for the locations it serves. A transport
// whose bytes cross a network answers true to requiresSignature: catalogues
// from it are refused unless a trusted key signed them.
#pragma once

#include "nimrelay/nimrelay.h"
#include "transfer_bounds.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nimrelay {

class RunningDigest;

struct ProxySettings {
    bool present = false;
    int type = 0;
    std::string host, user, password;
    uint16_t port = 0;
};

struct SourceLocation {
    std::string url;     // as the caller gave it
    std::string folder;  // for a local source: the folder; empty otherwise
    ProxySettings proxy;
};

// What a network source remembers of an answer, sent back so that an
// unchanged file costs one short reply.
struct Validators {
    std::string etag, lastModified;
    bool empty() const { return etag.empty() && lastModified.empty(); }
};

// The caller's options that shape transfers (option ids 0 and 15).
struct TransferOptions {
    long maxBandwidth = 0;  // kilobytes (1000 bytes) per second; 0 or less: no cap
    long httpsLevel = 0;    // 2 and above: TLS 1.3 at least; otherwise TLS 1.2 at least
};

struct FetchRequest {
    std::string relative;                     // path of the file inside the source, already checked to stay inside
    int fd = -1;                              // written at its current end, from resumeOffset of the file on
    uint64_t resumeOffset = 0;                // bytes of the file already in fd
    uint64_t limit = 0;                       // most bytes the whole file may have; more is kTooLong
    FetchKind kind = FetchKind::kFile;        // network sources: what the deadline is derived from
    std::function<void(uint64_t)> progress;   // bytes added by each write
    const Validators* conditional = nullptr;  // network sources: answer notModified when unchanged
    RunningDigest* digest = nullptr;          // when given, told of every write
};

enum class FetchOutcome { kDone, kMissing, kUnsafe, kTooLong, kSourceFailed, kTargetFailed };

struct FetchResult {
    FetchOutcome outcome = FetchOutcome::kSourceFailed;
    NIMRELAY_Status status = NIMRELAY_E_SOURCE_READ;  // the status a failure gives
    std::string detail;
    uint64_t size = 0;         // bytes of the file in fd at the end
    bool notModified = false;  // kDone with nothing written: the conditional request matched
    Validators validators;     // of the answer, when the source gives them
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual FetchResult fetch(const FetchRequest& request) = 0;
    virtual bool requiresSignature() const = 0;
};

// Nothing for a location no transport serves.
std::unique_ptr<Transport> makeTransport(const SourceLocation& location, const TransferOptions& options);

// The local folder transport (a folder path or a file:// URL).
std::unique_ptr<Transport> makeFolderTransport(const std::string& folder);

// The network transport (an http:// or https:// URL of a folder).
std::unique_ptr<Transport> makeHttpTransport(const SourceLocation& location, const TransferOptions& options);

}  // namespace nimrelay
