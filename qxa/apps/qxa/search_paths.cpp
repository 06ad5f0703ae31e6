// The Lua search lists: the plugin placeholder in path templates, the list of
// zip archives of Lua code, and the version files of extension archives.
#include <memory>
#include <vector>

#include <wx/confbase.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/txtstrm.h>
#include <wx/wfstream.h>

#include "qxa.h"
#include "agent_version.h"
#include "file_listing.h"
#include "host_trace.h"
#include "search_path_rules.h"
#include "version_rules.h"

#include <qxa_core/domain_keys.h>

namespace {

// Resolves a relative path against the directory passed to Normalize (the bin path here), also
// expanding "." and ".." and a leading tilde.
const int kNormalise = wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;

bool _has_wildcard(const wxString& text)
{
    return text.find_first_of("*?") != wxString::npos;
}

// Joins with ";" only between items, so an empty list takes the item alone, with no leading
// separator.
void _append_to_list(wxString& list, const wxString& item)
{
    if (!list.empty())
        list += ";";
    list += item;
}

}  // namespace

// Each piece is repeated once per plugin, and Replace swaps every "@" in it. For example, paths
// "a/@.lua;b/?.lua" with plugins "x,y" give "a/x.lua;a/y.lua;b/?.lua;b/?.lua". A piece without "@"
// is still repeated. Empty tokens from doubled separators are skipped.
wxString ExpandPathPlugins(const wxString& paths, const wxString& plugins)
{
    if (plugins.empty())
        return paths;

    wxString result;
    wxStringTokenizer pieces(paths, ";", wxTOKEN_DEFAULT);
    while (pieces.HasMoreTokens()) {
        const wxString piece = pieces.GetNextToken();
        wxStringTokenizer names(plugins, ",", wxTOKEN_DEFAULT);
        while (names.HasMoreTokens()) {
            wxString copy = piece;
            copy.Replace("@", names.GetNextToken());
            if (!result.empty())
                result += ";";
            result += copy;
        }
    }
    return result;
}

// Returns the full paths of the files in `dir` whose names match `pattern`, sorted so the search
// list order is the same on every run. A missing or unopenable directory gives an empty list, and
// wxLogNull keeps wxDir's own error messages out of the log.
wxArrayString ListMatchingFiles(const wxString& dir, const wxString& pattern)
{
    wxArrayString files;
    if (!wxDir::Exists(dir))
        return files;
    wxLogNull quiet;
    wxDir listing(dir);
    if (!listing.IsOpened())
        return files;
    wxString name;
    for (bool more = listing.GetFirst(&name, pattern, wxDIR_FILES); more; more = listing.GetNext(&name)) {
        const wxFileName file(dir, name);
        if (file.FileExists())
            files.push_back(file.GetFullPath());
    }
    files.Sort();
    return files;
}

// Only the first line that IsExtensionVersionLine accepts decides the result, and all other lines
// are skipped. A missing or unreadable file, or one with no such line, ends in a warning and
// false.
bool CAgentApp::ExtensionVersionIsOK(const wxString& archive)
{
    const wxString versionFile = archive + ".version";
    if (!wxFileName::FileExists(versionFile)) {
        wxLogWarning("Extension file '%s' does not have a corresponding '.version' file. It will "
                     "not be enabled.",
                     archive);
        return false;
    }

    std::unique_ptr<wxFFileInputStream> file;
    {
        // Scoped so that a failed open logs nothing here; the IsOk check below then falls through
        // to the warning at the end.
        wxLogNull quiet;
        file.reset(new wxFFileInputStream(versionFile, "rb"));
    }
    if (file->IsOk()) {
        wxTextInputStream text(*file);
        while (file->IsOk() && !file->Eof()) {
            const wxString line = text.ReadLine();
            if (!IsExtensionVersionLine(line))
                continue;
            const ExtensionVersionLine version =
                JudgeExtensionVersionLine(line, QXA_VERSION_MAJOR, QXA_VERSION_MINOR, QXA_VERSION_PATCH);
            switch (version.verdict) {
            case ExtensionVersionLine::Match: return true;
            case ExtensionVersionLine::Mismatch:
                wxLogWarning("Ignoring extension '%s' since its version (%ld.%ld.%ld) doesn't "
                             "match ours (%d.%d.%d)",
                             archive, version.majorNumber, version.minorNumber, version.patchNumber, QXA_VERSION_MAJOR,
                             QXA_VERSION_MINOR, QXA_VERSION_PATCH);
                return false;
            case ExtensionVersionLine::Malformed:
                wxLogWarning("File '%s' did not contain a properly formatted 'version:' line. "
                             "Extension '%s' will not be enabled.",
                             versionFile, archive);
                return false;
            }
        }
    }
    wxLogWarning("File '%s' does not contain a 'version:' line. Extension '%s' will not be "
                 "enabled.",
                 versionFile, archive);
    return false;
}

