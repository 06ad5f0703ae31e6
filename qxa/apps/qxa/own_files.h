// The agent's own files (its executable, the libraries it runs on, the
// unit-test runner archive): what no plugin package may replace or remove.
// The judgement is a plain function of what stands at a path; finding the
// files and looking at a path are the system calls around it.
#ifndef QXA_APPS_QXA_OWN_FILES_H
#define QXA_APPS_QXA_OWN_FILES_H

#include <string>
#include <vector>

#include <sys/types.h>

struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;

    bool Same(const FileIdentity& other) const { return known && other.known && dev == other.dev && ino == other.ino; }
};

struct OwnFile {
    std::string path;  // as the agent names it
    FileIdentity identity;
};

// What stands at a path: the name itself (a file or a link), and what the
// name leads to when followed.
struct PathState {
    FileIdentity name;
    FileIdentity target;
};

// The own file that `path` names, or that it is another name of (a hard
// link) or a link to; nullptr when it is none.
const OwnFile* OwnFileAt(const std::vector<OwnFile>& own, const std::string& path, const PathState& state);

// The files mapped into a process, from the text of its /proc/<pid>/maps:
// each path once, in order of appearance; files deleted since are left out.
std::vector<std::string> MappedFilePaths(const std::string& maps);

// The agent's own files now: the executable (as `exePath` names it and as
// the kernel ran it), every file mapped into the process (its libraries),
// and `others`.
std::vector<OwnFile> CollectOwnFiles(const std::string& exePath, const std::vector<std::string>& others);

// What stands at `path` now.
PathState StateAt(const std::string& path);

#endif
