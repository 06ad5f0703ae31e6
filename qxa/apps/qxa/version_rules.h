// The name and version rules of plugin packages and extension archives, as
// plain functions of their text.
#ifndef QXA_APPS_QXA_VERSION_RULES_H
#define QXA_APPS_QXA_VERSION_RULES_H

#include <wx/filename.h>
#include <wx/string.h>

// The plugin name in a package's NAME: the part between its first and second
// "-" (all after a single "-", all of NAME without one).
wxString getPluginName(const wxFileName& package);

// Whether a package NAME (file name without its last extension) may be
// installed by an agent of version `ours` ("11.0.0"); true when NAME carries
// no version in the place where packages put it.
bool PackageVersionAccepted(const wxString& name, const wxString& ours);

// The verdict on the first "version:" line of an extension's version file.
struct ExtensionVersionLine {
    enum Verdict { Match, Mismatch, Malformed };
    Verdict verdict = Malformed;
    long majorNumber = 0, minorNumber = 0, patchNumber = 0;
};
// Whether `line` is the line that carries an extension's version.
bool IsExtensionVersionLine(const wxString& line);
// Judges a "version:" line against the agent's major, minor and patch.
ExtensionVersionLine JudgeExtensionVersionLine(const wxString& line, long ourMajor, long ourMinor, long ourPatch);

#endif
