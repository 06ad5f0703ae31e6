/*
 * Builds and swaps the mirror: a repository folder named ".mirror.<16 hex>" that holds the
 * catalogue, an optional signature and the catalogue's files, reached through a symbolic link
 * named "mirror". planMirror works out, from what the packages folder and the current mirror
 * already hold (gathered by readCurrentMirror and addPreviousHoldings), which files can be linked
 * into a new mirror, and whether anything changed. StagedMirror::build fills a fresh folder
 * through hard links or copies and removes it on destruction unless it is kept. switchMirror
 * points the link at the new folder by renaming a new symlink over it, and removeStaleMirrors
 * deletes every mirror folder the link does not name.
 */
#include "mirror.h"

#include "digest.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

const char* const kMirrorName = "mirror";

namespace {

const char* const kMirrorPrefix = ".mirror.";
// Caps the mirror's catalogue at 64 MiB (64 << 20 bytes).
constexpr uint64_t kMirrorCatalogueCap = 64ull << 20;

// The folder of a path inside root, made as needed, following no link.
Fd _make_parents(int root, const std::string& path, std::string& leaf)
{
    // This works on a duplicate of root, so the returned Fd is always owned. Each component before
    // the last slash is made if missing and opened without following links, and the text after it
    // goes to leaf; e.g. "a/b/c.zip" opens a, then a/b, and sets leaf to "c.zip". A failed step
    // ends the loop with an invalid Fd.
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    while (current.valid()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            leaf = path.substr(start);
            return current;
        }
        std::string part = path.substr(start, slash - start);
        current = openOrMakeSubfolder(current.get(), part.c_str());
        start = slash + 1;
    }
    return current;
}

bool _copy(int from, int toFolder, const std::string& leaf)
{
    // O_EXCL refuses a name that already exists, so a copy never writes into something already
    // placed there.
    Fd out(::openat(toFolder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid() || ::lseek(from, 0, SEEK_SET) != 0)
        return false;
    char buffer[64 * 1024];
    ssize_t n;
    while ((n = fdio::ReadSome(from, buffer, sizeof buffer)) > 0)
        if (!fdio::WriteAll(out.get(), buffer, static_cast<size_t>(n)))
            return false;
    // n == 0 means the source was read to its end; a read error or a failed fsync fails the copy.
    return n == 0 && ::fsync(out.get()) == 0;
}

// A hard link to the file (or a copy where links cannot be made), named
// leaf in the folder parent.
bool _place(int fromFolder, const std::string& fromName, int parent, const std::string& leaf)
{
    // A hard link shares the data without copying. The errno values for a link that cannot be made
    // here (another file system, not permitted, too many links, unsupported) fall back to a copy,
    // and any other error fails.
    if (::linkat(fromFolder, fromName.c_str(), parent, leaf.c_str(), 0) == 0)
        return true;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP)
        return false;
    OpenError error;
    // The source is opened without following links and with no size cap.
    Fd in = openRegularBeneath(fromFolder, fromName, UINT64_MAX, error);
    return in.valid() && _copy(in.get(), parent, leaf);
}

bool _write_new(int folder, const char* name, const std::string& text)
{
    Fd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd.valid() && fdio::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
}

std::string _link_target(int repository)
{
    char target[PATH_MAX];
    // One byte is kept for the terminator, because readlinkat does not add one; an empty or
    // unreadable link gives "".
    ssize_t n = ::readlinkat(repository, kMirrorName, target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    // A target that is not a mirror folder name counts as no link, so a link that points elsewhere
    // is never opened.
    return isMirrorFolderName(target) ? std::string(target) : std::string();
}

}  // namespace

std::string mirrorLinkTarget(int repository)
{
    return _link_target(repository);
}

