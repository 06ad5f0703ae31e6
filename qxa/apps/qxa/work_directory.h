// Whether an existing work directory may be used.
#ifndef QXA_APPS_QXA_WORK_DIRECTORY_H
#define QXA_APPS_QXA_WORK_DIRECTORY_H

#include <sys/types.h>

#include <wx/string.h>

// Why the work directory `path` must not be used, empty when it may: it is
// not a directory, belongs to another user than `user`, or others can write it.
wxString JudgeWorkDirectory(const wxString& path, bool isDirectory, uid_t owner, mode_t mode, uid_t user);

#endif
