/*
 * Restricts permissions on paths, reads and writes pid files, and reads the wall clock in
 * milliseconds.
 */
#include "qxa_core/qxa_core.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fdio/fdio.h"
#include "internal.h"

namespace QxaCore {

namespace {

// Symbolic links are neither followed nor changed.
bool _secure_path(const std::string& path, bool recursive)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    // A link counts as done.
    if (S_ISLNK(st.st_mode))
        return true;
    bool ok = ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
    if (!recursive || !S_ISDIR(st.st_mode))
        return ok;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Recursion goes on after a failure; the result is false if any entry failed.
        ok = _secure_path(path + "/" + name, true) && ok;
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

bool SecureFileOrDirectory(const wxString& path, bool recursive)
{
    return !path.empty() && _secure_path(std::string(path.fn_str()), recursive);
}

int ReadPidFile(const wxString& path)
{
    FILE* f = std::fopen(path.fn_str(), "re");
    if (!f)
        return 0;
    char buf[64];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    // 64 bytes read may be a truncated file, so it gives 0, like a missing or unparsable one.
    if (n == sizeof buf)
        return 0;
    return detail::ParsePidText(std::string(buf, n));
}

bool WritePidFile(const wxString& path)
{
    std::string target(path.fn_str());
    if (target.empty())
        return false;
    // The temporary sits next to the target, so rename replaces it in one step and a reader sees
    // either the old pid or the complete new one.
    std::string temp = target + ".tmp." + std::to_string(::getpid());
    std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        wxLogSysError("Cannot create the pid file '%s'", detail::FromUtf8(temp));
        return false;
    }
    bool ok = fdio::WriteAll(fd, text.data(), text.size());
    // fsync before rename so the renamed file already holds the text.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    wxLogSysError("Cannot write the pid file '%s'", path);
    ::unlink(temp.c_str());
    return false;
}

int64_t TimeNowMillis()
{
    // CLOCK_REALTIME gives wall-clock time, which can jump, unlike the monotonic clock Execute
    // uses for its timeouts.
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace QxaCore
