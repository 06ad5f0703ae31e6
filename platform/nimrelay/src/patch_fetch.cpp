/*
 * Builds a catalogue file by chaining patches onto a file the repository already holds instead of
 * downloading it whole. describeHeld indexes candidate bases by SHA-256; buildFromPatches asks
 * planPatches for a chain from a held digest to the target, fetches each patch into a scratch file
 * checked against its size and digest, and applies the steps in order. Intermediate results live
 * in scratch files in packages that are unlinked when dropped, and only the last step writes into
 * the caller's fd, which is checked against the catalogue's size and digest.
 */
#include "patch_fetch.h"

#include "delta.h"
#include "digest.h"
#include "patch_plan.h"

#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nimrelay {

namespace {

// A temporary file of packages, removed when it goes.
struct Scratch {
    int folder;
    std::string name;
    Fd fd;
    // createTemporary fills name; unlinking in the destructor keys on fd being valid, and copying
    // is deleted so one file is never unlinked twice.
    Scratch(int packages, const char* stem) : folder(packages) { fd = createTemporary(packages, stem, name); }
    ~Scratch()
    {
        if (fd.valid())
            ::unlinkat(folder, name.c_str(), 0);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

bool _fetch_patch(Transport& transport, const OfferedPatch& patch, int fd,
                  const std::function<void(uint64_t)>& progress, uint64_t& wireBytes)
{
    FetchRequest request;
    request.relative = patch.path;
    request.fd = fd;
    request.limit = patch.size;
    // Wraps the caller's callback so that wireBytes also counts every fetched byte, including
    // those of a fetch that fails later.
    request.progress = [&](uint64_t bytes) {
        wireBytes += bytes;
        if (progress)
            progress(bytes);
    };
    RunningDigest running;
    request.digest = &running;
    FetchResult result = transport.fetch(request);
    // A not-modified answer leaves no patch in fd and counts as failure.
    if (result.outcome != FetchOutcome::kDone || result.notModified)
        return false;
    std::optional<FileDigest> digest = running.finish(fd);
    return digest && digest->size == patch.size && digest->sha256 == patch.sha256;
}

// Intermediate results have no declared size: at most twice the larger of
// the base and the final file, and never more than a patch may yield.
uint64_t _intermediate_limit(int base, uint64_t finalSize)
{
    struct stat info;
    uint64_t larger = finalSize;
    if (::fstat(base, &info) == 0 && static_cast<uint64_t>(info.st_size) > larger)
        larger = static_cast<uint64_t>(info.st_size);
    // Base 3 MB and final 5 MB give 10 MB; halving the cap before comparing keeps larger * 2 from
    // overflowing. If fstat fails only finalSize is used.
    return larger > kPatchFileCap / 2 ? kPatchFileCap : larger * 2;
}

}  // namespace

HeldFiles describeHeld(int folder, const std::vector<std::string>& names)
{
    HeldFiles held;
    for (const std::string& name : names) {
        OpenError error;
        Fd fd = openRegularBeneath(folder, name, kPatchFileCap, error);
        std::optional<FileDigest> digest = fd.valid() ? digestOfFile(fd.get()) : std::nullopt;
        if (digest)
            held.emplace(digest->sha256, HeldFile{folder, name});
    }
    return held;
}

bool buildFromPatches(Transport& transport, int packages, const Catalogue& catalogue, const OfferedFile& file,
                      const HeldFiles& held, int maxChain, int fd, const std::function<void(uint64_t)>& progress,
                      uint64_t& wireBytes)
{
    std::set<std::string> digests;
    for (const auto& entry : held)
        digests.insert(entry.first);
    std::vector<const OfferedPatch*> chain = planPatches(catalogue.patches, digests, file.sha256, file.size, maxChain);
    if (chain.empty())
        return false;
    // The chain's first base is looked up by digest among the held files; at throws if it is
    // absent.
    const HeldFile& start = held.at(chain.front()->base);
    OpenError error;
    Fd base = openRegularBeneath(start.folder, start.name, kPatchFileCap, error);
    std::unique_ptr<Scratch> previous;  // the result of the step before
    bool good = base.valid();
    for (size_t i = 0; good && i < chain.size(); ++i) {
        Scratch patch(packages, "patch");
        // Each patch file lives for one iteration only and is unlinked when the next step starts.
        good = patch.fd.valid() && _fetch_patch(transport, *chain[i], patch.fd.get(), progress, wireBytes);
        if (!good)
            break;
        bool last = i + 1 == chain.size();
        // Step one applies to the held base; each later step applies to the previous step's
        // scratch result.
        int from = previous ? previous->fd.get() : base.get();
        if (last) {
            RunningDigest running;
            // The final step is bounded by the catalogue's size and digested as it is written.
            good = applyPatch(from, patch.fd.get(), fd, file.size, &running) == PatchOutcome::kDone;
            std::optional<FileDigest> digest = good ? running.finish(fd) : std::nullopt;
            good = digest && digest->size == file.size && digest->sha256 == file.sha256;
        } else {
            auto next = std::make_unique<Scratch>(packages, "step");
            good = next->fd.valid() && applyPatch(from, patch.fd.get(), next->fd.get(),
                                                  _intermediate_limit(from, file.size), nullptr) == PatchOutcome::kDone;
            // Replacing previous unlinks the step before, so at most one intermediate file stays
            // on disk.
            previous = std::move(next);
        }
    }
    if (!good) {
        // Empties and rewinds fd so a later full download can write into it from offset 0.
        good = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
        return false;
    }
    return true;
}

}  // namespace nimrelay