bool isMirrorFolderName(const std::string& name)
{
    const std::string prefix = kMirrorPrefix;
    return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

MirrorPlan planMirror(const Catalogue& catalogue, const std::string& text, const MirrorHoldings& holdings)
{
    MirrorPlan plan;
    std::set<std::string> paths;
    // same starts true only when the catalogue text is identical, and it stays true only while
    // each linked file was in the previous mirror with the same digest.
    bool same = text == holdings.previousText;
    for (const OfferedProduct& product : catalogue.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files) {
                // Undescribed files and repeated paths are skipped, so each path is placed only
                // once.
                if (!file.described || !paths.insert(file.path).second)
                    continue;
                auto packaged = holdings.packages.find(file.sha256);
                auto previous = holdings.previous.find(file.sha256);
                // A copy in packages is preferred over one in the previous mirror; a file found in
                // neither is left out of the plan.
                if (packaged != holdings.packages.end())
                    plan.links.push_back({file.path, true, packaged->second});
                else if (previous != holdings.previous.end())
                    plan.links.push_back({file.path, false, previous->second});
                else
                    continue;
                same = same && holdings.previousFiles.count({file.path, file.sha256});
            }
    // Unchanged when the same catalogue finds no file the mirror lacks.
    plan.unchanged = same && plan.links.size() == holdings.previousFiles.size();
    return plan;
}

std::optional<CurrentMirror> readCurrentMirror(int repository)
{
    CurrentMirror current;
    current.folder = _link_target(repository);
    if (current.folder.empty())
        return std::nullopt;
    Fd folder = openFolderBeneath(repository, current.folder);
    OpenError error;
    Fd text = folder.valid() ? openRegularBeneath(folder.get(), kCatalogueName, kMirrorCatalogueCap, error) : Fd();
    std::optional<std::string> read = text.valid() ? readAll(text.get(), kMirrorCatalogueCap) : std::nullopt;
    // Without a readable catalogue, the result still names the folder, but with empty text and no
    // catalogue.
    if (!read)
        return current;
    current.text = std::move(*read);
    current.catalogue = parseCatalogue(current.text);
    return current;
}

void addPreviousHoldings(int repository, const CurrentMirror& current, int packages,
                         const std::vector<std::string>& kept, MirrorHoldings& holdings)
{
    if (!current.catalogue)
        return;
    // held records the device and inode of each kept package file. A previous mirror file counts
    // only if it is the same inode, that is, a hard link to a kept package, so a file that was
    // copied into the mirror is not reused.
    std::set<std::pair<dev_t, ino_t>> held;
    for (const std::string& name : kept) {
        struct stat info;
        if (::fstatat(packages, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            held.insert({info.st_dev, info.st_ino});
    }
    holdings.previousText = current.text;
    Fd folder = openFolderBeneath(repository, current.folder);
    if (!folder.valid())
        return;
    // Each file is looked at from its folder, held while the files of one
    // folder follow each other, without opening the file.
    std::string parentPath;
    Fd parent;
    for (const OfferedProduct& product : current.catalogue->products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files) {
                if (!file.described)
                    continue;
                const size_t slash = file.path.rfind('/');
                const std::string folderPath = slash == std::string::npos ? "" : file.path.substr(0, slash);
                // The parent folder is reopened only when the folder changes or the last open
                // failed; a file with no slash is looked up in the mirror folder itself.
                if (slash != std::string::npos && (folderPath != parentPath || !parent.valid())) {
                    parent = openFolderBeneath(folder.get(), folderPath);
                    parentPath = folderPath;
                }
                const int at = slash == std::string::npos ? folder.get() : parent.get();
                const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
                struct stat info;
                // A file counts only if it is a regular file of the size the catalogue gives and
                // its inode is among the kept packages.
                if (at < 0 || ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                    static_cast<uint64_t>(info.st_size) != file.size || !held.count({info.st_dev, info.st_ino}))
                    continue;
                holdings.previous.emplace(file.sha256, file.path);
                holdings.previousFiles.insert({file.path, file.sha256});
            }
}

MirrorFiles currentMirrorFiles(int repository, const std::set<std::string>& wanted)
{
    MirrorFiles files;
    std::optional<CurrentMirror> current = readCurrentMirror(repository);
    if (!current || !current->catalogue)
        return files;
    files.folder = openFolderBeneath(repository, current->folder);
    if (!files.folder.valid())
        return files;
    for (const OfferedProduct& product : current->catalogue->products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files) {
                // Only wanted digests are looked up, and the first path found for a digest is the
                // one kept.
                if (!file.described || !wanted.count(file.sha256) || files.byDigest.count(file.sha256))
                    continue;
                struct stat info;
                // A file is accepted on its type and size alone; its content is not hashed again.
                if (::fstatat(files.folder.get(), file.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == file.size)
                    files.byDigest.emplace(file.sha256, file.path);
            }
    return files;
}

StagedMirror::~StagedMirror()
{
    // Unless it is marked kept, a stage removes the folder it made when it is destroyed, so a
    // failed build leaves nothing behind.
    if (!m_kept && !m_name.empty())
        removeTreeBeneath(m_repository, m_name);
}

bool StagedMirror::build(const MirrorPlan& plan, const std::string& text, const std::string& signature, int packages,
                         const std::string& previousFolder)
{
    std::string probe;
    // The probe is created only to find a tag that is not in use, and it is removed at once. For
    // ".mirror.0123456789abcdef.part", the 16 characters before ".part" give
    // ".mirror.0123456789abcdef".
    Fd unused = createTemporary(m_repository, "mirror", probe);
    if (!unused.valid())
        return false;
    ::unlinkat(m_repository, probe.c_str(), 0);
    // The probe's random tag names the folder.
    m_name = std::string(kMirrorPrefix) + probe.substr(probe.size() - 16 - std::string(kTemporarySuffix).size(), 16);
    // mkdirat fails if the name exists, so an existing folder is never reused; m_name is then
    // cleared so that the destructor does not remove that folder.
    if (::mkdirat(m_repository, m_name.c_str(), 0755) != 0) {
        m_name.clear();
        return false;
    }
    Fd folder = openFolderBeneath(m_repository, m_name);
    Fd previous = previousFolder.empty() ? Fd() : openFolderBeneath(m_repository, previousFolder);
    // The catalogue and the signature are written first with exclusive creates; on failure the
    // function returns false and the destructor removes the partly built folder.
    if (!folder.valid() || !_write_new(folder.get(), kCatalogueName, text) ||
        (!signature.empty() && !_write_new(folder.get(), kSignatureName, signature)))
        return false;
    // The folder of the last file is held (made once) while the files of one
    // folder follow each other.
    std::string heldPath;
    Fd held;
    for (const MirrorLink& link : plan.links) {
        const size_t slash = link.path.rfind('/');
        const std::string parentPath = slash == std::string::npos ? "" : link.path.substr(0, slash);
        std::string leaf = slash == std::string::npos ? link.path : link.path.substr(slash + 1);
        // _make_parents makes the whole chain of folders for this path and sets leaf to the same
        // value computed above.
        if (slash != std::string::npos && (!held.valid() || parentPath != heldPath)) {
            held = _make_parents(folder.get(), link.path, leaf);
            heldPath = parentPath;
        }
        const int parent = slash == std::string::npos ? folder.get() : held.get();
        // fromPackages picks the packages folder, otherwise the previous mirror; a missing
        // previous folder gives -1, which fails the build.
        const int from = link.fromPackages ? packages : previous.get();
        if (from < 0 || parent < 0 || !_place(from, link.from, parent, leaf))
            return false;
    }
    // The new folder's entries are flushed to disk before anything can switch to it.
    return syncFolder(folder.get());
}

bool switchMirror(int repository, const std::string& folder)
{
    if (!openFolderBeneath(repository, folder).valid())
        return false;  // removed after a commit that failed before this step
    struct stat info;
    // An existing mirror entry that is not a symbolic link is never replaced.
    if (::fstatat(repository, kMirrorName, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode))
        return false;
    std::string temporary;
    Fd probe = createTemporary(repository, kMirrorName, temporary);
    if (!probe.valid())
        return false;
    ::unlinkat(repository, temporary.c_str(), 0);
    // The new link is made under a fresh temporary name and then renamed over mirror, so the name
    // always resolves to either the old folder or the new one.
    if (::symlinkat(folder.c_str(), repository, temporary.c_str()) != 0)
        return false;
    if (::renameat(repository, temporary.c_str(), repository, kMirrorName) != 0) {
        ::unlinkat(repository, temporary.c_str(), 0);
        return false;
    }
    // The rename has already taken effect, so the result of this flush does not change the return
    // value.
    syncFolder(repository);
    return true;
}

void removeStaleMirrors(int repository)
{
    // Every mirror-named folder except the one the link names is removed; with no valid link,
    // current is empty and all of them are removed.
    std::string current = _link_target(repository);
    for (const std::string& name : entryNames(repository))
        if (isMirrorFolderName(name) && name != current)
            removeTreeBeneath(repository, name);
}

bool removeTreeBeneath(int folder, const std::string& name)
{
    Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A name that is not a folder, or is a link, is unlinked instead; a name that is already gone
    // counts as removed.
    if (!inner.valid())
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    bool good = true;
    for (const std::string& entry : entryNames(inner.get())) {
        struct stat info;
        // Entries that vanish between the listing and fstatat are skipped.
        if (::fstatat(inner.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // good comes last in the expression so that each entry is still tried after an earlier
        // failure.
        good = (S_ISDIR(info.st_mode) ? removeTreeBeneath(inner.get(), entry)
                                      : ::unlinkat(inner.get(), entry.c_str(), 0) == 0) &&
               good;
    }
    // The folder is removed last, after its entries; the removal fails if anything is still
    // inside.
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && good;
}

}  // namespace nimrelay
