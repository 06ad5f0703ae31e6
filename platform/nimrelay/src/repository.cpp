/*
 * Keeps a repository folder consistent across crashes by sending every change through a journal
 * file. A caller opens the folder, takes the exclusive lock, reads server.ini and sources.txt
 * through the size-capped readFile, then calls commit, rewriteIndex or removePackages. Taking the
 * lock also replays or discards a leftover journal and sweeps temporary files. commit writes the
 * new records under temporary names, makes the journal durable, and only then hands it to apply,
 * the same routine finishInterruptedCommit replays after a crash. Every name is resolved relative
 * to the folder descriptor from open, so open must come before the other calls.
 */
#include "repository.h"

#include "catalogue_cache.h"
#include "mirror.h"
#include "transfer_area.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace nimrelay {

namespace {

const char* const kLockName = "nimrelay.lock";
const char* const kAcceptedName = "sources.txt";
const char* const kJournalName = "commit.journal";
// server.ini, sources.txt and the journal are refused above this size.
constexpr uint64_t kRecordCap = 64ull << 20;

// A record that parsed, moved into place; one that did not is NIMRELAY_E_INDEX.
template <typename Record>
NIMRELAY_Status _take_parsed(std::optional<Record> parsed, Record& record)
{
    if (!parsed)
        return NIMRELAY_E_INDEX;
    record = std::move(*parsed);
    return NIMRELAY_OK;
}

}  // namespace

NIMRELAY_Status Repository::open(bool create)
{
    // makeFolders runs first so that openFolder can succeed on a new path. The errno left by
    // openFolder decides the status: ENOENT means the folder is absent, and any other failure is a
    // generic repository error.
    if (create && !makeFolders(m_path))
        return NIMRELAY_E_REPOSITORY;
    m_folder = openFolder(m_path);
    if (m_folder.valid())
        return NIMRELAY_OK;
    return errno == ENOENT ? NIMRELAY_E_NOT_REPOSITORY : NIMRELAY_E_REPOSITORY;
}

