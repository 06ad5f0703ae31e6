/*
 * Holds the rules qxa-pack applies to names and versions, and builds zip images in memory. Each
 * *Problem function returns an empty string when its input is accepted and a readable reason
 * otherwise, which lets callers collect every refusal. Module naming follows the searcher: a/b.lua
 * and a/b/init.lua both name a.b, and the plain file is tried first. ZipImage writes entries in
 * the order given, with fixed times, flags and modes, and deflates each one only when that makes
 * it smaller, so equal inputs give equal bytes.
 */
#include "pack_rules.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <zlib.h>

#include "version_rules.h"

namespace qxapack {

namespace {

// Bytes below 0x20 and DEL count as control characters. Bytes of 0x80 and above do not, and are
// left to the UTF-8 check.
bool _has_control_character(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Strict UTF-8. Lead bytes 0x80 to 0xc1 and 0xf5 to 0xff are refused at once; other lead bytes are
// decoded with their continuation bytes and then range-checked.
bool _is_utf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            i += 1;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence that would run past the end is refused, e.g. a lone 0xe2 as the last byte: i
        // + 2 reaches the size.
        if (i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        // Moves past the lead byte and its continuation bytes, e.g. 3 bytes for U+20AC.
        i += more + 1;
    }
    return true;
}

// Splits at every '/' and keeps empty parts: "a//b" gives a, "", b and "a/" gives a, "". Callers
// refuse names by those empty parts.
std::vector<std::string> _parts(const std::string& relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = relative.find('/', start);
        parts.push_back(relative.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool _ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string _file_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// At most nine digits, so every accepted number stays below one billion; an empty part is refused.
bool _all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Little-endian, the byte order of every zip header field.
void _put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void _put32(std::string& out, uint32_t value)
{
    _put16(out, value & 0xffff);
    _put16(out, value >> 16);
}

// Raw deflate at the highest level; empty when zlib fails.
bool _deflate(const std::string& data, std::string& out)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // windowBits -15 gives raw deflate with no zlib header or trailer, which is what zip method 8
    // stores; memLevel 8 is zlib's default.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound gives room for the whole output, so a single Z_FINISH call can complete the
    // stream.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // The output is trimmed to what was written even on failure; the caller goes by the return
    // value.
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// 1980-01-01 00:00, the first time a zip header can hold.
const uint32_t kDosTime = 0;
// The year field counts from 1980, so 0 is 1980; the month is 1 and the day is 1.
const uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;
const uint32_t kVersionNeeded = 20;
// A high byte of 3 marks a Unix host, so readers take the file mode from the external attributes;
// the low byte 20 means version 2.0.
const uint32_t kMadeByUnix = (3 << 8) | 20;
// General-purpose bit 11: the entry's name is UTF-8.
const uint32_t kUtf8Flag = 0x0800;

}  // namespace

std::string EntryNameProblem(const std::string& relative)
{
    if (relative.empty())
        return "its name is empty";
    if (_has_control_character(relative))
        return "its name holds control characters";
    if (relative.find('\\') != std::string::npos)
        return "its name holds a backslash, which readers take for a folder separator";
    if (!_is_utf8(relative))
        return "its name is not UTF-8";
    // The length is counted in bytes, after the name has been found to be UTF-8.
    if (relative.size() > kMaxPathText)
        return "its name is longer than " + std::to_string(kMaxPathText) + " bytes";
    for (const std::string& part : _parts(relative)) {
        // Each part is checked on its own, e.g. "a//b.lua" fails on its empty middle part.
        if (part.empty() || part == "." || part == "..")
            return "its name has an empty, '.' or '..' part";
        if (part.size() > kMaxNamePart)
            return "a part of its name is longer than " + std::to_string(kMaxNamePart) + " bytes";
    }
    // The 11-byte compare tests only the prefix ".qxa-unzip/", so ".qxa-unzipped" passes.
    if (relative == ".qxa-unzip" || relative.compare(0, 11, ".qxa-unzip/") == 0)
        return "its name is reserved for the plugin installer's staging folder";
    return "";
}

// True for any path with a hidden part or one not ending in .lua, e.g. "lib/.cache/x.lua" and
// "README".
bool SkippedInArchive(const std::string& relative)
{
    for (const std::string& part : _parts(relative))
        if (!part.empty() && part[0] == '.')
            return true;
    return !_ends_with(relative, ".lua");
}

std::string ModulePathProblem(const std::string& relative)
{
    // Callers pass only names ending in .lua, so dropping four bytes leaves the stem.
    std::string stem = relative.substr(0, relative.size() - 4);
    // A dot anywhere in the stem is refused, folders included: "a.b/c.lua" gets the suggestion
    // "a/b/c.lua".
    if (stem.find('.') == std::string::npos)
        return "";
    std::string suggestion = stem;
    std::replace(suggestion.begin(), suggestion.end(), '.', '/');
    return "no require can load it: the searcher turns the dots of a module name into folders (name it '" + suggestion +
           ".lua')";
}

// E.g. "a/b.lua" and "a/b/init.lua" both give "a.b", and a top-level "init.lua" gives "init".
std::string ModuleNameOf(const std::string& relative)
{
    std::string stem = relative.substr(0, relative.size() - 4);
    if (stem == "init")
        return stem;
    if (_ends_with(stem, "/init"))
        stem.resize(stem.size() - 5);
    std::replace(stem.begin(), stem.end(), '/', '.');
    return stem;
}

// Only init.lua files are reported, because the plain file wins: for "x.lua" and "x/init.lua" the
// line names "x/init.lua".
std::vector<std::string> ModuleClashes(const std::vector<std::string>& relatives)
{
    std::map<std::string, std::string> plainFile;
    for (const std::string& relative : relatives)
        if (!_ends_with(relative, "/init.lua"))
            plainFile[ModuleNameOf(relative)] = relative;
    std::vector<std::string> lines;
    for (const std::string& relative : relatives) {
        if (!_ends_with(relative, "/init.lua"))
            continue;
        auto other = plainFile.find(ModuleNameOf(relative));
        if (other != plainFile.end())
            lines.push_back(relative + ": never loaded: '" + other->second + "' is module '" + other->first +
                            "' too, and the searcher tries it first");
    }
    return lines;
}

std::string ArchiveNameProblem(const std::string& path, std::string& appName)
{
    std::string file = _file_name(path);
    // The size test refuses a bare ".qxe" with no application name before it.
    if (!_ends_with(file, ".qxe") || file.size() == 4)
        return "the archive's name must be <appname>.qxe";
    appName = file.substr(0, file.size() - 4);
    if (_has_control_character(appName) || !_is_utf8(appName))
        return "the application name holds control characters or is not UTF-8";
    if (appName.find_first_of(". \t\\") != std::string::npos)
        return "the application name '" + appName +
               "' holds a dot, blank or backslash: the agent requires the module by that name, and a dot would "
               "make it a folder";
    if (appName[0] == '-')
        return "the application name may not begin with '-'";
    return "";
}

std::string VersionProblem(const std::string& text, long major, long minor, long patch)
{
    // numbers is the text before the first dash, or all of it when there is no dash; its dots
    // become slashes so that _parts splits on them.
    size_t dash = text.find('-');
    std::string numbers = text.substr(0, dash);
    std::replace(numbers.begin(), numbers.end(), '.', '/');
    std::vector<std::string> parts = _parts(numbers);
    // E.g. "11.0.0-7" passes, "11.0-7" has only two numbers, and "11.0.0-7b" has a build that is
    // not all digits.
    if (dash == std::string::npos || parts.size() != 3 || !_all_digits(parts[0]) || !_all_digits(parts[1]) ||
        !_all_digits(parts[2]) || !_all_digits(text.substr(dash + 1)))
        return "the version must read MAJOR.MINOR.PATCH-BUILD (four decimal numbers), e.g. " + std::to_string(major) +
               "." + std::to_string(minor) + "." + std::to_string(patch) + "-1";
    // The form was checked above; whether the numbers are the agent's own is judged on the line as
    // the version file will hold it.
    ExtensionVersionLine judged =
        JudgeExtensionVersionLine("version: " + wxString::FromUTF8(text), major, minor, patch);
    if (judged.verdict != ExtensionVersionLine::Match)
        return "an agent of version " + std::to_string(major) + "." + std::to_string(minor) + "." +
               std::to_string(patch) + " takes only extension archives of its own MAJOR.MINOR.PATCH (" +
               std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
               "-BUILD); put the application's own number in BUILD";
    return "";
}

std::string PluginNameProblem(const std::string& path, const std::string& ours)
{
    std::string file = _file_name(path);
    if (!_ends_with(file, ".qxp") || file.size() == 4)
        return "a plugin package's name must end in .qxp";
    if (file[0] == '.')
        return "a plugin package's name may not begin with '.'";
    if (_has_control_character(file) || !_is_utf8(file))
        return "a plugin package's name may not hold control characters and must be UTF-8";
    // A case-sensitive prefix test, so "agent-core.qxp" passes.
    if (file.compare(0, 10, "Agent-Core") == 0)
        return "the agent deletes packages named Agent-Core* without installing them";
    std::string name = file.substr(0, file.size() - 4);
    // The name without .qxp, e.g. "Name-11.0.0-3.platform", must carry ours.
    if (!PackageVersionAccepted(wxString::FromUTF8(name), wxString::FromUTF8(ours)))
        return "the version in the name is not " + ours + ", so the agent would not install it (Name-" + ours +
               "-BUILD.platform.qxp)";
    return "";
}

// Orders by the names' byte values, so neither locale nor directory order changes the result.
void SortEntries(std::vector<PackEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
}

std::string ZipImage(const std::vector<PackEntry>& entries, uint64_t maxBytes, std::string& error)
{
    error.clear();
    // Refused before any work, together with the per-entry and total size limits below.
    if (entries.size() > kMaxArchiveEntries) {
        error = "more than " + std::to_string(kMaxArchiveEntries) + " files";
        return std::string();
    }
    std::string out;
    std::string directory;
    for (const PackEntry& entry : entries) {
        if (entry.data.size() > kMaxEntryBytes) {
            error = "'" + entry.name + "' is larger than " + std::to_string(kMaxEntryBytes >> 20) + " MiB";
            return std::string();
        }
        std::string packed;
        uint32_t method = 8;
        if (!_deflate(entry.data, packed)) {
            error = "cannot compress '" + entry.name + "'";
            return std::string();
        }
        // Stored as is (method 0) when deflate does not shrink the data, e.g. an empty file or
        // bytes that are already compressed.
        if (packed.size() >= entry.data.size()) {
            packed = entry.data;
            method = 0;
        }
        // The CRC is taken over the uncompressed data, as readers check it after inflating.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // The UTF-8 flag is set only for names with a byte of 0x80 or above, so a pure ASCII name
        // carries flags 0.
        const uint32_t flags = ascii ? 0 : kUtf8Flag;
        const uint64_t offset = out.size();
        // 30 is the local header's fixed size. The check comes before writing, so out never grows
        // past maxBytes.
        if (offset + 30 + entry.name.size() + packed.size() > maxBytes) {
            error = "the archive would be larger than " + std::to_string(maxBytes >> 20) + " MiB";
            return std::string();
        }

        _put32(out, 0x04034b50);
        _put16(out, kVersionNeeded);
        _put16(out, flags);
        _put16(out, method);
        _put16(out, kDosTime);
        _put16(out, kDosDate);
        _put32(out, crc);
        _put32(out, static_cast<uint32_t>(packed.size()));
        _put32(out, static_cast<uint32_t>(entry.data.size()));
        _put16(out, static_cast<uint32_t>(entry.name.size()));
        // Length of the extra field: none, so nothing varies between runs.
        _put16(out, 0);
        out += entry.name;
        out += packed;

        // The regular-file type bits 0100000 joined with the permission bits, stored in the high
        // half of the external attributes for Unix readers.
        const uint32_t mode = 0100000 | (entry.executable ? 0755 : 0644);
        _put32(directory, 0x02014b50);
        _put16(directory, kMadeByUnix);
        _put16(directory, kVersionNeeded);
        _put16(directory, flags);
        _put16(directory, method);
        _put16(directory, kDosTime);
        _put16(directory, kDosDate);
        _put32(directory, crc);
        _put32(directory, static_cast<uint32_t>(packed.size()));
        _put32(directory, static_cast<uint32_t>(entry.data.size()));
        _put16(directory, static_cast<uint32_t>(entry.name.size()));
        _put16(directory, 0);  // extra field
        _put16(directory, 0);  // comment
        _put16(directory, 0);  // disk
        _put16(directory, 0);  // internal attributes
        _put32(directory, mode << 16);
        // Points back at this entry's local header, measured from the start of out.
        _put32(directory, static_cast<uint32_t>(offset));
        directory += entry.name;
    }
    const uint64_t directoryOffset = out.size();
    // 22 is the fixed size of the end record with an empty comment.
    if (directoryOffset + directory.size() + 22 > maxBytes) {
        error = "the archive would be larger than " + std::to_string(maxBytes >> 20) + " MiB";
        return std::string();
    }
    out += directory;
    // The end record: disk numbers 0, the entry count for this disk and in total, the directory's
    // size and offset, and an empty comment.
    _put32(out, 0x06054b50);
    _put16(out, 0);
    _put16(out, 0);
    _put16(out, static_cast<uint32_t>(entries.size()));
    _put16(out, static_cast<uint32_t>(entries.size()));
    _put32(out, static_cast<uint32_t>(directory.size()));
    _put32(out, static_cast<uint32_t>(directoryOffset));
    _put16(out, 0);
    return out;
}

}  // namespace qxapack
