/*
 * Extracts a zip archive into a folder in two phases. Unzip opens the archive, and _list_entries
 * reads the central directory and checks each entry's local header, name, type, size and path
 * clash, refusing the whole archive on the first problem. _unpack_entries then asks the optional
 * callback which entries to take, checks the destination, writes the chosen files into a staging
 * folder through CUnzipStaging, flushes them, and commits the plan. A leftover from an interrupted
 * unpack is recovered before new staging begins, and RecoverUnzip offers that recovery on its own.
 */
#include "qxa_core/qxa_core.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/zipstrm.h>

#include "fdio/fdio.h"
#include "fdio/staged_flush.h"
#include "internal.h"
#include "unzip_data.h"
#include "unzip_directory.h"
#include "unzip_rules.h"
#include "unzip_staging.h"

namespace QxaCore {

namespace {

// Per-entry, whole-archive and entry-count limits passed to EntrySizeProblem; Unzip also checks
// the archive size itself before reading.
const detail::UnzipLimits LIMITS = {UNZIP_MAX_ENTRY_BYTES, UNZIP_MAX_ARCHIVE_BYTES, UNZIP_MAX_ENTRIES};
// The end record with the longest comment the format allows.
const uint64_t MAX_END_BYTES = 22 + 65535;
// Bit 0 of an entry's general-purpose flags marks encryption in the zip format.
const uint32_t ENCRYPTED = 1;

// One listed entry with everything learned while checking it, carried from listing to staging.
// Folder entries take part in the checks but are never written as files.
struct Planned {
    detail::DirectoryEntry listed;
    std::unique_ptr<wxZipEntry> entry;  // what the callback is shown
    std::string shown;                  // the name for the log
    std::string relative;               // below the destination
    // Where the entry's data begin, taken from its local header rather than from the directory.
    uint64_t dataStart = 0;
    bool folder = false;
};

void _refuse(const wxString& zipFile, const std::string& entry, const std::string& why)
{
    wxLogWarning("Refusing entry '%s' of '%s': %s", detail::FromUtf8(detail::EscapeLineText(entry)), zipFile,
                 detail::FromUtf8(why));
}

// Reads at most the last 22 + 65535 bytes, enough for the end record with any comment, finds the
// central directory in them, then reads and parses the directory. For a shorter file the whole
// file is the tail.
bool _read_directory(int fd, uint64_t size, std::vector<detail::DirectoryEntry>& listed)
{
    std::string tail(static_cast<size_t>(std::min(size, MAX_END_BYTES)), '\0');
    uint64_t start = 0, length = 0, count = 0;
    if (!fdio::ReadAllAt(fd, &tail[0], tail.size(), size - tail.size()) ||
        !detail::FindDirectory(tail, size, start, length, count))
        return false;
    std::string bytes(static_cast<size_t>(length), '\0');
    return fdio::ReadAllAt(fd, &bytes[0], bytes.size(), start) && detail::ParseDirectory(bytes, count, listed);
}

// Returns the first reason to refuse entry `index`, or an empty string. `p.shown` is the directory
// name until the local header is read and the local name after that, so a refusal names what was
// last known. The checks run in this order: header readable, names agree, same method, not
// encrypted, type, sizes (which add to `total`), then a clash with earlier paths in `seen`.
std::string _entry_problem(int fd, Planned& p, size_t index, uint64_t& total, std::map<std::string, bool>& seen)
{
    const detail::DirectoryEntry& d = p.listed;
    detail::LocalHeader local;
    p.shown = d.name;
    if (!detail::ReadLocalHeader(fd, d.offset, local))
        return "its header cannot be read";
    p.shown = local.name;
    p.dataStart = local.dataStart;
    std::string problem = detail::EntryNameProblem(local.name, d.name, p.relative);
    if (!problem.empty())
        return problem;
    if (local.method != d.method)
        return "its compression methods in the archive differ";
    if (d.flags & ENCRYPTED)
        return "it is encrypted";
    // A name ending in '/' marks a folder; folders count as size 0 toward the limits.
    p.folder = d.name.back() == '/';
    problem = detail::EntryTypeProblem(p.folder, d.madeByUnix, d.externalAttributes);
    if (!problem.empty())
        return problem;
    problem = detail::EntrySizeProblem(p.folder ? 0 : d.size, index, total, LIMITS);
    if (!problem.empty())
        return problem;
    return detail::EntryPathClash(seen, p.relative, p.folder);
}

// Reads and checks every entry the archive lists; false, with the reason
// logged, for an archive that is refused or cannot be read.
bool _list_entries(int fd, uint64_t size, const wxString& zipFile, std::vector<Planned>& entries)
{
    std::vector<detail::DirectoryEntry> listed;
    if (!_read_directory(fd, size, listed)) {
        wxLogError("'%s' is not a readable zip archive", zipFile);
        return false;
    }
    std::map<std::string, bool> seen;
    uint64_t total = 0;
    // One time for all entries: asking for the local time reads the time zone again each time.
    const wxDateTime now = wxDateTime::Now();
    for (const detail::DirectoryEntry& d : listed) {
        Planned p;
        p.listed = d;
        // entries.size() is the number of entries already accepted and serves as this entry's
        // index for the entry-count limit.
        const std::string problem = _entry_problem(fd, p, entries.size(), total, seen);
        if (!problem.empty()) {
            _refuse(zipFile, p.shown, problem);
            return false;
        }
        // The wxZipEntry shown to the callback carries the directory name, the one shared
        // timestamp and size 0 for folders.
        p.entry.reset(new wxZipEntry(detail::FromUtf8(d.name), now, p.folder ? 0 : static_cast<wxFileOffset>(d.size)));
        entries.push_back(std::move(p));
    }
    return true;
}

// Any other outcome, such as None, logs nothing.
void _report_leftover(detail::CUnzipStaging::Leftover found, const wxString& destDir)
{
    using Leftover = detail::CUnzipStaging::Leftover;
    if (found == Leftover::RolledBack)
        wxLogWarning("An interrupted unpack into '%s' was rolled back", destDir);
    else if (found == Leftover::BadPlan)
        wxLogError("The plan of an interrupted unpack into '%s' could not be read; its staging "
                   "folder was removed",
                   destDir);
    else if (found == Leftover::Debris)
        wxLogMessage("Removed what an interrupted unpack left in '%s'", destDir);
}

void _log_write_failure(int err, const Planned& p, const wxString& zipFile)
{
    wxLogSysError(err, "Cannot unpack the entry '%s' of '%s'", detail::FromUtf8(detail::EscapeLineText(p.shown)),
                  zipFile);
}

// Writes the chosen entries into the staging folder and adds them to `plan`;
// false, with the reason logged, when one of them fails. Every staged file is
// on disk before this returns true: written first, then waited for in
// batches, then the file system flushed once.
bool _stage_entries(int archive, uint64_t archiveSize, const wxString& zipFile, const std::vector<Planned*>& chosen,
                    detail::CUnzipStaging& staging, detail::UnzipPlan& plan)
{
    // `failed` comes back as a position in `chosen`, or as chosen.size() when a failure is not
    // tied to one file, as the check after FlushAll shows.
    fdio::StagedFlush flush(staging.StagingFolder(), fdio::FlushBatchSize());
    size_t failed = 0;
    for (size_t at = 0; at < chosen.size(); ++at) {
        Planned* p = chosen[at];
        if (p->folder)
            continue;
        // Staged files are numbered by their position among files only, so folders leave no gaps
        // in the numbering.
        const size_t index = plan.files.size();
        const int fd = staging.CreateStaged(index);
        // errno is captured right after CreateStaged, so a failed creation reports its own error.
        int err = errno;
        detail::CopyOutcome outcome = detail::CopyOutcome::WriteFailed;
        if (fd >= 0) {
            outcome = detail::CopyEntryData(archive, archiveSize, p->listed, p->dataStart, fd, err);
            // Unix mode bits come from the high 16 bits of the external attributes, masked to
            // 0755. The owner always gets read and write, and with no mode the file gets 0644.
            // Example: 0100777 gives 0755; 0100444 gives 0444 | 0600 = 0644.
            const mode_t mode = p->listed.madeByUnix ? (p->listed.externalAttributes >> 16) & 0755 : 0;
            if (outcome == detail::CopyOutcome::Done && ::fchmod(fd, mode ? mode | 0600 : 0644) != 0) {
                err = errno;
                outcome = detail::CopyOutcome::WriteFailed;
            }
            // On Done the descriptor stays open so that flush.Add can receive it.
            if (outcome != detail::CopyOutcome::Done)
                ::close(fd);
        }
        // A write failure is logged as a system error. Any other outcome that is not Done is a
        // problem with the entry and refuses the archive with that outcome's text.
        if (outcome == detail::CopyOutcome::WriteFailed) {
            _log_write_failure(err, *p, zipFile);
            return false;
        }
        if (outcome != detail::CopyOutcome::Done) {
            _refuse(zipFile, p->shown, detail::CopyOutcomeText(outcome));
            return false;
        }
        plan.files.push_back({index, p->relative});
        if (!flush.Add(fd, at, failed, err)) {
            _log_write_failure(err, *chosen[failed], zipFile);
            return false;
        }
    }
    int err = 0;
    if (!flush.FlushAll(chosen.size(), failed, err)) {
        if (failed < chosen.size())
            _log_write_failure(err, *chosen[failed], zipFile);
        else
            wxLogSysError(err, "Cannot flush the unpacked files of '%s'", zipFile);
        return false;
    }
    return true;
}

// Asks the callback about each entry, checks what stands in the way of the
// chosen ones, stages them and puts them in place.
bool _unpack_entries(int archive, uint64_t archiveSize, const wxString& zipFile, const wxString& destDir,
                     std::vector<Planned>& entries, UnzipCallback callback, void* context)
{
    // The callback is called first with a null entry and the destination itself; returning false
    // stops the unpack before anything is touched.
    if (callback) {
        wxString probe = destDir;
        if (!callback(context, nullptr, &probe))
            return false;
    }
    std::vector<Planned*> chosen;
    for (Planned& p : entries) {
        wxString dest = destDir + "/" + detail::FromUtf8(p.relative);
        // Without a callback every entry is chosen.
        if (!callback || callback(context, p.entry.get(), &dest))
            chosen.push_back(&p);
    }
    // Choosing nothing counts as success, and the destination is never opened.
    if (chosen.empty())
        return true;

    detail::CUnzipStaging staging;
    if (!staging.OpenDestination(std::string(destDir.fn_str()))) {
        const int err = errno;
        wxLogSysError(err, "Cannot open the folder '%s'", destDir);
        return false;
    }
    // Recovery of an earlier interrupted unpack runs before any new destination checks, whatever
    // it finds.
    _report_leftover(staging.Recover(), destDir);
    detail::UnzipPlan plan;
    for (Planned* p : chosen) {
        // Each chosen entry is checked against the destination before staging starts, so a
        // conflict refuses the archive with nothing written.
        const std::string problem = staging.DestinationProblem(p->relative, p->folder, plan);
        if (!problem.empty()) {
            _refuse(zipFile, p->shown, problem);
            return false;
        }
    }
    if (!staging.Begin()) {
        const int err = errno;
        wxLogSysError(err, "Cannot create a staging folder in '%s'", destDir);
        return false;
    }
    bool ok = _stage_entries(archive, archiveSize, zipFile, chosen, staging, plan);
    std::string failed;
    if (ok && !staging.Commit(plan, failed)) {
        const int err = errno;
        wxLogSysError(err, "Cannot put '%s' of '%s' in place; nothing of it was installed", detail::FromUtf8(failed),
                      zipFile);
        ok = false;
    }
    // Discard runs on success and on failure alike, after Commit or after failed staging.
    staging.Discard();
    return ok;
}

}  // namespace

bool Unzip(const wxString& zipFile, const wxString& destDir, UnzipCallback callback, void* context)
{
    // O_NOFOLLOW refuses a symlinked archive, and O_NONBLOCK keeps the open of a FIFO from
    // blocking; the regular-file check below then refuses such files.
    int fd = ::open(zipFile.fn_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        wxLogSysError(err, "Cannot open the archive '%s'", zipFile);
        return false;
    }
    struct stat st;
    std::vector<Planned> entries;
    // Archives over the size limit are refused before anything is read from them.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UNZIP_MAX_ARCHIVE_BYTES) {
        ::close(fd);
        wxLogError("'%s' is not a readable zip archive", zipFile);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!_list_entries(fd, size, zipFile, entries)) {
        ::close(fd);
        return false;
    }
    const bool ok = _unpack_entries(fd, size, zipFile, destDir, entries, callback, context);
    ::close(fd);
    return ok;
}

// True when the destination cannot be opened or nothing was left over; false after a rollback, an
// unreadable plan or removed debris.
bool RecoverUnzip(const wxString& destDir)
{
    detail::CUnzipStaging staging;
    if (!staging.OpenDestination(std::string(destDir.fn_str())))
        return true;
    const detail::CUnzipStaging::Leftover found = staging.Recover();
    _report_leftover(found, destDir);
    return found == detail::CUnzipStaging::Leftover::None;
}

// SafeRelativePath normalises the path first, so ".." escapes and absolute paths are refused
// before the folder is opened.
bool RemoveFileBelow(const wxString& dir, const wxString& relative)
{
    std::string clean;
    detail::CUnzipStaging staging;
    return detail::SafeRelativePath(detail::ToUtf8(relative), clean) &&
           staging.OpenDestination(std::string(dir.fn_str())) && staging.RemoveFile(clean);
}

}  // namespace QxaCore
