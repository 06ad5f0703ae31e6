// What the repository looked like after the last download that found
// nothing to do: the request it answered, the digests of server.ini and
// sources.txt, the mirror, and the identity of each stored file it checked,
// in the request's order. A download that finds all of it unchanged has
// nothing to do either and answers without planning anything. Only a cache,
// in the record file "settled.txt": a missing, damaged or stale record costs
// the full check, never a wrong answer.
#pragma once

#include "stored_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimrelay {

extern const char* const kSettledName;

struct SettledState {
    std::string request;                                        // digest of what was asked and offered
    std::string index;                                          // SHA-256 of server.ini
    std::string accepted;                                       // SHA-256 of sources.txt, "-" when there is none
    std::string mirror;                                         // the mirror link's target, "-" when there is none
    std::vector<std::pair<std::string, FileIdentity>> watched;  // further entries of the repository, by path
    uint64_t finished = 0;                                      // bytes of the distinct files
    uint64_t device = 0;                                        // of every stored file
    std::vector<FileIdentity> files;                            // device left 0
    bool operator==(const SettledState& other) const;
};

std::string formatSettled(const SettledState& state);
// Nothing when any line does not parse.
std::optional<SettledState> parseSettled(const std::string& text);

// Fills in index, accepted, mirror and watched as the repository holds them
// now. False when that cannot be recorded: a record unreadable, or packages,
// the mirror's folder or catalogue missing or changed at or after settledBeforeNs
// (a later change might keep the same identity).
bool observeRepository(int repository, int64_t settledBeforeNs, SettledState& state);

// True when each of names (files of folder) is a regular file with the
// identity at the same place in expected (and there are as many). Many are
// looked at on a few threads at once, each with at least perThread of them.
bool sameIdentities(int folder, const std::vector<const char*>& names, const std::vector<FileIdentity>& expected,
                    size_t perThread = 8192);

std::optional<SettledState> readSettled(int repository);
// Replaces the record (a new file renamed over it); false when it could not.
bool writeSettled(int repository, const SettledState& state);

}  // namespace nimrelay
