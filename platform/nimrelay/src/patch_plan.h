// Which patches turn a file the relay holds into the file a catalogue offers.
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nimrelay {

// The patches to apply in order, from a file whose digest is in held to the
// target: the shortest chain of at most maxChain patches, of those the one
// with the fewest bytes. Empty when there is none, or when its bytes are not
// fewer than the target's size (the full file is then cheaper).
std::vector<const OfferedPatch*> planPatches(const std::vector<OfferedPatch>& offered,
                                             const std::set<std::string>& held, const std::string& target,
                                             uint64_t targetSize, int maxChain);

}  // namespace nimrelay
