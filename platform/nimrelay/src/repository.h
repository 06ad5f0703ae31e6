// A repository folder on disk and the only code that changes it:
//
//   nimrelay.lock   flock'ed for every change (and every read of packages)
//   server.ini      what the repository holds (see index.h)
//   sources.txt     the catalogue versions accepted (see versions.h)
//   commit.journal  a commit in progress (see journal.h)
//   packages/       the downloaded files
//   mirror          a link to the current mirror folder ".mirror.<tag>" (see mirror.h)
//   transfer.*/     files of downloads at work (see transfer_area.h)
//   identities.txt  what the files of packages were when verified (see stored_identity.h)
//   settled.txt     the repository as the last download with nothing to do left it (see settled_state.h)
//
// New files are written under temporary names ending in ".part", flushed,
// and renamed into place by a commit; superseded files are deleted only after
// server.ini names their successors. Leftover temporary files and unfinished
// commits are dealt with by the next operation that takes the lock.
#pragma once

#include "fd.h"
#include "index.h"
#include "journal.h"
#include "nimrelay/nimrelay.h"
#include "versions.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nimrelay {

// How long an operation waits for another one on the same repository.
constexpr long kDefaultLockWaitMs = 30000;

class Repository {
public:
    explicit Repository(std::string path) : m_path(std::move(path)) {}

    const std::string& path() const { return m_path; }
    // Opens the folder; with create, makes it first. NIMRELAY_E_NOT_REPOSITORY
    // when it does not exist and create is off.
    NIMRELAY_Status open(bool create);
    // Takes the lock within waitMs, then finishes an interrupted commit and
    // removes leftover temporary files (in packages only with tidyPackages).
    NIMRELAY_Status lock(long waitMs, bool tidyPackages = true);
    // Lets another operation take the lock.
    void unlock() { m_lock.reset(); }

    // server.ini; a missing one is empty unless required.
    NIMRELAY_Status loadIndex(Index& index, bool required = false) const;
    // sources.txt; unreadable for lack of permission counts as empty when
    // lenient (for a listing, which writes nothing).
    NIMRELAY_Status loadAccepted(AcceptedVersions& accepted, bool lenient = false) const;
    // The packages folder, made when missing; never a link.
    NIMRELAY_Status packages(Fd& folder);

    using DropEvent = std::function<void(const std::string& file, bool removed)>;
    // Renames the temporary files (in packages) into place, writes server.ini
    // and sources.txt, points the mirror link at the new mirror folder (when
    // one is given), then deletes the dropped files; all or, after a crash,
    // by the next lock holder.
    NIMRELAY_Status commit(const std::vector<std::pair<std::string, std::string>>& renames, const Index& index,
                           const AcceptedVersions* accepted, const std::vector<std::string>& dropped,
                           const DropEvent& onDrop, const std::string& mirror = "");
    // server.ini replaced by the text, without touching packages.
    NIMRELAY_Status rewriteIndex(const std::string& text);
    // server.ini replaced by emptyIndex, then every entry of packages for
    // which removable answers true deleted; nothing at all when packages is
    // a link.
    NIMRELAY_Status removePackages(const std::string& emptyIndex,
                                   const std::function<bool(const std::string& name)>& removable);
    int folder() const { return m_folder.get(); }

private:
    NIMRELAY_Status readFile(const char* name, std::string& text, bool& missing) const;
    bool apply(const Journal& journal, const DropEvent& onDrop);
    void finishInterruptedCommit();
    void removeTemporaries(int folder);

    std::string m_path;
    Fd m_folder;
    Fd m_lock;
};

}  // namespace nimrelay
