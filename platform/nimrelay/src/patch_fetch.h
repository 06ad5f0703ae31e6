// Building a file of a download from patches instead of fetching it whole.
#pragma once

#include "catalogue.h"
#include "fd.h"
#include "transport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace nimrelay {

// A file of the repository that may serve as a base, by its digest.
struct HeldFile {
    int folder = -1;
    std::string name;
};
using HeldFiles = std::map<std::string, HeldFile>;

// The digest of each file named (in folder), for those that can be read.
HeldFiles describeHeld(int folder, const std::vector<std::string>& names);

// Fetches the planned patches (each checked against its size and digest),
// applies them in turn to the held base, and leaves the result in fd (an empty
// file of packages); true only when fd then holds exactly the catalogue's
// file. Temporary files go into packages and are removed again; on false, fd
// is empty again. wireBytes counts the patch bytes fetched.
bool buildFromPatches(Transport& transport, int packages, const Catalogue& catalogue, const OfferedFile& file,
                      const HeldFiles& held, int maxChain, int fd, const std::function<void(uint64_t)>& progress,
                      uint64_t& wireBytes);

}  // namespace nimrelay
