#include "transfer_area.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimrelay {

namespace {

const char* const kAreaPrefix = "transfer.";
constexpr size_t kTagLength = 16;

std::string _area_name()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char tag[kTagLength + 1];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(generator()));
    return kAreaPrefix + std::string(tag);
}

// Empties and removes an area whose flock the caller holds.
void _remove_area(int repository, int folder, const std::string& name)
{
    for (const std::string& entry : entryNames(folder))
        ::unlinkat(folder, entry.c_str(), 0);
    ::unlinkat(repository, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool isTransferAreaName(const std::string& name)
{
    const std::string prefix = kAreaPrefix;
    if (name.size() != prefix.size() + kTagLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

TransferArea::~TransferArea()
{
    if (m_folder.valid())
        _remove_area(m_repository.get(), m_folder.get(), m_name);
}

NIMRELAY_Status TransferArea::claim(int repository)
{
    m_repository = Fd(::fcntl(repository, F_DUPFD_CLOEXEC, 0));
    if (!m_repository.valid())
        return NIMRELAY_E_REPOSITORY_WRITE;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string name = _area_name();
        if (::mkdirat(repository, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return NIMRELAY_E_REPOSITORY_WRITE;
        }
        // Between the mkdir and the flock, a clean-up may have taken the new
        // folder for an abandoned one and removed it: then it is not the
        // folder that has the name now, and another name is tried.
        Fd folder(::openat(repository, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat mine, named;
        if (::fstat(folder.get(), &mine) != 0 ||
            ::fstatat(repository, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != named.st_ino ||
            mine.st_dev != named.st_dev)
            continue;
        m_folder = std::move(folder);
        m_name = name;
        return NIMRELAY_OK;
    }
    return NIMRELAY_E_REPOSITORY_WRITE;
}

bool TransferArea::moveInto(const std::string& name, int packages, const std::string& stem, std::string& moved)
{
    // An exclusively made placeholder reserves the name; the rename then
    // replaces it.
    Fd placeholder = createTemporary(packages, stem, moved);
    if (!placeholder.valid())
        return false;
    if (::renameat(m_folder.get(), name.c_str(), packages, moved.c_str()) == 0)
        return true;
    ::unlinkat(packages, moved.c_str(), 0);
    return false;
}

void removeAbandonedAreas(int repository)
{
    for (const std::string& name : entryNames(repository)) {
        if (!isTransferAreaName(name))
            continue;
        Fd folder(::openat(repository, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid() && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0)
            _remove_area(repository, folder.get(), name);
    }
}

}  // namespace nimrelay
