// The rules of the Lua search lists, as plain functions of their text.
#ifndef QXA_APPS_QXA_SEARCH_PATH_RULES_H
#define QXA_APPS_QXA_SEARCH_PATH_RULES_H

#include <wx/arrstr.h>
#include <wx/string.h>

// `paths` (";"-separated) with each element repeated once per plugin of
// `plugins` (","-separated), "@" replaced by the plugin's name; `paths`
// itself when there are no plugins.
wxString ExpandPathPlugins(const wxString& paths, const wxString& plugins);

// A script error text with a line "no core archive '<path>'" for each of
// `missing` added to the search list of a "module ... not found:" message.
wxString NoteMissingCoreArchives(const wxString& errorInfo, const wxArrayString& missing);

template <class Container>
void Tokenize(Container& out, const wxString& text, const wchar_t* delimiters)
{
    size_t pos = 0;
    for (;;) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == wxString::npos)
            return;
        size_t end = text.find_first_of(delimiters, start);
        if (end == wxString::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, end - start));
        pos = end + 1;
    }
}

#endif
