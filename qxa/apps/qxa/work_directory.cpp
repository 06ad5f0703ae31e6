// Whether an existing work directory may be used: the agent reads its
// configuration there and appends its log, trace and events there, so nobody
// but the agent's own user may be able to place files in it.
#include "work_directory.h"
#include "qxa.h"

#include <sys/stat.h>
#include <unistd.h>

wxString JudgeWorkDirectory(const wxString& path, bool isDirectory, uid_t owner, mode_t mode, uid_t user)
{
    if (!isDirectory)
        return wxString::Format("Work directory '%s' is not a directory; refusing to use it", path);
    if (owner != user)
        return wxString::Format("Work directory '%s' belongs to user %u, not to user %u; refusing to use it", path,
                                static_cast<unsigned>(owner), static_cast<unsigned>(user));
    // The sticky bit does not help: it stops others from removing the
    // agent's files, not from planting links at names the agent will open.
    if (mode & (S_IWGRP | S_IWOTH))
        return wxString::Format("Work directory '%s' can be written by other users (mode %04o); refusing "
                                "to use it",
                                path, static_cast<unsigned>(mode & 07777));
    return wxString();
}

bool CAgentApp::WorkDirectoryIsTrusted(const wxString& path)
{
    struct stat st;
    if (stat(path.fn_str(), &st) != 0)
        return true;
    wxString refusal = JudgeWorkDirectory(path, S_ISDIR(st.st_mode), st.st_uid, st.st_mode, geteuid());
    if (refusal.empty())
        return true;
    wxLogError("%s", refusal);
    return false;
}
