// relay-publish: makes a signing key pair, and turns a folder of packages with
// a plain catalogue into a signed update source.
//
//   relay-publish --genkey PRIVATE.pem PUBLIC.pem
//   relay-publish --key PRIVATE.pem [--expires-days N] [--diffcount N] SOURCE_DIR
//
// With --diffcount N, each file whose content changed since the catalogue
// last published gets a patch from its previous version (kept for this in
// SOURCE_DIR/patches/.bases), and the patches of the N - 1 releases before
// stay listed, so that a relay up to N releases behind catches up by patches.
#include "catalogue.h"
#include "delta.h"
#include "digest.h"
#include "fd.h"
#include "publish.h"
#include "signature.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace nimrelay;

namespace {

// Size cap for reading the private key file, 16 KiB.
constexpr uint64_t kKeyCap = 16 * 1024;
// Size cap for reading the catalogue, 64 MiB.
constexpr uint64_t kCatalogueCap = 64ull << 20;
constexpr long kDefaultExpiresDays = 30;
// Highest value that --diffcount accepts through _count_argument.
constexpr long kMaxDiffCount = 100;
// zstd's level for patches: small patches at about 10 MB/s of target on one core.
constexpr int kPatchLevel = 12;
// Subfolder of SOURCE_DIR that holds the patch files; catalogue lines list patches by a path under
// it.
const char* const kPatchFolder = "patches";
// Subfolder of the patch folder that holds one copy of each published file version, named by its
// sha256.
const char* const kBaseFolder = ".bases";

// Exit status 2 marks a bad command line, apart from the 1 that _fail returns.
int _usage()
{
    std::fprintf(stderr, "usage: relay-publish --genkey PRIVATE.pem PUBLIC.pem\n"
                         "       relay-publish --key PRIVATE.pem [--expires-days N] [--diffcount N] SOURCE_DIR\n");
    return 2;
}

int _fail(const std::string& text)
{
    std::fprintf(stderr, "relay-publish: %s\n", text.c_str());
    return 1;
}

// O_EXCL refuses an existing file, so a key is never overwritten, and O_NOFOLLOW refuses a link as
// the last component. The file is fsynced before success is reported. On false, errno comes from
// the call that failed, which _generate prints.
bool _write_new(const char* path, const std::string& text, mode_t mode)
{
    Fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd.valid() && fdio::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
}

int _generate(const char* privatePath, const char* publicPath)
{
    std::optional<KeyPair> pair = generateKeyPair();
    if (!pair)
        return _fail("cannot make a key pair");
    if (!_write_new(privatePath, pair->privatePem, 0600))
        return _fail(std::string("cannot create ") + privatePath + ": " + std::strerror(errno));
    if (!_write_new(publicPath, pair->publicPem, 0644))
        return _fail(std::string("cannot create ") + publicPath + ": " + std::strerror(errno));
    std::printf("private key %s, public key %s\n", privatePath, publicPath);
    return 0;
}

// The open error is not used; any failure to open or read within `cap` gives nullopt.
std::optional<std::string> _read_regular(int folder, const std::string& name, uint64_t cap)
{
    OpenError error;
    Fd fd = openRegularBeneath(folder, name, cap, error);
    return fd.valid() ? readAll(fd.get(), cap) : std::nullopt;
}

// Writes to a temporary name in the same folder, then renames it over `name`, so a reader sees
// either the old file or the new one whole. If the rename fails, the temporary file is removed.
bool _replace(int folder, const char* name, const std::string& text)
{
    std::string temporary;
    if (!writeTemporary(folder, name, text, temporary))
        return false;
    if (::renameat(folder, temporary.c_str(), folder, name) == 0)
        return true;
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
}

// A copy, never a link: a publisher that rewrites a package in place (as cp
// does) would change the kept version with it.
bool _keep_copy(int fromFolder, const std::string& from, int toFolder, const std::string& to)
{
    // The kept copy is named by its own digest `to`. If a file of that name already has content
    // whose sha256 equals the name, nothing is copied.
    OpenError error;
    Fd existing = openRegularBeneath(toFolder, to, kPatchFileCap, error);
    std::optional<FileDigest> digest = existing.valid() ? digestOfFile(existing.get()) : std::nullopt;
    if (digest && digest->sha256 == to)
        return true;
    Fd in = openRegularBeneath(fromFolder, from, UINT64_MAX, error);
    std::optional<std::string> bytes = in.valid() ? readAll(in.get(), kPatchFileCap) : std::nullopt;
    // False when the source cannot be opened or read or the copy cannot be written; the caller
    // then fails the whole patch step.
    return bytes && _replace(toFolder, to.c_str(), *bytes);
}

// The patches of this release and the kept ones of earlier releases, as
// catalogue lines; nothing when a patch cannot be made or written.
std::optional<std::string> _make_patches(int source, const Catalogue& previous,
                                         const std::map<std::string, FileDigest>& current, long diffCount, int& made)
{
    // Both folders are created when missing; if either cannot be opened, no patch lines are made.
    Fd patches = openOrMakeSubfolder(source, kPatchFolder);
    Fd bases = patches.valid() ? openOrMakeSubfolder(patches.get(), kBaseFolder) : Fd();
    if (!bases.valid())
        return std::nullopt;
    // Only files that the previous catalogue described count; if a path appears twice, the later
    // one wins.
    std::map<std::string, std::string> before;  // path -> digest last published
    for (const OfferedProduct& product : previous.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& file : component.files)
                if (file.described)
                    before[file.path] = file.sha256;
    std::vector<OfferedPatch> listed;
    std::set<std::string> keepBases, keepPatches;
    // Each current digest is kept as a base for the next release. New paths and unchanged paths
    // get no patch.
    for (const auto& entry : current) {
        const std::string& path = entry.first;
        const std::string& target = entry.second.sha256;
        keepBases.insert(target);
        auto old = before.find(path);
        if (old == before.end() || old->second == target)
            continue;
        OpenError error;
        Fd baseFd = openRegularBeneath(bases.get(), old->second, kPatchFileCap, error);
        Fd targetFd = openRegularBeneath(source, path, kPatchFileCap, error);
        std::optional<std::string> base = baseFd.valid() ? readAll(baseFd.get(), kPatchFileCap) : std::nullopt;
        std::optional<std::string> bytes = targetFd.valid() ? readAll(targetFd.get(), kPatchFileCap) : std::nullopt;
        // Rechecking the digest of the kept copy skips a base that was changed or replaced.
        if (!base || !bytes || digestOf(*base) != old->second)
            continue;  // the previous version is gone: a full download only
        // A patch that cannot be made fails the whole step rather than leaving the release without
        // it.
        std::optional<std::string> patch = makePatch(*base, *bytes, kPatchLevel);
        if (!patch)
            return std::nullopt;
        // Example: path "pkg/app.tar", where the old digest starts with "0123456789abcdef" and the
        // new one with "fedcba9876543210", gives "app.tar.0123456789abcdef-fedcba9876543210.zst",
        // built from baseName(path) and the first 16 characters of each digest.
        std::string name = baseName(path) + "." + old->second.substr(0, 16) + "-" + target.substr(0, 16) + ".zst";
        if (!_replace(patches.get(), name.c_str(), *patch))
            return std::nullopt;
        ++made;
        listed.push_back(
            {patch->size(), digestOf(*patch), std::string(kPatchFolder) + "/" + name, old->second, target});
        keepPatches.insert(name);
        // The earlier releases' patches that lead to the previous version.
        std::string node = old->second;
        // Walks back from the previous version through the previous catalogue's patches, at most
        // diffCount - 1 steps. With diffCount 3, the list is v3→v4 (new), then v2→v3, then v1→v2.
        // A name already kept is skipped, which stops loops and duplicates. When several patches
        // match, the last one in previous.patches is taken.
        for (long step = 1; step < diffCount; ++step) {
            const OfferedPatch* earlier = nullptr;
            for (const OfferedPatch& patch : previous.patches)
                if (patch.target == node && !keepPatches.count(baseName(patch.path)))
                    earlier = &patch;
            if (!earlier)
                break;
            listed.push_back(*earlier);
            keepPatches.insert(baseName(earlier->path));
            node = earlier->base;
        }
    }
    // Each current file is copied under its digest, so the next run can patch from it.
    for (const auto& entry : current)
        if (!_keep_copy(source, entry.first, bases.get(), entry.second.sha256))
            return std::nullopt;
    // Bases that match no current digest are removed, including those of files that were dropped.
    // Unlink errors are ignored.
    for (const std::string& name : entryNames(bases.get()))
        if (!keepBases.count(name))
            ::unlinkat(bases.get(), name.c_str(), 0);
    // Patch files not listed in this release are removed; the bases folder itself is spared.
    for (const std::string& name : entryNames(patches.get()))
        if (name != kBaseFolder && !keepPatches.count(name))
            ::unlinkat(patches.get(), name.c_str(), 0);
    std::string lines;
    for (const OfferedPatch& patch : listed)
        lines += std::string(kPatchWord) + " " + std::to_string(patch.size) + " " + patch.sha256 + " " + patch.path +
                 " " + patch.base + " " + patch.target + "\n";
    return lines;
}

int _publish(const char* keyPath, long expiresDays, long diffCount, const char* sourcePath)
{
    std::string path = keyPath;
    size_t slash = path.rfind('/');
    // Splits the key path. "key.pem" opens ".", "/key.pem" opens "/", and "a/b/key.pem" opens
    // "a/b". The name is path.substr(slash + 1), which is the whole path when there is no slash,
    // since npos + 1 wraps to 0.
    Fd keyFolder = openFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    std::optional<std::string> key =
        keyFolder.valid() ? _read_regular(keyFolder.get(), path.substr(slash + 1), kKeyCap) : std::nullopt;
    if (!key)
        return _fail(std::string("cannot read the key ") + keyPath);
    Fd source = openFolder(sourcePath);
    if (!source.valid())
        return _fail(std::string("cannot open ") + sourcePath);
    std::optional<std::string> text = _read_regular(source.get(), kCatalogueName, kCatalogueCap);
    if (!text)
        return _fail(std::string("cannot read ") + sourcePath + "/" + kCatalogueName);
    std::optional<Catalogue> previous = parseCatalogue(*text);
    if (!previous)
        return _fail("the catalogue is malformed");
    // One past the previous version, or 1 when the catalogue has none.
    uint64_t version = previous->version.value_or(0) + 1;
    // Seconds from now; the default of 30 days adds 2592000.
    int64_t expires = static_cast<int64_t>(std::time(nullptr)) + expiresDays * 86400;
    int files = 0;
    std::string missing;
    std::map<std::string, FileDigest> described;
    std::optional<std::string> published =
        publishCatalogue(*text, version, expires, [&](const std::string& path) -> std::optional<FileDigest> {
            OpenError error;
            Fd fd = openRegularBeneath(source.get(), path, UINT64_MAX, error);
            std::optional<FileDigest> digest = fd.valid() ? digestOfFile(fd.get()) : std::nullopt;
            if (!digest && missing.empty())
                missing = path;
            if (digest)
                described[path] = *digest;
            files += digest ? 1 : 0;
            return digest;
        });
    if (!published)
        return _fail(missing.empty() ? "the catalogue cannot be published"
                                     : "cannot read " + missing + " (a link or no regular file?)");
    int patches = 0;
    // With diffCount 0, the patch folder is left untouched and no patch lines are added.
    if (diffCount > 0) {
        std::optional<std::string> lines = _make_patches(source.get(), *previous, described, diffCount, patches);
        if (!lines)
            return _fail(std::string("cannot make the patches in ") + sourcePath + "/" + kPatchFolder);
        *published += *lines;
    }
    // The signature covers the catalogue text including the patch lines. A bad key is noticed only
    // here, after the patch files were already written.
    std::optional<std::string> signature = signMessage(*published, *key);
    if (!signature)
        return _fail(std::string(keyPath) + " is no Ed25519 private key");
    // The catalogue is replaced before the signature. Each replacement is whole, but the two
    // together are not one step.
    if (!_replace(source.get(), kCatalogueName, *published) || !_replace(source.get(), kSignatureName, *signature))
        return _fail(std::string("cannot write into ") + sourcePath);
    std::printf("%s: version %llu, expires %s, %d files, %d new patches\n", sourcePath,
                static_cast<unsigned long long>(version), formatUtcTime(expires).c_str(), files, patches);
    return 0;
}

// Accepts only a whole decimal from 0 to `most`. "", "12x", "-1" and an out-of-range number
// (ERANGE) give false. `value` is written even then.
bool _count_argument(const char* text, long most, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return !errno && end != text && !*end && value >= 0 && value <= most;
}

}  // namespace

