// Patches between versions of a file. A patch is one zstd frame compressed
// with the earlier version (the base) as its prefix, zstd's "patch-from"
// mode: the new version's bytes that also occur in the base, anywhere in it,
// cost a few bytes of reference, so a release that changes a small part of a
// large package ships a patch of about the changed bytes' compressed size.
// The same frame is what `zstd --patch-from=BASE` makes and reads.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nimrelay {

class RunningDigest;

// The largest base or target a patch may have (the window of the frame).
constexpr uint64_t kPatchFileCap = 1ull << 30;

// The patch that turns base into target; nothing when either is larger than
// kPatchFileCap or zstd fails. level: zstd's compression level (1 to 19).
std::optional<std::string> makePatch(const std::string& base, const std::string& target, int level);

enum class PatchOutcome {
    kDone,         // out holds the result, exactly limit bytes or fewer
    kCorrupt,      // not a frame made from this base, or it ends early or has bytes after it
    kTooLong,      // the result would exceed limit
    kBaseFailed,   // the base cannot be read or is too large
    kPatchFailed,  // the patch cannot be read
    kWriteFailed,  // out cannot be written
    kMemory,
};

// Applies the patch read from patchFd (from its offset 0) to the base read from
// baseFd, writing the result at the end of outFd and telling digest (when
// given) of every write. Never writes more than limit bytes: a frame whose
// result is longer stops with kTooLong. The caller checks the result's size
// and digest before using it.
PatchOutcome applyPatch(int baseFd, int patchFd, int outFd, uint64_t limit, RunningDigest* digest);

}  // namespace nimrelay
