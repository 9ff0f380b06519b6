/*
 * Converts UTF-16 to UTF-8 by measuring first and then writing into a string of exactly that size,
 * leaving the output empty on failure.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace orvel::platform {

bool wideToUtf8(std::wstring_view text, bool strict, std::string &out) {
    out.clear();
    // WideCharToMultiByte reports a zero length as an error, so empty text is answered here as a
    // success.
    if (text.empty()) {
        return true;
    }
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr,
                            nullptr) != size) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace orvel::platform
