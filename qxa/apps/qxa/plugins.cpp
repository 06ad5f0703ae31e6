// Plugin packages beside the executable: removal packages ("*.qxu") name
// files to delete, plugin packages ("*.qxp") carry files to unpack.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include "qxa.h"
#include "agent_version.h"
#include "file_listing.h"
#include "host_trace.h"
#include "plugin_manifest.h"
#include "version_rules.h"

#include <qxa_core/domain_keys.h>

namespace {

// Event numbers stored with each package's event: the first pair for a plugin package installed or
// not, the second for a removal package done or failed.
const int kEventPluginInstalled = 5101;
const int kEventPluginNotInstalled = 5102;
const int kEventRemovalDone = 5105;
const int kEventRemovalFailed = 5106;

// Levels handed to CAgentEvent::ToSeverity for success and failure.
const int kLevelSuccess = 5;
const int kLevelFailure = 2;

// Files the package being installed writes, relative to the folder; filled
// by the entry callback on the script thread.
std::vector<std::string> _unpacked;
// The folder the current plugin package is unpacked into. A destination below it plus "/" is
// recorded by the part after that prefix. InstallNewPlugins sets it together with `_unpacked`
// before each pass.
wxString _unpack_folder;

// The agent's "MAJOR.MINOR.PATCH" from the build macros, compared with the version in a package's
// name.
wxString _our_package_version()
{
    return wxString::Format("%d.%d.%d", QXA_VERSION_MAJOR, QXA_VERSION_MINOR, QXA_VERSION_PATCH);
}

// Text and times of the event for one package; taken before it is processed.
void _start_event(QxaCore::CAgentEvent& event, const wxFileName& package)
{
    // The text joins plugin name, package name and full path with "|"; the seconds are the
    // milliseconds divided by 1000, so 12345 ms gives 12.
    event.m_text = wxString::Format("%s|%s|%s", getPluginName(package), package.GetName(), package.GetFullPath());
    event.m_timeMillis = QxaCore::TimeNowMillis();
    event.m_time = static_cast<int32_t>(event.m_timeMillis / 1000);
    event.SetAttributeNull(&event.m_text, false);
    event.SetAttributeNull(&event.m_timeMillis, false);
    event.SetAttributeNull(&event.m_time, false);
}

// The entries of a package and where they would go, gathered by an archive
// pass that writes nothing.
struct PackageEntries {
    std::vector<std::pair<wxString, wxString>> entries;
};

// Gathers each entry with its destination and returns false for it; only the call without an entry
// returns true.
bool _note_entry(void* context, wxZipEntry* entry, wxString* destPath)
{
    if (entry && destPath)
        static_cast<PackageEntries*>(context)->entries.emplace_back(entry->GetInternalName(), *destPath);
    // Nothing is chosen, so nothing is written or deleted.
    return entry == nullptr;
}

// The text after the package in a refusal.
wxString _own_file_text(const wxString& entry, const wxString& destination)
{
    return wxString::Format("the entry '%s' names the agent's own file '%s'", entry, destination);
}

// Sets the outcome on an event started by _start_event and marks number and severity as present.
void _finish_event(QxaCore::CAgentEvent& event, int number, bool success)
{
    event.m_eventNumber = number;
    event.m_severity = QxaCore::CAgentEvent::ToSeverity(success ? kLevelSuccess : kLevelFailure);
    event.SetAttributeNull(&event.m_eventNumber, false);
    event.SetAttributeNull(&event.m_severity, false);
}

}  // namespace

bool CAgentApp::CheckQXPVersion(const wxFileName& package)
{
    // GetName drops the folder and the ".qxp" extension before the version in the name is
    // compared.
    return PackageVersionAccepted(package.GetName(), _our_package_version());
}

// Runs for each entry of the real install pass. An entry whose destination has become one of the
// agent's own files returns false. A non-directory entry below `_unpack_folder` is added to
// `_unpacked` by its relative path, except the record's own name, which is skipped. Everything
// else goes on to the member overload, which traces and returns true.
bool CAgentApp::InstallPluginZipCB(void* context, wxZipEntry* entry, wxString* destPath)
{
    if (!context)
        return false;
    auto* app = static_cast<CAgentApp*>(context);
    // Refused as a whole before the pass; this catches a package changed since.
    if (entry && destPath &&
        OwnFileAt(app->m_ownFiles, std::string(destPath->fn_str()), StateAt(std::string(destPath->fn_str())))) {
        wxLogWarning("Not writing: %s", _own_file_text(entry->GetInternalName(), *destPath));
        return false;
    }
    wxString relative;
    // StartsWith puts the rest of the path in `relative`: a destination of BIN/lib/x.so gives
    // "lib/x.so".
    if (entry && !entry->IsDir() && destPath && destPath->StartsWith(_unpack_folder + "/", &relative)) {
        // The record of installed files is the agent's own.
        if (relative == kPluginManifestName) {
            wxLogWarning("Skipping the entry '%s' of a plugin package: the name is reserved", relative);
            return false;
        }
        _unpacked.push_back(std::string(relative.utf8_str()));
    }
    return app->InstallPluginZipCB(entry);
}

