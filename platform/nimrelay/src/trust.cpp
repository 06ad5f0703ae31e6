#include "trust.h"

#include "fd.h"

#include <cstdlib>

namespace nimrelay {

const char* const kDefaultTrustFolder = "/etc/nimrelay/trusted-keys";
const char* const kTrustFolderVariable = "NIMRELAY_TRUST_DIR";

namespace {

constexpr uint64_t kKeyCap = 16 * 1024;

bool _is_key_file(const std::string& name)
{
    return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pem") == 0;
}

}  // namespace

TrustedKeys loadTrustedKeys()
{
    const char* chosen = secure_getenv(kTrustFolderVariable);
    std::string path = chosen && *chosen ? chosen : kDefaultTrustFolder;
    TrustedKeys keys;
    Fd folder = openFolder(path);
    if (!folder.valid())
        return keys;
    for (const std::string& name : entryNames(folder.get())) {
        if (!_is_key_file(name))
            continue;
        // A key file that cannot be read still counts: the folder then trusts
        // nothing rather than everything.
        keys.any = true;
        OpenError error;
        Fd key = openRegularBeneath(folder.get(), name, kKeyCap, error);
        std::optional<std::string> pem = key.valid() ? readAll(key.get(), kKeyCap) : std::nullopt;
        if (pem)
            keys.pems.push_back(std::move(*pem));
    }
    return keys;
}

NIMRELAY_Status judgeCatalogue(const CatalogueFacts& facts)
{
    if (facts.keysTrusted || facts.requiresSignature) {
        if (facts.signature == SignatureState::kAbsent)
            return NIMRELAY_E_UNSIGNED;
        if (facts.signature == SignatureState::kInvalid || !facts.keysTrusted)
            return NIMRELAY_E_SIGNATURE;
        if (!facts.version || !facts.expires)
            return NIMRELAY_E_CATALOGUE;
    }
    if (facts.expires && facts.now >= *facts.expires)
        return NIMRELAY_E_EXPIRED;
    if (facts.version && facts.accepted && *facts.version < *facts.accepted)
        return NIMRELAY_E_ROLLBACK;
    return NIMRELAY_OK;
}

}  // namespace nimrelay
