// Descriptor hygiene of the daemon start.
#include "daemon.h"

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Without /proc, descriptors up to this number are closed one by one.
const long kMaxDescriptorSweep = 65536;

bool _list_open(std::vector<int>& open)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own)
            open.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return true;
}

}  // namespace

void CloseInheritedDescriptors(const std::vector<int>& keep)
{
    std::vector<int> open;
    if (!_list_open(open)) {
        long limit = sysconf(_SC_OPEN_MAX);
        if (limit < 0 || limit > kMaxDescriptorSweep)
            limit = kMaxDescriptorSweep;
        for (long fd = 3; fd < limit; ++fd)
            open.push_back(static_cast<int>(fd));
    }
    for (int fd : DescriptorsToClose(open, keep))
        close(fd);
}

void OpenMissingStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // open() takes the lowest free number, which is this one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}
