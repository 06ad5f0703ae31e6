// Change notifications for the folders that hold archives, so that a lookup
// can trust an archive it has already read without a system call per archive:
// one non-blocking read per lookup tells which files were touched since.
#ifndef QXA_CORE_FOLDER_WATCH_H
#define QXA_CORE_FOLDER_WATCH_H

#include <string>
#include <vector>

namespace QxaCore {
namespace detail {

// One notification: `name` in the folder watched as `watch` changed; an empty
// name means anything in that folder may have changed (the folder itself was
// moved or removed), and `watch` -1 means anything anywhere may have.
struct FolderChange {
    int watch = -1;
    std::string name;
    bool watchGone = false;  // the watch is no longer active
};

// Not thread-safe: the archive cache calls it under its lock.
class FolderWatch {
public:
    ~FolderWatch();
    // Watches `folder` for files created, written, renamed, removed or given
    // new attributes; gives the watch's number (the same for the same folder),
    // or -1 when it cannot be watched.
    int Add(const std::string& folder);
    // Takes the pending notifications without waiting.
    std::vector<FolderChange> Take();
    // Drops the descriptor without reading it (a forked child shares its
    // queue with the parent); the next Add starts afresh.
    void Forget();

private:
    int m_fd = -1;
    bool m_unavailable = false;
};

}  // namespace detail
}  // namespace QxaCore

#endif
