/*
 * Manages the program's value in the current user's Run key, from which Windows starts programs at
 * logon. Writing and checking both build the command with runCommand, so the text that
 * registerSessionStart stores is the text that sessionStartState expects. Registry failures are
 * thrown as OsError, but a missing value is an ordinary result.
 */
#include "platform/session_start.h"

#include "platform/common/os_error.h"
#include "platform/common/session_start_entry.h"

#include <windows.h>

#include <vector>

namespace orvel::platform {

namespace {

constexpr const wchar_t *kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Measures first, then converts into a string of that size. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error.
std::wstring fromUtf8(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        throw OsError(static_cast<std::int64_t>(::GetLastError()), "program path is not UTF-8");
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), size);
    return out;
}

} // namespace

SessionStartState sessionStartState(const std::string &programPath) {
    DWORD bytes = 0;
    // Without a buffer this call only checks the type and reports the size in bytes.
    LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, RRF_RT_REG_SZ,
                                    nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) {
        return SessionStartState::absent;
    }
    // A value of this name exists but is not a string, so it cannot be the expected command.
    if (status == ERROR_UNSUPPORTED_TYPE) {
        return SessionStartState::other;
    }
    if (status != ERROR_SUCCESS) {
        throw OsError(status, "cannot read the Run value");
    }
    // One spare unit is added: 84 bytes give 42 + 1 = 43 units, offered to the second call as 86
    // bytes.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, RRF_RT_REG_SZ, nullptr,
                            buffer.data(), &bytes);
    // The value may have been removed between the two calls.
    if (status == ERROR_FILE_NOT_FOUND) {
        return SessionStartState::absent;
    }
    if (status != ERROR_SUCCESS) {
        throw OsError(status, "cannot read the Run value");
    }
    // Built from the pointer, so it stops at the first null and leaves out the terminator and
    // padding, which would spoil the comparison.
    const std::wstring value(buffer.data());
    const std::wstring expected = runCommand(fromUtf8(programPath));
    // Windows paths compare without letter case.
    const bool same =
        ::CompareStringOrdinal(value.c_str(), static_cast<int>(value.size()), expected.c_str(),
                               static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
    return same ? SessionStartState::current : SessionStartState::other;
}

void registerSessionStart(const std::string &programPath) {
    const std::wstring command = runCommand(fromUtf8(programPath));
    // The size is in bytes and includes the terminator: a command of 10 characters takes 22.
    const LSTATUS status =
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, REG_SZ, command.c_str(),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        throw OsError(status, "cannot write the Run value");
    }
}

void unregisterSessionStart() {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
    // A value that is already gone counts as removed, so repeated calls succeed.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        throw OsError(status, "cannot remove the Run value");
    }
}

} // namespace orvel::platform
