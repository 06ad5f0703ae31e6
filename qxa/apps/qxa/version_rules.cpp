/*
 * Version checks for plugin packages and extensions. getPluginName takes the plugin part of a
 * package file name. PackageVersionAccepted compares the version part of a package file name with
 * ours. JudgeExtensionVersionLine reads a "version:" line of the form major.minor.patch-build and
 * compares its first three numbers with ours.
 */
#include "version_rules.h"

#include <cstdlib>
#include <string>

namespace {

// Reads one "%d" as scanf does: leading blanks skipped, optional sign,
// decimal digits. Saturates instead of overflowing.
bool _scan_number(const char*& p, long& value)
{
    char* end = nullptr;
    value = std::strtol(p, &end, 10);
    // strtol leaves end at p when there are no digits, so p is not moved.
    if (end == p)
        return false;
    p = end;
    return true;
}

}  // namespace

// Takes the text between the first and second '-' of the name without its last extension. For
// example, "qxa-foo-1.2.zip" gives "foo", and a name with no '-' is returned whole.
wxString getPluginName(const wxFileName& package)
{
    wxString name = package.GetName();
    if (name.Find('-') != wxNOT_FOUND) {
        name = name.AfterFirst('-');
        if (name.Find('-') != wxNOT_FOUND)
            name = name.BeforeFirst('-');
    }
    return name;
}

// Drops the last extension and then the last "-" part, and takes what follows the next '-' back as
// the version. For example, "p-foo-1.2-3.zip" becomes "p-foo-1.2-3", then "p-foo-1.2", and "1.2"
// is compared with `ours`. Any missing or empty part accepts the package.
bool PackageVersionAccepted(const wxString& name, const wxString& ours)
{
    int dot = name.Find('.', true);
    if (dot == wxNOT_FOUND)
        return true;
    wxString s = name.Left(dot);
    int dash = s.Find('-', true);
    if (dash == wxNOT_FOUND)
        return true;
    s = s.Left(dash);
    dash = s.Find('-', true);
    if (dash == wxNOT_FOUND || static_cast<size_t>(dash) + 1 == s.length())
        return true;
    return s.Mid(dash + 1) == ours;
}

bool IsExtensionVersionLine(const wxString& line)
{
    return line.StartsWith("version:");
}

ExtensionVersionLine JudgeExtensionVersionLine(const wxString& line, long ourMajor, long ourMinor, long ourPatch)
{
    ExtensionVersionLine result;
    // Converted to UTF-8 so that strtol can read the text after the prefix.
    const std::string text = line.Mid(wxStrlen("version:")).utf8_string();
    const char* p = text.c_str();
    long build = 0;
    // The && chain stops at the first failure, so p moves past a separator only after the number
    // before it was read. At the end of the text *p is '\0', which fails the comparison. Text
    // after the build number is ignored.
    if (!_scan_number(p, result.majorNumber) || *p++ != '.' || !_scan_number(p, result.minorNumber) || *p++ != '.' ||
        !_scan_number(p, result.patchNumber) || *p++ != '-' || !_scan_number(p, build)) {
        result.verdict = ExtensionVersionLine::Malformed;
        return result;
    }
    // The build number has to be present but is not compared, so "version: 1.2.3-45" matches a
    // version of 1.2.3.
    const bool same =
        result.majorNumber == ourMajor && result.minorNumber == ourMinor && result.patchNumber == ourPatch;
    result.verdict = same ? ExtensionVersionLine::Match : ExtensionVersionLine::Mismatch;
    return result;
}
