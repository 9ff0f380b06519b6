#pragma once

// Conversions between the Windows wide strings and the portable UTF-16 / UTF-8 strings.

#include <string>
#include <string_view>

namespace orvel::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

inline std::u16string toU16(std::wstring_view text) {
    return std::u16string(reinterpret_cast<const char16_t *>(text.data()), text.size());
}

inline std::wstring toWide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t *>(text.data()), text.size());
}

// UTF-16 to UTF-8; invalid UTF-16 (a lone surrogate) gives nothing when strict, else the
// system's replacement character.
bool wideToUtf8(std::wstring_view text, bool strict, std::string &out);

} // namespace orvel::platform
