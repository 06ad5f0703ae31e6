/*
 * Makes and applies patches, each a single zstd frame compressed against a base file used as its
 * prefix. makePatch compresses a whole target in memory. applyPatch maps the base read-only and
 * streams the patch through a decompression context that refers to that mapping. It appends the
 * result to an output descriptor and passes each write to an optional RunningDigest. Both sides
 * size the frame window with _window_log, so the decoder refuses any frame that asks for more than
 * base and result need.
 */
#include "delta.h"

#include "digest.h"

#include "fdio/fdio.h"

#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace nimrelay {

namespace {

// The window that covers base and result together: log2 of the larger, plus
// one (at most 31, as both are at most kPatchFileCap).
int _window_log(uint64_t baseSize, uint64_t targetSize)
{
    // Example: sizes 5000 and 3000 give larger 5000, and the loop stops at 13 (8192), so the
    // function returns 14. The start at 10 is a floor, so tiny inputs still get 11.
    uint64_t larger = baseSize > targetSize ? baseSize : targetSize;
    int log = 10;
    while ((1ull << log) < larger)
        ++log;
    return log + 1;
}

// These deleters free the zstd contexts on every early return.
struct CContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A read-only private mapping of a whole regular file (none for an empty one).
class Mapping {
public:
    ~Mapping()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    bool map(int fd, uint64_t cap)
    {
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > cap)
            return false;
        m_size = static_cast<size_t>(info.st_size);
        // mmap refuses a zero length, so an empty file is left unmapped, and data() then hands out
        // a non-null empty buffer for refPrefix.
        if (m_size == 0)
            return true;
        void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            return false;
        m_data = data;
        return true;
    }
    const void* data() const { return m_data ? m_data : ""; }
    size_t size() const { return m_size; }

private:
    void* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace

std::optional<std::string> makePatch(const std::string& base, const std::string& target, int level)
{
    if (base.size() > kPatchFileCap || target.size() > kPatchFileCap)
        return std::nullopt;
    std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    if (!context)
        return std::nullopt;
    int windowLog = _window_log(base.size(), target.size());
    ZSTD_CCtx* c = context.get();
    // The pledged size records the target length in the frame. The checksum lets the decoder
    // detect a wrong base or a damaged patch. Long-distance matching finds base bytes that lie far
    // behind the current position.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, target.size())) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size())))
        return std::nullopt;
    // compressBound is the worst case, so one compress2 call always has room for the whole frame.
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    size_t written = ZSTD_compress2(c, &patch[0], patch.size(), target.data(), target.size());
    if (ZSTD_isError(written))
        return std::nullopt;
    patch.resize(written);
    return patch;
}

PatchOutcome applyPatch(int baseFd, int patchFd, int outFd, uint64_t limit, RunningDigest* digest)
{
    Mapping base;
    if (!base.map(baseFd, kPatchFileCap))
        return PatchOutcome::kBaseFailed;
    std::unique_ptr<ZSTD_DCtx, DContextFree> context(ZSTD_createDCtx());
    if (!context)
        return PatchOutcome::kMemory;
    ZSTD_DCtx* d = context.get();
    // The frame's window may not ask for more memory than base and result need.
    uint64_t bounded = limit > kPatchFileCap ? kPatchFileCap : limit;
    // A frame that declares a window larger than this log fails here instead of making the decoder
    // allocate it.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, _window_log(base.size(), bounded))) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(d, base.data(), base.size())))
        return PatchOutcome::kMemory;
    // The result is appended, and start lets digest offsets match positions in the file. If outFd
    // already held bytes, the digest sees a first offset other than 0 and later reads the file
    // again.
    off_t start = ::lseek(outFd, 0, SEEK_END);
    if (start < 0 || ::lseek(patchFd, 0, SEEK_SET) < 0)
        return start < 0 ? PatchOutcome::kWriteFailed : PatchOutcome::kPatchFailed;
    std::vector<char> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
    uint64_t produced = 0;
    // Starting at 1 makes a patch with no bytes count as corrupt rather than done.
    size_t pending = 1;  // what zstd still expects of the frame; 0 once it is complete
    while (true) {
        ssize_t got = fdio::ReadSome(patchFd, in.data(), in.size());
        if (got < 0)
            return PatchOutcome::kPatchFailed;
        if (got == 0)
            return pending == 0 ? PatchOutcome::kDone : PatchOutcome::kCorrupt;
        ZSTD_inBuffer input{in.data(), static_cast<size_t>(got), 0};
        // Until the input is used and zstd held nothing back (its output not full).
        bool drained = false;
        // zstd may hold output back when the buffer fills, so it is called again with the same
        // input until a call leaves room in the buffer.
        while (input.pos < input.size || !drained) {
            if (pending == 0) {
                if (input.pos < input.size)
                    return PatchOutcome::kCorrupt;  // bytes after the frame
                break;
            }
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(d, &output, &input);
            if (ZSTD_isError(pending))
                return PatchOutcome::kCorrupt;
            // produced never exceeds limit, so limit - produced cannot wrap. The check comes
            // before the write, so no byte past limit reaches outFd.
            if (output.pos > limit - produced)
                return PatchOutcome::kTooLong;
            if (output.pos > 0) {
                if (!fdio::WriteAll(outFd, out.data(), output.pos))
                    return PatchOutcome::kWriteFailed;
                if (digest)
                    digest->add(static_cast<uint64_t>(start) + produced, out.data(), output.pos);
                produced += output.pos;
            }
            drained = output.pos < output.size;
        }
    }
}

}  // namespace nimrelay
