// The packages and archives in a folder.
#ifndef QXA_APPS_QXA_FILE_LISTING_H
#define QXA_APPS_QXA_FILE_LISTING_H

#include <wx/arrstr.h>
#include <wx/string.h>

// Regular files directly in `dir` whose names match `pattern` ("*", "?"),
// names beginning with "." left out, as full paths in ascending
// case-sensitive order. Empty when `dir` cannot be listed.
wxArrayString ListMatchingFiles(const wxString& dir, const wxString& pattern);

#endif
