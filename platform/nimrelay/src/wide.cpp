/*
 * Converts between byte strings and wide strings that carry one byte per wide character, and
 * copies a wide string into a fixed caller buffer, cut to fit.
 */
#include "wide.h"

#include <cwchar>

namespace nimrelay {

std::optional<std::string> narrow(const wchar_t* text)
{
    if (!text)
        return std::nullopt;
    std::string bytes;
    for (const wchar_t* p = text; *p; ++p) {
        long c = static_cast<long>(*p);
        // The range -128..255 lets a byte that was widened with sign extension (0xE9 arriving as
        // -23) and the same byte unsigned (233) both narrow to 0xE9 through the low-byte mask.
        if (c < -128 || c > 255)
            return std::nullopt;
        bytes.push_back(static_cast<char>(c & 0xFF));
    }
    return bytes;
}

std::wstring widen(const std::string& bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    for (char c : bytes)
        text.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return text;
}

void copyCut(wchar_t* buffer, size_t size, const std::wstring& text)
{
    // Keeps room for the terminator: with size 4 and text "hello", three characters are copied and
    // buffer[3] gets the terminator.
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::wmemcpy(buffer, text.data(), length);
    buffer[length] = L'\0';
}

}  // namespace nimrelay