int main(int argc, char** argv)
{
    // --genkey needs exactly two paths after it.
    if (argc == 4 && std::strcmp(argv[1], "--genkey") == 0)
        return _generate(argv[2], argv[3]);
    if (argc < 4 || std::strcmp(argv[1], "--key") != 0)
        return _usage();
    const char* key = argv[2];
    long days = kDefaultExpiresDays, diffCount = 0;
    int next = 3;
    // Reads option/value pairs while more than the final argument remains. `next + 2 < argc` keeps
    // SOURCE_DIR from being taken as a value. For "--key k --diffcount 3 dir", argc is 6, the loop
    // stops at next 5, and argv[5] is the source. A repeated option keeps its last value.
    while (next < argc - 1) {
        if (std::strcmp(argv[next], "--expires-days") == 0 && next + 2 < argc) {
            if (!_count_argument(argv[next + 1], 36500, days))
                return _fail("--expires-days takes a number of days from 0 to 36500");
        } else if (std::strcmp(argv[next], "--diffcount") == 0 && next + 2 < argc) {
            if (!_count_argument(argv[next + 1], kMaxDiffCount, diffCount))
                return _fail("--diffcount takes a number of releases from 0 to " + std::to_string(kMaxDiffCount));
        } else {
            return _usage();
        }
        next += 2;
    }
    // Catches an argument left over, such as an unknown word just before SOURCE_DIR.
    if (next != argc - 1)
        return _usage();
    return _publish(key, days, diffCount, argv[next]);
}
