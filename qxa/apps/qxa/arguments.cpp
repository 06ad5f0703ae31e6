// The command line as bytes: the character conversion the framework applies
// to it, and the check that what it converts is UTF-8.
#include "arguments.h"

#include <clocale>
#include <cstring>
#include <vector>

#include <langinfo.h>

bool IsUtf8Text(const char* text, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + size;
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80)
            continue;
        int more;
        unsigned long code;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        p += more;
        // Overlong forms, UTF-16 surrogates and values past the last code point.
        if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF)
            return false;
    }
    return true;
}

int FirstArgumentNotUtf8(int argc, char** argv)
{
    for (int i = 0; i < argc && argv[i]; ++i) {
        // Script parameters reach Lua as the bytes given, whatever they hold.
        if (i > 0 && std::strcmp(argv[i], "--") == 0)
            return -1;
        if (!IsUtf8Text(argv[i], std::strlen(argv[i])))
            return i;
    }
    return -1;
}

bool CharacterSetIsPlainAscii(const char* codeset)
{
    return codeset && (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
                       std::strcmp(codeset, "US-ASCII") == 0);
}

bool UseUtf8UnderPlainLocale()
{
    setlocale(LC_CTYPE, "");
    if (CharacterSetIsPlainAscii(nl_langinfo(CODESET))) {
        // Services usually start without LANG: read arguments, paths and file
        // names as UTF-8 rather than as ASCII with a lossy fallback.
        if (!setlocale(LC_CTYPE, "C.UTF-8"))
            setlocale(LC_CTYPE, "C.utf8");
    }
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

std::vector<wxString> DecodeUtf8Arguments(int argc, char** argv)
{
    std::vector<wxString> words;
    for (int i = 0; i < argc && argv[i]; ++i) {
        size_t size = std::strlen(argv[i]);
        // Only script parameters can be malformed here; Lua gets their bytes
        // from the raw command line, so any stand-in keeps their places.
        wxString word =
            IsUtf8Text(argv[i], size) ? wxString::FromUTF8(argv[i], size) : wxString(argv[i], wxConvISO8859_1, size);
        words.push_back(word);
    }
    return words;
}
