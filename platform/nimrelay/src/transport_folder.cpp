#include "digest.h"
#include "fd.h"
#include "network_rules.h"
#include "transport.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <unistd.h>

namespace nimrelay {

namespace {

constexpr size_t kChunk = 64 * 1024;

FetchResult _failure(FetchOutcome outcome, NIMRELAY_Status status)
{
    FetchResult result;
    result.outcome = outcome;
    result.status = status;
    return result;
}

class FolderTransport : public Transport {
public:
    explicit FolderTransport(const std::string& folder) : m_folder(folder) {}

    FetchResult fetch(const FetchRequest& request) override
    {
        // Opened once for all the files of a request, from the first on.
        if (!m_root.valid())
            m_root = openFolder(m_folder);
        if (!m_root.valid())
            return _failure(errno == ENOENT ? FetchOutcome::kMissing : FetchOutcome::kSourceFailed,
                            NIMRELAY_E_SOURCE_READ);
        // The folder of the last file is kept too: a catalogue lists the
        // files of one folder together, and each is then opened from it.
        const size_t slash = request.relative.rfind('/');
        const std::string folderPath = slash == std::string::npos ? "" : request.relative.substr(0, slash);
        if (slash != std::string::npos && (folderPath != m_lastPath || !m_last.valid())) {
            m_last = openFolderBeneath(m_root.get(), folderPath);
            m_lastPath = folderPath;
        }
        const int from = slash == std::string::npos ? m_root.get() : m_last.get();
        const std::string name = slash == std::string::npos ? request.relative : request.relative.substr(slash + 1);
        OpenError error;
        // One byte over the limit tells a longer file from one of the limit's size.
        Fd in = from >= 0 ? openRegularBeneath(from, name, UINT64_MAX, error) : Fd();
        if (from < 0)
            error = errno == ENOENT                      ? OpenError::kMissing
                    : errno == ELOOP || errno == ENOTDIR ? OpenError::kUnsafe
                                                         : OpenError::kFailed;
        if (!in.valid()) {
            if (error == OpenError::kMissing)
                return _failure(FetchOutcome::kMissing, NIMRELAY_E_SOURCE_READ);
            if (error == OpenError::kUnsafe)
                return _failure(FetchOutcome::kUnsafe, NIMRELAY_E_UNSAFE_SOURCE);
            return _failure(FetchOutcome::kSourceFailed, NIMRELAY_E_SOURCE_READ);
        }
        if (request.resumeOffset > 0 && ::lseek(in.get(), static_cast<off_t>(request.resumeOffset), SEEK_SET) < 0)
            return _failure(FetchOutcome::kSourceFailed, NIMRELAY_E_SOURCE_READ);
        FetchResult result;
        result.size = request.resumeOffset;
        char buffer[kChunk];
        while (true) {
            ssize_t n = fdio::ReadSome(in.get(), buffer, sizeof buffer);
            if (n < 0)
                return _failure(FetchOutcome::kSourceFailed, NIMRELAY_E_SOURCE_READ);
            if (n == 0)
                break;
            uint64_t room = request.limit - result.size;
            size_t take = static_cast<uint64_t>(n) > room ? static_cast<size_t>(room) : static_cast<size_t>(n);
            if (!fdio::WriteAll(request.fd, buffer, take))
                return _failure(FetchOutcome::kTargetFailed, NIMRELAY_E_REPOSITORY_WRITE);
            if (request.digest)
                request.digest->add(result.size, buffer, take);
            result.size += take;
            if (request.progress && take > 0)
                request.progress(take);
            if (take < static_cast<size_t>(n))
                return _failure(FetchOutcome::kTooLong, NIMRELAY_E_SIZE_MISMATCH);
        }
        result.outcome = FetchOutcome::kDone;
        result.status = NIMRELAY_OK;
        return result;
    }

    bool requiresSignature() const override { return false; }

private:
    std::string m_folder;
    Fd m_root;
    std::string m_lastPath;
    Fd m_last;
};

}  // namespace

std::unique_ptr<Transport> makeFolderTransport(const std::string& folder)
{
    return std::make_unique<FolderTransport>(folder);
}

std::unique_ptr<Transport> makeTransport(const SourceLocation& location, const TransferOptions& options)
{
    if (!location.folder.empty())
        return makeFolderTransport(location.folder);
    if (isNetworkUrl(location.url))
        return makeHttpTransport(location, options);
    return nullptr;
}

}  // namespace nimrelay
