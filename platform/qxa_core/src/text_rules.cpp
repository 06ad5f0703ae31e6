/*
 * Small text and file helpers shared by the core: splitting comma lists, reading true/false and
 * process-id text, turning dotted module names into file names, normalising archive entry paths,
 * escaping text for one-line logs, formatting local time with milliseconds, appending to a file,
 * and converting between UTF-8 and wxString. The functions are independent of one another, except
 * that ListNames relies on SplitList and ErrnoText relies on ToUtf8.
 */
#include "internal.h"

#include "fdio/fdio.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QxaCore {
namespace detail {

// Items are trimmed of spaces and tabs, and empty ones are dropped. The loop runs once more when
// start equals the size, so a trailing item is kept. Example: " a, ,b," gives {"a","b"}.
std::vector<std::string> SplitList(const std::string& text, char sep)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        size_t b = start, e = end;
        while (b < e && (text[b] == ' ' || text[b] == '\t'))
            ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
            --e;
        if (e > b)
            items.push_back(text.substr(b, e - b));
        start = end + 1;
    }
    return items;
}

// Exact, case-sensitive match of `module` against any item of a comma list.
bool ListNames(const std::string& list, const std::string& module)
{
    for (const std::string& item : SplitList(list, ','))
        if (item == module)
            return true;
    return false;
}

// Accepts "1", or "true" in any letter case. OR-ing 0x20 lowers ASCII capitals, so "TRUE" and
// "tRuE" pass while "yes" or "0" do not.
bool TextIsTrue(const std::string& text)
{
    if (text == "1")
        return true;
    if (text.size() != 4)
        return false;
    static const char word[] = "true";
    for (size_t i = 0; i < 4; ++i)
        if ((text[i] | 0x20) != word[i])
            return false;
    return true;
}

// Fills `names` with two candidates: dots become slashes, then one gets ".lua" and the other
// "/init.lua". names[1] is built before ".lua" is added to names[0]. Example: "a.b" gives
// {"a/b.lua", "a/b/init.lua"}.
void ModuleEntryNames(const char* name, std::vector<std::string>& names)
{
    names.resize(2);
    std::string& file = names[0];
    file.assign(name);
    for (char& c : file)
        if (c == '.')
            c = '/';
    names[1].assign(file).append("/init.lua");
    file.append(".lua");
}

bool SafeRelativePath(const std::string& entryName, std::string& relative)
{
    if (entryName.empty() || entryName[0] == '/' || entryName[0] == '\\')
        return false;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= entryName.size()) {
        size_t end = entryName.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = entryName.size();
        std::string part = entryName.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find('\0') != std::string::npos)
                return false;
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty())
        return false;
    relative.clear();
    for (const std::string& part : parts) {
        if (!relative.empty())
            relative += '/';
        relative += part;
    }
    return true;
}

// Quotes, backslashes and control characters are escaped so the text stays on one line. Other
// control bytes and DEL become \xNN, and bytes from 0x80 up pass unchanged, so UTF-8 survives.
std::string EscapeLineText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Only leading blanks and trailing blanks or line ends may surround the digits; 0 means not a
// valid pid. Values are refused as soon as they exceed 0x7fffffff, so long digit runs cannot
// overflow. Example: " 123\n" gives 123, while "12a" and "" give 0.
int ParsePidText(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x7fffffff)
            return 0;
    }
    if (digits == 0)
        return 0;
    for (; i < text.size(); ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
            return 0;
    return static_cast<int>(value);
}

// %l is replaced by the millisecond part before strftime sees the format. The double modulo keeps
// it in 0..999 for negative times: -1500 gives 500. Other % pairs, %% included, are copied
// untouched for strftime.
std::string FormatLocalTime(int64_t millis, const std::string& format)
{
    std::string fmt;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'l') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(((millis % 1000) + 1000) % 1000));
                fmt += buf;
            } else {
                fmt += format.substr(i, 2);
            }
            ++i;
        } else {
            fmt += format[i];
        }
    }
    time_t seconds = static_cast<time_t>(millis / 1000);
    struct tm tm {};
    localtime_r(&seconds, &tm);
    char buf[256];
    // strftime returns 0 when the result does not fit in 256 bytes, which yields an empty string.
    size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
    return std::string(buf, n);
}

bool AppendToFile(const std::string& path, const std::string& text)
{
    // Never through a link, never into a FIFO or device, never into a file
    // that is also known under another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    bool ok = fdio::WriteAll(fd, text.data(), text.size());
    // A failed close counts as a failed append, since a write error can first show up there.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Uses raw write and a static suffix, so the note can be written after a bad_alloc without
// allocating memory. The results of write are discarded.
void NoteDroppedLine(const char* kind)
{
    static const char suffix[] = " line dropped: out of memory\n";
    ssize_t ignored = ::write(STDERR_FILENO, kind, std::strlen(kind));
    ignored = ::write(STDERR_FILENO, suffix, sizeof suffix - 1);
    (void)ignored;
}

std::string ToUtf8(const wxString& text)
{
    wxScopedCharBuffer buf = text.utf8_str();
    return std::string(buf.data(), buf.length());
}

std::string ErrnoText(int err)
{
    return ToUtf8(wxSysErrorMsgStr(err));
}

// If the bytes are not valid UTF-8, wx returns an empty string, and the text is then read as
// ISO-8859-1 so no characters are lost.
wxString FromUtf8(const std::string& text)
{
    wxString s = wxString::FromUTF8(text.data(), text.size());
    if (s.empty() && !text.empty())
        s = wxString(text.data(), wxConvISO8859_1, text.size());
    return s;
}

}  // namespace detail
}  // namespace QxaCore
