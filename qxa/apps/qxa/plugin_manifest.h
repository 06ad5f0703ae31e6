// The record of what plugin packages put into the executable's folder, so
// that removing the agent's package can delete exactly those files and
// nothing else that shares the folder. One path per line, relative to the
// folder, sorted; written by the agent only.
#ifndef QXA_APPS_QXA_PLUGIN_MANIFEST_H
#define QXA_APPS_QXA_PLUGIN_MANIFEST_H

#include <string>
#include <vector>

#include <wx/string.h>

// The record's name in the executable's folder. A plugin package's entry of
// this name is never unpacked.
constexpr const char* kPluginManifestName = ".qxa-installed";
// A larger record is not read (and so not extended): it cannot be ours.
constexpr size_t kPluginManifestMaxBytes = 4u << 20;

// The record `existing` with `added` merged in: every line a clean relative
// path (no "." or ".." part, no leading "/", no control character), each once,
// sorted. Lines of `existing` that are not clean are dropped.
std::string MergePluginManifest(const std::string& existing, const std::vector<std::string>& added);

// Adds `relative` paths to the record in `bin`: read without following a
// link, written to an exclusive temporary file, flushed and renamed, under an
// flock on the folder (waited for at most a few seconds). False with `error`.
bool RecordPluginFiles(const wxString& bin, const std::vector<std::string>& relative, wxString& error);

// Removes the temporary files of the record that a writer killed before its
// rename left in `bin` (under the same lock, so no live writer's file goes).
// False when the folder cannot be opened or stays locked.
bool RemoveStaleRecordFiles(const wxString& bin);

#endif
