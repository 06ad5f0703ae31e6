// What the repository remembers of the files of packages it verified: each
// file's identity on disk (device, inode, size, modification and change
// times, in nanoseconds) with its SHA-256, so that a file whose identity is
// unchanged is not read and hashed again. Only a cache, in the record file
// "identities.txt" of the repository: a missing, damaged or stale record costs
// a hash, never a wrong answer, since any change to a file gives it another
// change time. A file changed within kSettleNs before it is noted is not
// kept: the file system's clock may not yet tell a change made right after.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct stat;

namespace nimrelay {

extern const char* const kIdentitiesName;
constexpr int64_t kSettleNs = 2'000'000'000;

struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileIdentity& other) const;
};
FileIdentity identityOf(const struct stat& info);

class StoredIdentities {
public:
    // Lines that do not parse are left out; so is all of a text with another header.
    static StoredIdentities parse(const std::string& text);
    // Only the entries of `keep` (names in packages).
    std::string format(const std::unordered_set<std::string>& keep) const;

    // The recorded digest of `name` when its identity is still `now`.
    const std::string* digestOf(const std::string& name, const FileIdentity& now) const;
    // Records a file just verified, unless it changed within kSettleNs of `nowNs`.
    void note(const std::string& name, const FileIdentity& identity, const std::string& sha256, int64_t nowNs);
    // Whether note added or replaced anything.
    bool changed() const { return m_changed; }
    size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        FileIdentity identity;
        std::string sha256;
    };
    std::unordered_map<std::string, Entry> m_entries;
    bool m_changed = false;
};

// The record of the repository folder; empty when there is none or it cannot be read.
StoredIdentities readStoredIdentities(int repository);
// Replaces the record (a new file renamed over it); false when it could not.
bool writeStoredIdentities(int repository, const StoredIdentities& identities,
                           const std::unordered_set<std::string>& keep);
// The present time in nanoseconds, as file times count it.
int64_t wallClockNs();

}  // namespace nimrelay
