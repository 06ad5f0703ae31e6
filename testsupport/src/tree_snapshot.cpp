/*
 * Records every entry below a root, with links and never following them, as a sorted map from
 * relative path to a text that holds type, permission bits, link target or file content. Two
 * snapshots compare equal only when nothing they record has changed. Walk descends one folder at a
 * time.
 */
#include "testsupport/tree_snapshot.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Keys start with "/" at every level, because the root's `relative` is empty: "/a/b". `skip`
// applies only at the root and matches by prefix, so {"log"} leaves out "/log" and "/logs.txt" but
// keeps "/a/log".
void Walk(const std::string& root, const std::string& relative, const std::vector<std::string>& skip,
          std::map<std::string, std::string>& out)
{
    DIR* dir = ::opendir((root + relative).c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const bool skipped = relative.empty() && std::any_of(skip.begin(), skip.end(), [&](const std::string& s) {
                                 return name.compare(0, s.size(), s) == 0;
                             });
        if (name != "." && name != ".." && !skipped)
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string rel = relative + "/" + name;
        const std::string path = root + rel;
        struct stat st;
        // An entry that vanished between readdir and lstat is left out rather than failing the
        // snapshot.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        // The permission bits, with setuid, setgid and sticky included, are written in decimal:
        // mode 0755 is written as "493".
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "dir " + mode;
            Walk(root, rel, skip, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink writes no terminator, so its count gives the length. A failed call gives an
            // empty target, and a target longer than 4096 bytes is cut short.
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            out[rel] = "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            out[rel] = "file " + mode + " " + content.str();
        } else {
            // Fifos, sockets and devices are recorded without content.
            out[rel] = "other";
        }
    }
}

}  // namespace

std::map<std::string, std::string> SnapshotTree(const std::string& root, const std::vector<std::string>& skip)
{
    std::map<std::string, std::string> out;
    Walk(root, "", skip, out);
    return out;
}

}  // namespace testsupport
