/*
 * Rewrites a catalogue text line by line, then parses the result again and accepts it only when
 * every file is described. The version and expiry lines go just before the first line that is
 * neither blank nor a comment, so leading comments stay above them. With no such line they end the
 * text. Every file path is passed to describe and written out as a fresh file line.
 */
#include "publish.h"

#include "catalogue.h"

#include <sstream>

namespace nimrelay {

namespace {

// Fields of a component line before its files: the word and seven values.
constexpr int kComponentFields = 8;

// Fails when describe has nothing for the path, and that failure ends the whole publication with
// nothing.
bool _append_file(const std::string& path, const DescribeFile& describe, std::string& out)
{
    std::optional<FileDigest> digest = describe(path);
    if (!digest)
        return false;
    out += "file " + std::to_string(digest->size) + " " + digest->sha256 + " " + path + "\n";
    return true;
}

}  // namespace

std::optional<std::string> publishCatalogue(const std::string& text, uint64_t version, int64_t expires,
                                            const DescribeFile& describe)
{
    // The input must parse before any rewriting starts.
    if (!parseCatalogue(text))
        return std::nullopt;
    std::string header = "version " + std::to_string(version) + "\nexpires " + formatUtcTime(expires) + "\n";
    std::string out;
    bool headerWritten = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        bool word = static_cast<bool>(words >> kind);
        if (word && kind == kPatchWord)
            continue;  // made again by the caller for this release
        if (!word || kind[0] == '#') {
            out += line + "\n";
            continue;
        }
        if (kind == "version" || kind == "expires")
            continue;
        if (!headerWritten) {
            out += header;
            headerWritten = true;
        }
        if (kind == "component") {
            std::string word, fields = kind, path;
            // Example: "component a b c d e f g x.zip y.zip" keeps its first eight words, and
            // x.zip and y.zip become file lines below it.
            for (int i = 1; i < kComponentFields && words >> word; ++i)
                fields += " " + word;
            out += fields + "\n";
            while (words >> path)
                if (!_append_file(path, describe, out))
                    return std::nullopt;
        } else if (kind == "file") {
            std::string size, digest, path;
            // The old size and digest are read only to be thrown away, and the path is described
            // again.
            words >> size >> digest >> path;
            if (!_append_file(path, describe, out))
                return std::nullopt;
        } else {
            out += line + "\n";
        }
    }
    // A text with only comments and blank lines still gets its version and expiry, at the end.
    if (!headerWritten)
        out += header;
    std::optional<Catalogue> published = parseCatalogue(out);
    if (!published || !isFullyDescribed(*published))
        return std::nullopt;
    return out;
}

}  // namespace nimrelay
