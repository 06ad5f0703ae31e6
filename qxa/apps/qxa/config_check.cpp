// The configuration files read once more, apart from the reader the host
// keeps, to judge every root-level entry with its file and line.
#include "config_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "fdio/fdio.h"

namespace {

// Larger configuration files are not judged (the reader takes them whole).
const size_t kMaxConfigBytes = 1 << 20;

// The text of `path`: true with `exists` false for a missing file; false
// with `error` for one that cannot be read.
bool _read_config(const wxString& path, std::string& text, bool& exists, std::string& error)
{
    exists = false;
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO or a device; fstat then
    // rejects anything that is not a regular file, so a check never hangs on a special file.
    int fd = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file counts as absent and has nothing to judge; any other open failure,
        // such as a permission error, is reported with its errno text.
        if (errno == ENOENT)
            return true;
        error = strerror(errno);
        return false;
    }
    exists = true;
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        error = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        error = "larger than 1 MiB";
    } else {
        // The buffer is sized from fstat, but the file may change before the read, so the text is
        // cut to the count `done` reports rather than trusted to be st_size long.
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        ok = fdio::ReadUpTo(fd, &text[0], text.size(), done);
        if (ok)
            text.resize(done);
        else
            error = strerror(errno);
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConfigEntries(const std::string& text)
{
    // The host's reader reports what it cannot parse; once is enough.
    wxLogNull quiet;
    // Parsing from the bytes already read means the entries and the line searches
    // (LinesWithoutValue, FindKeyLine) all see the same text, even if the file changes on disk in
    // between.
    wxMemoryInputStream in(text.data(), text.size());
    wxFileConfig config(in);
    std::vector<std::pair<std::string, std::string>> entries;
    wxString name;
    long cookie = 0;
    // Enumeration at the root path lists only root-level entries; keys inside any "[section]" are
    // never judged, which matches the section cut-off in the line scanners.
    for (bool more = config.GetFirstEntry(name, cookie); more; more = config.GetNextEntry(name, cookie)) {
        const wxString value = config.Read(name, wxString());
        entries.emplace_back(name.utf8_string(), value.utf8_string());
    }
    return entries;
}

long long ConfiguredNumber(const wxConfigBase* config, const std::string& name)
{
    wxString value;
    // A null reader and an absent key both pass nullptr, which makes HostKeyNumber return the
    // key's default.
    if (!config || !config->Read(wxString::FromUTF8(name), &value))
        return HostKeyNumber(name, nullptr);
    const std::string text = value.utf8_string();
    return HostKeyNumber(name, &text);
}

std::vector<int> LinesWithoutValue(const std::string& text)
{
    std::vector<int> lines;
    int number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Lines are counted from 1, and a final line without '\n' is still examined. Example:
        // "a=1\nfoo\n[s]\nbar" gives {2}, because the scan stops at "[s]".
        ++number;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == ';' || line[first] == '#')
            continue;
        if (line[first] == '[')
            break;
        if (line.find('=') == std::string::npos)
            lines.push_back(number);
    }
    return lines;
}

std::vector<ConfigProblem> CheckConfigurationFile(const wxString& path)
{
    const std::string file = path.utf8_string();
    std::string text;
    bool exists = false;
    std::string error;
    if (!_read_config(path, text, exists, error))
        return {{false, file, 0, "cannot read the file: " + error}};
    std::vector<ConfigProblem> problems;
    if (!exists)
        return problems;
    for (int line : LinesWithoutValue(text))
        problems.push_back({false, file, line, "a line without '=' ignored"});
    for (const auto& entry : ConfigEntries(text)) {
        for (ConfigProblem& problem : JudgeConfigEntry(file, FindKeyLine(text, entry.first), entry.first, entry.second))
            problems.push_back(std::move(problem));
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    return problems;
}
