// Feeds arbitrary text to the extension version-line rule and the package
// name rules, and checks what they make of it against forms built from it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "version_rules.h"

namespace {

void _require(bool condition)
{
    if (!condition)
        std::abort();
}

void _check_version_line(const wxString& line)
{
    const ExtensionVersionLine v = JudgeExtensionVersionLine(line, 11, 0, 0);
    if (v.verdict == ExtensionVersionLine::Malformed)
        return;
    const bool ours = v.majorNumber == 11 && v.minorNumber == 0 && v.patchNumber == 0;
    _require((v.verdict == ExtensionVersionLine::Match) == ours);
    // The numbers read, written back in the plain form, read the same.
    const wxString plain = wxString::Format("version: %ld.%ld.%ld-1", v.majorNumber, v.minorNumber, v.patchNumber);
    const ExtensionVersionLine again = JudgeExtensionVersionLine(plain, 11, 0, 0);
    _require(again.verdict == v.verdict && again.majorNumber == v.majorNumber && again.minorNumber == v.minorNumber &&
             again.patchNumber == v.patchNumber);
}

void _check_package_name(const wxString& part)
{
    const wxString name = wxString(part).Trim().Trim(false);
    // Text without "-" or "." carries no version and is its own plugin name.
    if (name.empty() || name.find_first_of("-./\\") != wxString::npos || name.find('\0') != wxString::npos)
        return;
    _require(PackageVersionAccepted(name, "11.0.0"));
    _require(getPluginName(wxFileName("/opt/agent", name + ".qxp")) == name);
    // Placed where packages put their parts, it is the plugin name, and the
    // version beside it decides.
    const wxFileName package("/opt/agent", "Plugin-" + name + "-11.0.0-100.sparc.qxp");
    _require(getPluginName(package) == name);
    _require(PackageVersionAccepted(package.GetName(), "11.0.0"));
    _require(!PackageVersionAccepted("Plugin-" + name + "-11.0.1-100.sparc", "11.0.0"));
    _require(PackageVersionAccepted("Plugin-Alpha-" + name + "-100.sparc", name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every byte value maps to one character, so no input is lost in conversion.
    const wxString text(reinterpret_cast<const char*>(data), wxConvISO8859_1, size);
    _check_version_line(text);
    _check_version_line("version:" + text);
    const wxFileName package("/opt/agent", text);
    (void)getPluginName(package);
    (void)PackageVersionAccepted(text, "11.0.0");
    _check_package_name(text);
    return 0;
}
