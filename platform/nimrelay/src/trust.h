// Whether a catalogue may be used, and where trusted keys live.
//
// The trust folder holds public keys, one PEM file ("*.pem") each. It is
// /etc/nimrelay/trusted-keys unless the environment variable
// NIMRELAY_TRUST_DIR names another one (ignored in set-user-id programs).
// When it holds a key, or when the source crosses a network, a catalogue must
// carry a valid signature by one of the keys, a version and an expiry time.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

extern const char* const kDefaultTrustFolder;
extern const char* const kTrustFolderVariable;

struct TrustedKeys {
    bool any = false;  // the folder holds at least one key file
    std::vector<std::string> pems;
};
TrustedKeys loadTrustedKeys();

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