bool CAgentApp::UninstallPluginZipCB(void* context, wxZipEntry* entry, wxString* destPath)
{
    if (!context)
        return false;
    return static_cast<CAgentApp*>(context)->UninstallPluginZipCB(entry, destPath);
}

bool CAgentApp::InstallPluginZipCB(wxZipEntry* entry)
{
    if (entry)
        QXA_TRACE("  extracting: %s (%lu bytes)", entry->GetInternalName(),
                  static_cast<unsigned long>(entry->GetSize()));
    return true;
}

// Each entry below the installation folder is deleted here through RemoveFileBelow, and false is
// returned so the pass itself writes nothing. Destinations outside the folder, or ones that now
// name an own file, are left alone. The call without an entry returns true.
bool CAgentApp::UninstallPluginZipCB(wxZipEntry* entry, wxString* destPath)
{
    if (!entry)
        return true;
    QXA_TRACE("  removing: %s (%lu bytes)", entry->GetInternalName(), static_cast<unsigned long>(entry->GetSize()));
    // Deleted below the installation folder without following a link on the way.
    const wxString prefix = m_dom->GetWxString(QxaCore::DomKey::kPathBin) + "/";
    wxString relative;
    if (!destPath || !destPath->StartsWith(prefix, &relative))
        return false;
    // Refused as a whole before the pass; this catches a package changed since.
    if (OwnFileAt(m_ownFiles, std::string(destPath->fn_str()), StateAt(std::string(destPath->fn_str())))) {
        wxLogWarning("Not removing: %s", _own_file_text(entry->GetInternalName(), *destPath));
        return false;
    }
    QxaCore::RemoveFileBelow(prefix, relative);
    return false;
}

// A dry pass through _note_entry lists every destination, and a single one naming one of the
// agent's own files refuses the whole package before the real pass writes or removes anything. The
// result is also false when the dry pass cannot read the package.
bool CAgentApp::CheckPackageEntries(const wxString& package, bool removal)
{
    const wxString bin = m_dom->GetWxString(QxaCore::DomKey::kPathBin);
    PackageEntries found;
    // An archive this pass cannot read would fail the real one the same way;
    // its reason is logged once.
    if (!QxaCore::Unzip(package, bin, &_note_entry, &found))
        return false;
    for (const auto& entry : found.entries) {
        const std::string destination(entry.second.fn_str());
        if (OwnFileAt(m_ownFiles, destination, StateAt(destination))) {
            wxLogWarning("Refusing the %s package '%s': %s; nothing of it was %s", removal ? "removal" : "plugin",
                         package, _own_file_text(entry.first, entry.second), removal ? "removed" : "installed");
            return false;
        }
    }
    return true;
}

void CAgentApp::NoteOwnFiles()
{
    const wxString bin = m_dom->GetWxString(QxaCore::DomKey::kPathBin);
    // The runner archive path is BIN/qxa_core/qxa.qxe, built from folder, name and extension; it
    // and the executable form the set that the own-file checks protect.
    const std::string runner(wxFileName(bin + "/qxa_core", "qxa", "qxe").GetFullPath().fn_str());
    m_ownFiles = CollectOwnFiles(m_dom->Get(QxaCore::DomKey::kPathExe), {runner});
}

void CAgentApp::FinishInterruptedInstall()
{
    // Unfinished unpacking is recovered first, then temporaries of the record left by a killed
    // writer are removed.
    QxaCore::RecoverUnzip(m_dom->GetWxString(QxaCore::DomKey::kPathBin));
    RemoveStaleRecordFiles(m_dom->GetWxString(QxaCore::DomKey::kPathBin));
}