// Builds the Lua zip list in order: the app's own core archive, then the shared qxa.qxe (skipped
// when the app itself is "qxa", which would name the same file), then the command-line archives.
// Core archives not found are kept for NoteMissingCoreArchives. m_zipPath is consumed and left
// empty.
void CAgentApp::ExpandZippath()
{
    const wxString bin = m_dom->GetWxString(QxaCore::DomKey::kPathBin);
    const wxString app = GetAppName();
    wxString list;

    m_missingCoreArchives.clear();
    const wxFileName own(bin + "/qxa_core", app, "qxe");
    if (own.FileExists())
        _append_to_list(list, own.GetFullPath());
    else
        m_missingCoreArchives.push_back(own.GetFullPath());
    const wxFileName shared(bin + "/qxa_core", "qxa", "qxe");
    if (app != "qxa") {
        if (shared.FileExists())
            _append_to_list(list, shared.GetFullPath());
        else
            m_missingCoreArchives.push_back(shared.GetFullPath());
    }

    if (!m_settings.extensionDir.empty()) {
        wxFileName pattern(m_settings.extensionDir, "*", "qxe");
        pattern.Normalize(kNormalise, bin);
        if (pattern.DirExists())
            _append_to_list(m_zipPath, pattern.GetFullPath());
    }

    QXA_TRACE("zipFilespec: %s", m_zipPath);

    if (!m_zipPath.empty()) {
        std::vector<wxString> elements;
        Tokenize(elements, m_zipPath, L";");
        m_zipPath.clear();

        for (const wxString& element : elements) {
            const bool wild = _has_wildcard(element);
            // Environment variables are expanded before the path is judged, and a relative element
            // is resolved against the bin directory.
            wxFileName target(wxExpandEnvVars(element));
            if (!target.IsAbsolute())
                target.Normalize(kNormalise, bin);
            const wxString dir = target.GetPath(wxPATH_GET_VOLUME);
            const wxString name = target.GetFullName();

            wxArrayString matches;
            if (wxFileName::IsDirReadable(dir))
                matches = ListMatchingFiles(dir, name);
            // An element naming one file that is absent is warned about; a wildcard matching
            // nothing is not.
            if (matches.empty() && !_has_wildcard(name))
                wxLogWarning("%s: no matches", element);

            for (const wxString& match : matches) {
                if (!wxFileName::IsFileReadable(match)) {
                    wxLogWarning("Extension file '%s' isn't readable", match);
                    continue;
                }
                // Archives named explicitly are added without a version check; only wildcard
                // matches must pass ExtensionVersionIsOK.
                if (!wild || ExtensionVersionIsOK(match)) {
                    QXA_TRACE("Adding extension file '%s' to the search path.", match);
                    _append_to_list(list, match);
                }
            }
        }
    }

    // When nothing was found, the zip path key keeps whatever value it already had.
    if (!list.empty()) {
        m_dom->SetWx(QxaCore::DomKey::kLuaZipPath, list);
        QXA_TRACE("app.lua.zippath '%s' ", list);
    } else {
        QXA_TRACE("app.lua.zippath empty ");
    }
}
