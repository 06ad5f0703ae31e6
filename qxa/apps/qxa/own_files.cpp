/*
 * Gathers the agent's own files and tells whether a path is one of them, by exact path text or by
 * device and inode. CollectOwnFiles stats each path once while collecting, so the identities are
 * those at that moment. StateAt looks at a candidate path both without and with following links,
 * and OwnFileAt compares that state against the collected list. A file whose stat failed keeps an
 * unknown identity and then matches only by exact path text.
 */
#include "own_files.h"

#include <climits>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

FileIdentity _identity(const struct stat& st)
{
    FileIdentity id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

void _add(std::vector<OwnFile>& own, const std::string& path)
{
    // An empty path adds nothing, so an empty exePath leaves no entry with an empty name.
    if (path.empty())
        return;
    OwnFile file;
    file.path = path;
    struct stat st;
    // A failed stat still adds the entry, its identity left unknown, so it can match only by its
    // path text.
    if (::stat(path.c_str(), &st) == 0)
        file.identity = _identity(st);
    own.push_back(file);
}

}  // namespace

const OwnFile* OwnFileAt(const std::vector<OwnFile>& own, const std::string& path, const PathState& state)
{
    for (const OwnFile& file : own) {
        if (file.path == path || file.identity.Same(state.name) || file.identity.Same(state.target))
            return &file;
    }
    return nullptr;
}

std::vector<std::string> MappedFilePaths(const std::string& maps)
{
    std::vector<std::string> paths;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        // address perms offset dev inode path
        std::istringstream fields(line);
        std::string address, perms, offset, dev, inode;
        // Lines with fewer than five fields are skipped, and so are inode 0 lines, which are
        // anonymous mappings such as the heap or stack.
        if (!(fields >> address >> perms >> offset >> dev >> inode) || inode == "0")
            continue;
        std::string path;
        std::getline(fields, path);
        // The path comes after padding blanks; names without a slash, such as [vdso], are not
        // files and are skipped.
        const size_t start = path.find('/');
        if (start == std::string::npos)
            continue;
        path.erase(0, start);
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            continue;
        // A linear search keeps first-appearance order, and a library mapped in several segments
        // is added once.
        bool seen = false;
        for (const std::string& p : paths)
            seen = seen || p == path;
        if (!seen)
            paths.push_back(path);
    }
    return paths;
}

std::vector<OwnFile> CollectOwnFiles(const std::string& exePath, const std::vector<std::string>& others)
{
    std::vector<OwnFile> own;
    _add(own, exePath);
    char running[PATH_MAX];
    // readlink writes no terminator, so the returned length alone bounds the name; a result of 0
    // or less adds nothing.
    const ssize_t length = ::readlink("/proc/self/exe", running, sizeof running - 1);
    if (length > 0)
        _add(own, std::string(running, static_cast<size_t>(length)));
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    for (const std::string& path : MappedFilePaths(text.str()))
        _add(own, path);
    for (const std::string& path : others)
        _add(own, path);
    return own;
}

PathState StateAt(const std::string& path)
{
    PathState state;
    struct stat st;
    // lstat judges the name itself, so a link stays a link; stat below follows it, so a link to an
    // own file matches by its target.
    if (::lstat(path.c_str(), &st) == 0)
        state.name = _identity(st);
    if (::stat(path.c_str(), &st) == 0)
        state.target = _identity(st);
    return state;
}
