/*
 * Caches each stored file's SHA-256 against the stat identity the file had when it was hashed, so
 * an unchanged file need not be read again. identityOf turns stat output into a FileIdentity.
 * StoredIdentities keeps entries by file name and parses and formats the identities.txt record;
 * digestOf answers only while a file's identity still matches, and note adds digests only for
 * files old enough to be settled. The record is read leniently and written whole through a
 * temporary file and a rename.
 */
#include "stored_identity.h"

#include "digest.h"
#include "fd.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

const char* const kIdentitiesName = "identities.txt";

namespace {

const char* const kHeader = "nimrelay identities 1\n";
constexpr uint64_t kRecordCap = 256ull << 20;

int64_t _ns(const struct timespec& t)
{
    // Example: 2 s and 500 ns give 2000000500.
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool _plain_name(const std::string& name)
{
    // A name must be one entry of the repository folder, not a path.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Reads one unsigned decimal number and the blank after it.
bool _number(const char*& at, const char* end, uint64_t& value)
{
    const char* start = at;
    value = 0;
    // At most 20 digits are read, then exactly one blank, which is consumed.
    while (at < end && *at >= '0' && *at <= '9' && at - start < 20)
        value = value * 10 + static_cast<uint64_t>(*at++ - '0');
    if (at == start || at == end || *at != ' ')
        return false;
    ++at;
    return true;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs;
}

FileIdentity identityOf(const struct stat& info)
{
    FileIdentity identity;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
    identity.modifiedNs = _ns(info.st_mtim);
    identity.changedNs = _ns(info.st_ctim);
    return identity;
}

StoredIdentities StoredIdentities::parse(const std::string& text)
{
    StoredIdentities stored;
    const std::string header = kHeader;
    // A record without the header gives an empty cache rather than a failure.
    if (text.compare(0, header.size(), header) != 0)
        return stored;
    size_t start = header.size();
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;  // a last line cut short
        const char* at = text.data() + start;
        const char* stop = text.data() + end;
        start = end + 1;
        uint64_t fields[5];
        bool ok = true;
        for (uint64_t& field : fields)
            ok = ok && _number(at, stop, field);
        // Each line holds five numbers (device, inode, size, modified, changed), the digest, a
        // blank and a name of at least one character. A line that does not fit is skipped, and the
        // other lines are kept.
        if (!ok || stop - at < static_cast<long>(kDigestHexLength) + 2 || at[kDigestHexLength] != ' ')
            continue;
        std::string sha256(at, kDigestHexLength);
        std::string name(at + kDigestHexLength + 1, stop);
        if (!isDigestText(sha256) || !_plain_name(name))
            continue;
        Entry entry;
        entry.identity = {fields[0], fields[1], fields[2], static_cast<int64_t>(fields[3]),
                          static_cast<int64_t>(fields[4])};
        entry.sha256 = std::move(sha256);
        // When a name appears twice, the later line wins.
        stored.m_entries[std::move(name)] = std::move(entry);
    }
    return stored;
}

std::string StoredIdentities::format(const std::unordered_set<std::string>& keep) const
{
    std::string text = kHeader;
    for (const auto& named : m_entries) {
        // Only names in keep are written, so entries of files that are no longer stored drop out
        // of the record.
        if (!keep.count(named.first))
            continue;
        const FileIdentity& id = named.second.identity;
        text += std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
                std::to_string(id.modifiedNs) + " " + std::to_string(id.changedNs) + " " + named.second.sha256 + " " +
                named.first + "\n";
    }
    return text;
}

const std::string* StoredIdentities::digestOf(const std::string& name, const FileIdentity& now) const
{
    auto found = m_entries.find(name);
    // Null when the name is unknown or the file's identity has changed since the digest was noted.
    return found != m_entries.end() && found->second.identity == now ? &found->second.sha256 : nullptr;
}

void StoredIdentities::note(const std::string& name, const FileIdentity& identity, const std::string& sha256,
                            int64_t nowNs)
{
    // An identity with a time within kSettleNs of now is not noted, because a further write in
    // that span could leave the identity unchanged while the content differs.
    if (!_plain_name(name) || !isDigestText(sha256) || identity.changedNs < 0 || identity.modifiedNs < 0 ||
        identity.changedNs > nowNs - kSettleNs || identity.modifiedNs > nowNs - kSettleNs)
        return;
    Entry& entry = m_entries[name];
    // An entry identical to the one already held does not set m_changed.
    if (entry.identity == identity && entry.sha256 == sha256)
        return;
    entry.identity = identity;
    entry.sha256 = sha256;
    m_changed = true;
}

StoredIdentities readStoredIdentities(int repository)
{
    OpenError error;
    Fd fd = openRegularBeneath(repository, kIdentitiesName, kRecordCap, error);
    // A missing or unreadable record gives an empty cache, so every digest is computed afresh.
    if (!fd.valid())
        return StoredIdentities();
    std::optional<std::string> text = readAll(fd.get(), kRecordCap);
    return text ? StoredIdentities::parse(*text) : StoredIdentities();
}

bool writeStoredIdentities(int repository, const StoredIdentities& identities,
                           const std::unordered_set<std::string>& keep)
{
    std::string temporary;
    if (!writeTemporary(repository, kIdentitiesName, identities.format(keep), temporary))
        return false;
    // If the rename fails, the temporary is unlinked and the old record stays.
    if (::renameat(repository, temporary.c_str(), repository, kIdentitiesName) == 0)
        return true;
    ::unlinkat(repository, temporary.c_str(), 0);
    return false;
}

int64_t wallClockNs()
{
    // Wall-clock time is the clock file times are stamped with, so note can compare them with now.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return _ns(now);
}

}  // namespace nimrelay
