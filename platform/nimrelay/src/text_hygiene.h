// What may leave the relay as text: no credentials of a URL, no control
// characters that a terminal or log would act on.
#pragma once

#include <string>

namespace nimrelay {

// The URL without "user:password@" before its host.
std::string withoutCredentials(const std::string& url);
// Every "scheme://user:password@host" in a text with its credentials left out.
std::string scrubCredentials(const std::string& text);
// Control characters (below 0x20, and 0x7f) as "\xNN", a backslash as "\\".
std::string escapeControls(const std::string& text);

}  // namespace nimrelay
