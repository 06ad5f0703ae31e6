/*
 * Wraps one inotify instance, opened on the first Add, that watches folders for changes to their
 * entries and to themselves. Take drains the queued events without waiting and turns each into a
 * FolderChange, and Forget closes the instance so the next Add opens a new one.
 */
#include "folder_watch.h"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace QxaCore {
namespace detail {

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FolderWatch::Add(const std::string& folder)
{
    // After a failed inotify_init1 no further attempt is made until Forget.
    if (m_fd < 0 && !m_unavailable) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_unavailable = m_fd < 0;
    }
    if (m_fd < 0)
        return -1;
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int wd = ::inotify_add_watch(m_fd, folder.c_str(), mask);
    return wd >= 0 ? wd : -1;
}

std::vector<FolderChange> FolderWatch::Take()
{
    std::vector<FolderChange> changes;
    if (m_fd < 0)
        return changes;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Each event is its header plus len bytes of padded name; a trailing partial header is not
        // read.
        for (ssize_t p = 0; p + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + p);
            FolderChange change;
            // An overflow event carries no usable watch number, so it becomes -1.
            change.watch = (ev->mask & IN_Q_OVERFLOW) ? -1 : ev->wd;
            if (ev->len > 0)
                change.name.assign(ev->name, strnlen(ev->name, ev->len));
            change.watchGone = (ev->mask & IN_IGNORED) != 0;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
                change.name.clear();
            changes.push_back(std::move(change));
            p += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
        // A read filling less than half the buffer is taken to have emptied the queue.
        if (n < static_cast<ssize_t>(sizeof buf) / 2)
            break;
    }
    return changes;
}

void FolderWatch::Forget()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_unavailable = false;
}

}  // namespace detail
}  // namespace QxaCore
