// Judging the configuration files as the host reads them, before anything
// acts on their values.
#ifndef QXA_APPS_QXA_CONFIG_CHECK_H
#define QXA_APPS_QXA_CONFIG_CHECK_H

#include <string>
#include <vector>

#include <wx/string.h>

#include "host_keys.h"

// The root-level entries of the configuration text `text`, as the host's
// configuration reader sees them: (name, value), values with their
// environment variables expanded.
std::vector<std::pair<std::string, std::string>> ConfigEntries(const std::string& text);

// The number the Integer key `name` gives in `config` (the host's reader),
// as HostKeyNumber says; `config` may be null.
class wxConfigBase;
long long ConfiguredNumber(const wxConfigBase* config, const std::string& name);

// The lines (from 1) of the root section of `text` that are neither empty,
// a comment, a section header nor a "key=value" assignment.
std::vector<int> LinesWithoutValue(const std::string& text);

// The problems of the configuration file at `path`: every root-level entry
// judged by the key table. A missing file has none; one that cannot be read
// gives a warning. In the order of their lines.
std::vector<ConfigProblem> CheckConfigurationFile(const wxString& path);

#endif
