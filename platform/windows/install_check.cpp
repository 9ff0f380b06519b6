/*
 * Tells whether the running executable is the installed one under Program Files.
 * isInstalledForUpdate() asks the system for the running path, installedExecutablePath() builds
 * the expected one, and isInstalledAt() compares them once the expected file and its folder have
 * proved not to be reparse points. Failures on the way end as false or as an empty path, which
 * never matches.
 */
#include "platform/install_check.h"

#include "platform/common/elevation_task.h"
#include "platform/common/host_names.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace orvel::platform {

std::wstring installedExecutablePath() noexcept {
    PWSTR folder = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder)) && folder) {
        try {
            path = std::wstring(folder) + L"\\" + toWide(kInstallFolderName) + L"\\" +
                   toWide(kExecutableFileName);
        } catch (...) {
            path.clear();
        }
    }
    // The buffer has to be freed even when the call failed, and CoTaskMemFree accepts null.
    CoTaskMemFree(folder);
    return path;
}

bool isInstalledAt(const std::wstring &expectedPath, const std::wstring &runningPath) noexcept try {
    if (expectedPath.empty() || runningPath.empty() || runningPath.size() > 32767) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(expectedPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    // A junction is a folder, so the install folder is checked as well as the file: a copy
    // reached through a link elsewhere is not the installed one.
    const std::wstring folder(toWide(executableFolder(toU16(expectedPath))));
    const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES ||
        (folderAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    // Compares the spelling without regard to case, so another spelling of the same file, such as
    // a short 8.3 name, gives false.
    return _wcsicmp(expectedPath.c_str(), runningPath.c_str()) == 0;
} catch (...) {
    return false;
}

bool isInstalledForUpdate() noexcept {
    try {
        std::wstring running(32768, L'\0');
        const DWORD length =
            GetModuleFileNameW(nullptr, running.data(), static_cast<DWORD>(running.size()));
        // A path cut off to fit is reported with the full buffer size, 32768, and is refused.
        if (length == 0 || length >= running.size()) {
            return false;
        }
        running.resize(length);
        return isInstalledAt(installedExecutablePath(), running);
    } catch (...) {
        return false;
    }
}

} // namespace orvel::platform