NIMRELAY_Status Repository::lock(long waitMs, bool tidyPackages)
{
    // O_NOFOLLOW makes a symbolic link at the lock name fail with ELOOP, which is reported as an
    // unsafe repository. O_CREAT lets the first locker make the file, and read-only access is
    // enough for flock.
    m_lock = Fd(::openat(m_folder.get(), kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!m_lock.valid())
        return errno == ELOOP ? NIMRELAY_E_UNSAFE_REPOSITORY : NIMRELAY_E_LOCK;
    struct stat info;
    // Only a regular file is accepted as the lock. On refusal the descriptor is dropped, so no
    // half-taken lock is kept.
    if (::fstat(m_lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        m_lock.reset();
        return NIMRELAY_E_UNSAFE_REPOSITORY;
    }
    // The pause doubles from 1 ms up to a 50 ms ceiling: 1, 2, 4, 8, 16, 32, 50, 50. With waitMs 0
    // the deadline has already passed after the first failed try, so the caller gets exactly one
    // attempt and then NIMRELAY_E_BUSY.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // EINTR is retried like contention; any other flock error is a hard failure.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_lock.reset();
            return NIMRELAY_E_LOCK;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_lock.reset();
            return NIMRELAY_E_BUSY;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // The journal is replayed before the sweep because its temporary files must still exist when
    // apply renames them. The sweep runs only while the lock is held, so it cannot delete a file
    // another holder is still writing.
    finishInterruptedCommit();
    removeTemporaries(m_folder.get());
    removeStaleMirrors(m_folder.get());
    removeAbandonedAreas(m_folder.get());
    // The catalogue cache folder is always swept, packages only with tidyPackages, and a folder
    // missing under either name is passed over.
    for (const char* name : {kPackagesName, kCatalogueCacheFolder}) {
        if (name == kPackagesName && !tidyPackages)
            continue;
        Fd folder = openFolderBeneath(m_folder.get(), name);
        if (folder.valid())
            removeTemporaries(folder.get());
    }
    return NIMRELAY_OK;
}

NIMRELAY_Status Repository::readFile(const char* name, std::string& text, bool& missing) const
{
    missing = false;
    OpenError error;
    // The 64 MiB cap and the safety checks apply at open, so an oversized or unsafe file is
    // refused before any byte is read.
    Fd fd = openRegularBeneath(m_folder.get(), name, kRecordCap, error);
    if (!fd.valid()) {
        switch (error) {
        // An absent file is not an error: the caller gets OK with missing set and empty text.
        case OpenError::kMissing:
            missing = true;
            text.clear();
            return NIMRELAY_OK;
        case OpenError::kUnsafe: return NIMRELAY_E_UNSAFE_REPOSITORY;
        case OpenError::kTooLarge: return NIMRELAY_E_FILE_TOO_LARGE;
        default: return NIMRELAY_E_REPOSITORY;
        }
    }
    std::optional<std::string> read = readAll(fd.get(), kRecordCap);
    if (!read)
        return NIMRELAY_E_REPOSITORY;
    text = std::move(*read);
    return NIMRELAY_OK;
}

NIMRELAY_Status Repository::loadIndex(Index& index, bool required) const
{
    std::string text;
    bool missing;
    NIMRELAY_Status status = readFile(kIndexName, text, missing);
    // Failures compare at or below zero here. A missing index that is not required falls through
    // to the parser with empty text.
    if (status <= 0)
        return status;
    if (missing && required)
        return NIMRELAY_E_NOT_REPOSITORY;
    return _take_parsed(parseIndex(text), index);
}

NIMRELAY_Status Repository::loadAccepted(AcceptedVersions& accepted, bool lenient) const
{
    std::string text;
    bool missing;
    NIMRELAY_Status status = readFile(kAcceptedName, text, missing);
    // Only a generic read failure caused by a permission denial becomes an empty record, and only
    // in lenient mode; faccessat checks with the effective IDs. Unsafe or oversized files still
    // fail.
    if (status == NIMRELAY_E_REPOSITORY && lenient &&
        ::faccessat(m_folder.get(), kAcceptedName, R_OK, AT_EACCESS) != 0 && errno == EACCES) {
        accepted = AcceptedVersions();
        return NIMRELAY_OK;
    }
    if (status <= 0)
        return status;
    return _take_parsed(parseAccepted(text), accepted);
}

NIMRELAY_Status Repository::packages(Fd& folder)
{
    folder = openOrMakeSubfolder(m_folder.get(), kPackagesName);
    if (folder.valid())
        return NIMRELAY_OK;
    // ELOOP or ENOTDIR means packages is a link or not a folder, and that is refused as unsafe
    // rather than followed.
    return errno == ELOOP || errno == ENOTDIR ? NIMRELAY_E_UNSAFE_REPOSITORY : NIMRELAY_E_REPOSITORY_WRITE;
}

bool Repository::apply(const Journal& journal, const DropEvent& onDrop)
{
    // Each rename tolerates ENOENT, so replaying a journal whose steps were partly done skips the
    // renames that already happened.
    Fd packages = openFolderBeneath(m_folder.get(), kPackagesName);
    if (!journal.renames.empty()) {
        if (!packages.valid())
            return false;
        for (const auto& rename : journal.renames)
            if (::renameat(packages.get(), rename.first.c_str(), packages.get(), rename.second.c_str()) != 0 &&
                errno != ENOENT)
                return false;
        // Package renames are flushed before server.ini is swapped in, so the new index never
        // names files whose rename could still be lost.
        syncFolder(packages.get());
    }
    if (!journal.state.empty() &&
        ::renameat(m_folder.get(), journal.state.c_str(), m_folder.get(), kAcceptedName) != 0 && errno != ENOENT)
        return false;
    if (!journal.index.empty() && ::renameat(m_folder.get(), journal.index.c_str(), m_folder.get(), kIndexName) != 0 &&
        errno != ENOENT)
        return false;
    // The record swaps are made durable before anything is deleted. A crash therefore cannot leave
    // the old server.ini naming files that are already gone.
    syncFolder(m_folder.get());
    // A mirror that cannot be switched leaves the one before: stale, never mixed.
    if (!journal.mirror.empty()) {
        switchMirror(m_folder.get(), journal.mirror);
        removeStaleMirrors(m_folder.get());
    }
    // Dropped names are relative to the repository folder, not to packages. removed is also true
    // when the file was already gone, and a failed deletion does not stop the commit.
    for (const std::string& file : journal.dropped) {
        bool removed = ::unlinkat(m_folder.get(), file.c_str(), 0) == 0 || errno == ENOENT;
        if (onDrop)
            onDrop(file, removed);
    }
    // The renames were flushed above; only deletions are left to flush.
    if (packages.valid() && !journal.dropped.empty())
        syncFolder(packages.get());
    ::unlinkat(m_folder.get(), kJournalName, 0);
    // This flush makes the journal's removal durable. Any earlier false return leaves the journal
    // in place for the next lock holder to replay.
    syncFolder(m_folder.get());
    return true;
}

void Repository::finishInterruptedCommit()
{
    std::string text;
    bool missing;
    // readFile leaves missing false when it fails, so an unsafe, oversized or unreadable journal
    // is deleted, and only an absent one returns untouched.
    if (readFile(kJournalName, text, missing) <= 0 || missing) {
        if (!missing)
            ::unlinkat(m_folder.get(), kJournalName, 0);
        return;
    }
    std::optional<Journal> journal = parseJournal(text);
    // A journal that does not parse, or cannot be fully applied, is deleted as well, so later
    // locks do not meet it again.
    if (!journal || !apply(*journal, nullptr))
        ::unlinkat(m_folder.get(), kJournalName, 0);
}

void Repository::removeTemporaries(int folder)
{
    // Only names that isTemporaryName accepts are removed. unlinkat without AT_REMOVEDIR leaves
    // folders alone, and failures are ignored.
    for (const std::string& name : entryNames(folder))
        if (isTemporaryName(name))
            ::unlinkat(folder, name.c_str(), 0);
}

NIMRELAY_Status Repository::commit(const std::vector<std::pair<std::string, std::string>>& renames, const Index& index,
                                   const AcceptedVersions* accepted, const std::vector<std::string>& dropped,
                                   const DropEvent& onDrop, const std::string& mirror)
{
    Journal journal;
    journal.renames = renames;
    journal.dropped = dropped;
    journal.mirror = mirror;
    // writeTemporary fills journal.index, and below journal.state, with the temporary names that
    // apply later renames over server.ini and sources.txt. An early return leaves these as
    // temporary files for the next lock to sweep.
    if (!writeTemporary(m_folder.get(), kIndexName, formatIndex(index), journal.index))
        return NIMRELAY_E_REPOSITORY_WRITE;
    // The record may name local folders: only the repository's owner reads it.
    if (accepted && !writeTemporary(m_folder.get(), kAcceptedName, formatAccepted(*accepted), journal.state, 0600))
        return NIMRELAY_E_REPOSITORY_WRITE;
    // The caller has already written the package files under temporary names. Flushing packages
    // makes those entries durable before any journal names them.
    if (!renames.empty()) {
        Fd packages = openFolderBeneath(m_folder.get(), kPackagesName);
        if (!packages.valid() || !syncFolder(packages.get()))
            return NIMRELAY_E_REPOSITORY_WRITE;
    }
    // The journal also goes through a temporary name and a rename, so a reader never sees a
    // half-written journal.
    std::string pending;
    if (!writeTemporary(m_folder.get(), kJournalName, formatJournal(journal), pending))
        return NIMRELAY_E_REPOSITORY_WRITE;
    if (::renameat(m_folder.get(), pending.c_str(), m_folder.get(), kJournalName) != 0 || !syncFolder(m_folder.get())) {
        ::unlinkat(m_folder.get(), pending.c_str(), 0);
        return NIMRELAY_E_REPOSITORY_WRITE;
    }
    // From here on the commit stands: a failure is finished by the next lock holder.
    return apply(journal, onDrop) ? NIMRELAY_OK : NIMRELAY_E_REPOSITORY_WRITE;
}

NIMRELAY_Status Repository::removePackages(const std::string& emptyIndex,
                                           const std::function<bool(const std::string&)>& removable)
{
    // A missing packages folder is not an error: server.ini is still rewritten. A link or a
    // non-folder there is refused before anything changes.
    Fd packages = openFolderBeneath(m_folder.get(), kPackagesName);
    if (!packages.valid() && errno != ENOENT)
        return errno == ELOOP || errno == ENOTDIR ? NIMRELAY_E_UNSAFE_REPOSITORY : NIMRELAY_E_REPOSITORY;
    // The index is replaced before any deletion, so server.ini never names a package file that is
    // already gone.
    NIMRELAY_Status status = rewriteIndex(emptyIndex);
    if (status <= 0 || !packages.valid())
        return status;
    // removable decides for each entry name. Failed deletions are ignored, and subfolders stay in
    // place.
    for (const std::string& name : entryNames(packages.get()))
        if (removable(name))
            ::unlinkat(packages.get(), name.c_str(), 0);
    syncFolder(packages.get());
    return NIMRELAY_OK;
}

NIMRELAY_Status Repository::rewriteIndex(const std::string& text)
{
    std::string temporary;
    // The rename replaces server.ini atomically. On failure the temporary file is deleted and the
    // old index stays as it was.
    if (!writeTemporary(m_folder.get(), kIndexName, text, temporary))
        return NIMRELAY_E_REPOSITORY_WRITE;
    if (::renameat(m_folder.get(), temporary.c_str(), m_folder.get(), kIndexName) != 0) {
        ::unlinkat(m_folder.get(), temporary.c_str(), 0);
        return NIMRELAY_E_REPOSITORY_WRITE;
    }
    syncFolder(m_folder.get());
    return NIMRELAY_OK;
}

}  // namespace nimrelay
