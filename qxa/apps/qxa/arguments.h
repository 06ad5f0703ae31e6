// The command line as bytes: the check that it is UTF-8 and its decoding.
#ifndef QXA_APPS_QXA_ARGUMENTS_H
#define QXA_APPS_QXA_ARGUMENTS_H

#include <cstddef>
#include <vector>

#include <wx/string.h>

// Whether `size` bytes at `text` are well-formed UTF-8 (no overlong forms,
// surrogates or values above U+10FFFF).
bool IsUtf8Text(const char* text, size_t size);
// Position of the first argument before "--" that is not UTF-8, else -1.
int FirstArgumentNotUtf8(int argc, char** argv);
// Whether a locale's character set name (nl_langinfo(CODESET)) is plain ASCII,
// as under the C and POSIX locales.
bool CharacterSetIsPlainAscii(const char* codeset);
// Takes the character type from the environment; where that is plain ASCII
// (C, POSIX, LANG unset) uses C.UTF-8 instead. True when characters are now
// UTF-8.
bool UseUtf8UnderPlainLocale();
// The arguments as text, each decoded from UTF-8.
std::vector<wxString> DecodeUtf8Arguments(int argc, char** argv);

#endif
