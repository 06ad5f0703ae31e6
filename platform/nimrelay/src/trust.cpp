/*
 * Gathers the public keys that catalogues may be signed with, and decides whether a catalogue may
 * be used. loadTrustedKeys takes the folder from the environment or the default. It checks the
 * folder's owner and mode through the open descriptor, then reads each "*.pem" entry through
 * openRegularBeneath, checks it the same way and parses it with publicKeysOf. ownershipProblem is
 * the single rule behind every owner and mode check. judgeCatalogue combines the key state with
 * the catalogue's signature, expiry and version.
 */
#include "trust.h"

#include "fd.h"
#include "signature.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

const char* const kDefaultTrustFolder = "/etc/nimrelay/trusted-keys";
const char* const kTrustFolderVariable = "NIMRELAY_TRUST_DIR";

namespace {

constexpr uint64_t kKeyCap = 16 * 1024;

bool _is_key_file(const std::string& name)
{
    // The name must be longer than ".pem" itself and must not start with a dot, so "a.pem" is read
    // while ".pem" and ".old.pem" are skipped.
    return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pem") == 0;
}

// fstat on the open descriptor means the object whose owner and mode are judged is the same one
// that is then read.
std::optional<std::string> _problem_of(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::string("cannot be examined");
    return ownershipProblem(info.st_uid, info.st_mode, ::geteuid());
}

// The keys of one file, or why it is ignored.
std::optional<std::string> _read_keys(int folder, const std::string& name, std::vector<std::string>& pems)
{
    OpenError error;
    Fd key = openRegularBeneath(folder, name, kKeyCap, error);
    if (!key.valid())
        return std::string(error == OpenError::kUnsafe     ? "a link or not a regular file"
                           : error == OpenError::kTooLarge ? "larger than 16 KiB"
                                                           : "cannot be read");
    if (std::optional<std::string> problem = _problem_of(key.get()))
        return problem;
    std::optional<std::string> pem = readAll(key.get(), kKeyCap);
    std::optional<std::vector<std::string>> keys = pem ? publicKeysOf(*pem) : std::nullopt;
    if (!keys)
        return std::string(pem ? "not only Ed25519 public keys" : "cannot be read");
    // Keys are added only when every step succeeds, so a rejected file adds none.
    pems.insert(pems.end(), keys->begin(), keys->end());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ownershipProblem(uid_t owner, mode_t mode, uid_t euid)
{
    // Root or the effective user may own it. For example, owner 1000 under euid 0 gives "owned by
    // user 1000".
    if (owner != 0 && owner != euid)
        return "owned by user " + std::to_string(owner);
    if (mode & (S_IWGRP | S_IWOTH))
        return std::string("writable by group or others");
    return std::nullopt;
}

std::optional<std::string> fileTrustProblem(const std::string& path)
{
    // O_NOFOLLOW makes a link at the end fail with ELOOP. O_NONBLOCK keeps the open from waiting
    // on a FIFO.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return errno == ENOENT
                   ? std::nullopt
                   : std::optional<std::string>(path + (errno == ELOOP ? ": a link" : ": cannot be opened"));
    std::optional<std::string> problem = _problem_of(fd.get());
    return problem ? std::optional<std::string>(path + ": " + *problem) : std::nullopt;
}

TrustedKeys loadTrustedKeys()
{
    // secure_getenv gives null in set-user-id programs, and an empty value also falls back to the
    // default folder.
    const char* chosen = secure_getenv(kTrustFolderVariable);
    std::string path = chosen && *chosen ? chosen : kDefaultTrustFolder;
    TrustedKeys keys;
    Fd folder = openFolder(path);
    // A folder that cannot be opened leaves any false, so the catalogue is judged as if there were
    // no keys.
    if (!folder.valid())
        return keys;
    if (std::optional<std::string> problem = _problem_of(folder.get())) {
        keys.any = true;
        keys.ignored.push_back(path + ": " + *problem);
        return keys;
    }
    for (const std::string& name : entryNames(folder.get())) {
        if (!_is_key_file(name))
            continue;
        // This is set before reading, so a file rejected below still demands a signature that no
        // loaded key can then satisfy.
        keys.any = true;
        if (std::optional<std::string> problem = _read_keys(folder.get(), name, keys.pems))
            keys.ignored.push_back(path + "/" + name + ": " + *problem);
    }
    return keys;
}

NIMRELAY_Status judgeCatalogue(const CatalogueFacts& facts)
{
    // Once a signature is needed, a missing one, an invalid one, or having no usable key refuses
    // the catalogue before expiry is looked at.
    if (facts.keysTrusted || facts.requiresSignature) {
        if (facts.signature == SignatureState::kAbsent)
            return NIMRELAY_E_UNSIGNED;
        if (facts.signature == SignatureState::kInvalid || !facts.keysTrusted)
            return NIMRELAY_E_SIGNATURE;
        if (!facts.version || !facts.expires)
            return NIMRELAY_E_CATALOGUE;
    }
    // Expiry applies even when no signature is needed. A time exactly equal to expires already
    // counts as expired.
    if (facts.expires && facts.now >= *facts.expires)
        return NIMRELAY_E_EXPIRED;
    // An equal version passes. For example, accepted 7 refuses version 6 but takes 7.
    if (facts.version && facts.accepted && *facts.version < *facts.accepted)
        return NIMRELAY_E_ROLLBACK;
    return NIMRELAY_OK;
}

}  // namespace nimrelay
