#include "text_hygiene.h"

#include <cstdio>

namespace nimrelay {

namespace {

// Where the authority starting at from ends: at the path, query, fragment,
// or a character that never belongs to a URL.
size_t _authority_end(const std::string& text, size_t from)
{
    size_t end = from;
    while (end < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[end]);
        if (c == '/' || c == '?' || c == '#' || c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' ||
            c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || c == ')' || c == ',' || c == ';')
            break;
        ++end;
    }
    return end;
}

}  // namespace

std::string withoutCredentials(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t start = scheme + 3;
    size_t end = _authority_end(url, start);
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

std::string scrubCredentials(const std::string& text)
{
    std::string result;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t end = _authority_end(text, start);
        size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start || at >= end || start < done)
            continue;
        result += text.substr(done, start - done);
        done = at + 1;
    }
    return result + text.substr(done);
}

std::string escapeControls(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            result += escaped;
        } else if (c == '\\') {
            result += "\\\\";
        } else {
            result.push_back(c);
        }
    }
    return result;
}

}  // namespace nimrelay
