// Whether a catalogue may be used, and where trusted keys live.
//
// The trust folder holds public keys, one PEM file ("*.pem") each. It is
// /etc/nimrelay/trusted-keys unless the environment variable
// NIMRELAY_TRUST_DIR names another one (ignored in set-user-id programs).
// When it holds a key, or when the source crosses a network, a catalogue must
// carry a valid signature by one of the keys, a version and an expiry time.
//
// As with a login daemon's strict modes, the folder and each key file must be
// owned by root or the effective user and writable by nobody else; a folder
// or file that is not, or a file that is no regular file or holds anything but
// Ed25519 public keys, is ignored and named in the operation's status text. An
// ignored file, or an ignored folder, still counts as a key: what would have
// been trusted is then refused rather than let through unsigned.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

extern const char* const kDefaultTrustFolder;
extern const char* const kTrustFolderVariable;

struct TrustedKeys {
    bool any = false;                  // the folder holds at least one key file, or is ignored
    std::vector<std::string> pems;     // one key each
    std::vector<std::string> ignored;  // "<path>: why", for the status text
};
TrustedKeys loadTrustedKeys();

// Why a file or folder of trust is not to be used by the effective user euid:
// owned by another user than root or euid, or writable by group or others.
std::optional<std::string> ownershipProblem(uid_t owner, mode_t mode, uid_t euid);
// The same for the file at path, read without following a link at its end;
// nothing when it is fine or missing.
std::optional<std::string> fileTrustProblem(const std::string& path);

enum class SignatureState { kAbsent, kInvalid, kValid };

struct CatalogueFacts {
    bool keysTrusted = false;
    bool requiresSignature = false;  // the source crosses a network
    SignatureState signature = SignatureState::kAbsent;
    std::optional<uint64_t> version;
    std::optional<int64_t> expires;
    std::optional<uint64_t> accepted;  // highest version accepted from the source before
    int64_t now = 0;
};

// NIMRELAY_OK, or why the catalogue is refused.
NIMRELAY_Status judgeCatalogue(const CatalogueFacts& facts);

}  // namespace nimrelay
