// Wide strings cross the interface as one wide character per byte (a byte may
// arrive sign-extended), so paths and names survive the round trip unchanged.
#pragma once

#include <optional>
#include <string>

namespace nimrelay {

// Null, or a character that is no byte, gives nothing.
std::optional<std::string> narrow(const wchar_t* text);
std::wstring widen(const std::string& bytes);

// Copies text into a buffer of size wide characters (at least one), cut to fit
// with the terminator.
void copyCut(wchar_t* buffer, size_t size, const std::wstring& text);

}  // namespace nimrelay