// Each "*.qxu" in the folder is checked for readability and own files, then passed through Unzip,
// whose callback deletes its files. A removal package is deleted only after a successful pass.
// Every package writes one event whatever its outcome, and the heartbeat flag is set once after
// the loop. With no package nothing happens, not even NoteOwnFiles.
void CAgentApp::UninstallOldPlugins()
{
    QxaCore::CAgentEvent event;
    const wxString bin = m_dom->GetWxString(QxaCore::DomKey::kPathBin);

    const wxArrayString packages = ListMatchingFiles(bin, "*.qxu");
    if (packages.empty())
        return;
    NoteOwnFiles();

    for (const wxString& path : packages) {
        const wxFileName package(path);
        const wxString full = package.GetFullPath();
        // One event object serves every package; start and finish overwrite its fields each time.
        _start_event(event, package);

        if (!package.IsFileReadable()) {
            wxLogWarning("Plugin file '%s' isn't readable", full);
            _finish_event(event, kEventRemovalFailed, false);
        } else if (!CheckPackageEntries(full, true)) {
            _finish_event(event, kEventRemovalFailed, false);
        } else {
            QXA_TRACE("Removing files from %s", full);
            if (QxaCore::Unzip(full, bin, &CAgentApp::UninstallPluginZipCB, this)) {
                QXA_TRACE("Successfully removed files for plugin '%s'. Deleting '%s'", package.GetName(), full);
                // A package that cannot be deleted is logged but still reported as done.
                if (::unlink(full.fn_str()) != 0) {
                    const int err = errno;
                    wxLogSysError(err, "Unable to delete %s", full);
                }
                _finish_event(event, kEventRemovalDone, true);
            } else {
                _finish_event(event, kEventRemovalFailed, false);
            }
        }
        m_dom->AgentEventWrite(event);
    }
    m_dom->Set(QxaCore::DomKey::kHeartbeatNow, true);
}

// Deletes every "Agent-Core*" file first, then handles each "*.qxp" in turn: the version in the
// name, readability, the dry own-file check, the real unpack, the record of unpacked files, and
// the rename to "<package>.done". Events and the heartbeat flag follow the same pattern as
// UninstallOldPlugins.
void CAgentApp::InstallNewPlugins()
{
    QxaCore::CAgentEvent event;
    const wxString bin = m_dom->GetWxString(QxaCore::DomKey::kPathBin);

    for (const wxString& core : ListMatchingFiles(bin, "Agent-Core*"))
        ::unlink(core.fn_str());

    const wxArrayString packages = ListMatchingFiles(bin, "*.qxp");
    if (packages.empty())
        return;
    NoteOwnFiles();

    for (const wxString& path : packages) {
        const wxFileName package(path);
        const wxString full = package.GetFullPath();
        const wxString done = full + ".done";
        _start_event(event, package);

        if (!CheckQXPVersion(package)) {
            wxLogWarning("Plugin file '%s' does not match QXA core version, not installing", full);
            _finish_event(event, kEventPluginNotInstalled, false);
        } else if (!package.IsFileReadable()) {
            wxLogWarning("Plugin file '%s' isn't readable", full);
            _finish_event(event, kEventPluginNotInstalled, false);
        } else if (!CheckPackageEntries(full, false)) {
            _finish_event(event, kEventPluginNotInstalled, false);
        } else {
            QXA_TRACE("Extracting files from %s", full);
            // The callback appends to these shared values, so they are reset for each package
            // before its pass.
            _unpacked.clear();
            _unpack_folder = bin;
            if (QxaCore::Unzip(full, bin, &CAgentApp::InstallPluginZipCB, this)) {
                QXA_TRACE("Successfully extracted files for plugin '%s'. Deleting '%s'", package.GetName(), full);
                // Recorded before the marker is made: a start killed in between
                // installs the package again rather than leave files unrecorded.
                _unpacked.push_back(std::string(wxFileName(done).GetFullName().utf8_str()));
                wxString error;
                // A failed record is only warned about; the install still counts as done.
                if (!RecordPluginFiles(bin, _unpacked, error))
                    wxLogWarning("Cannot record the files of '%s' in %s/%s: %s", full, bin, kPluginManifestName, error);
                // Renaming to the ".done" name is what keeps the package from being installed
                // again at the next start. A failed rename is logged, and the install still counts
                // as done.
                if (std::rename(full.fn_str(), done.fn_str()) != 0) {
                    const int err = errno;
                    wxLogSysError(err, "Unable to delete %s", full);
                }
                _finish_event(event, kEventPluginInstalled, true);
            } else {
                _finish_event(event, kEventPluginNotInstalled, false);
            }
        }
        m_dom->AgentEventWrite(event);
    }
    m_dom->Set(QxaCore::DomKey::kHeartbeatNow, true);
}
