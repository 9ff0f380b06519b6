/*
 * Decides whether start-up goes on in this process or passes to an elevated copy.
 * checkRunningOrElevate() first asks a running copy to show itself, then reads its own token, then
 * tries the user's scheduled task and last the "runas" prompt. The task is run only after
 * openElevationTask() has compared its definition with the user and the executable;
 * checkElevationTask() reports the same comparison without running it. The functions offered to
 * callers are noexcept and turn failures into results such as empty, false or missing.
 */
#include "platform/windows/elevation.h"

#include "platform/common/elevation_task.h"
#include "platform/common/host_names.h"
#include "platform/windows/com_ref.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/task_definition.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <taskschd.h>

#include <vector>

namespace orvel::platform {

namespace {
constexpr DWORD kPathBufferUnits = 32768;

std::wstring tokenUserSid(HANDLE token) {
    DWORD size = 0;
    // This call is expected to fail and only reports the size needed, because the SID that goes
    // with TOKEN_USER varies in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    LPWSTR text = nullptr;
    // The Sid pointer leads into `buffer`, which therefore has to live until the conversion is
    // done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

bool tokenIsElevated(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // A failed query counts as not elevated.
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

} // namespace

std::optional<bool> isProcessElevated() noexcept {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    const bool elevated = tokenIsElevated(token);
    CloseHandle(token);
    return elevated;
}

std::wstring currentUserSid() noexcept {
    try {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return {};
        }
        std::wstring sid = tokenUserSid(token);
        CloseHandle(token);
        return sid;
    } catch (...) {
        return {};
    }
}

std::wstring desktopUserSid() noexcept {
    try {
        std::wstring sid;
        DWORD pid = 0;
        // Without a shell window `pid` stays 0 and the lookup below is skipped.
        if (HWND shell = GetShellWindow()) {
            GetWindowThreadProcessId(shell, &pid);
        }
        if (pid != 0) {
            if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
                HANDLE token = nullptr;
                if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
                    sid = tokenUserSid(token);
                    CloseHandle(token);
                }
                CloseHandle(process);
            }
        }
        // Each step that fails above leaves `sid` empty, so a missing shell or a refused process
        // or token ends in the same fallback.
        return sid.empty() ? currentUserSid() : sid;
    } catch (...) {
        return {};
    }
}

std::optional<std::u16string> resolveUserAccountSid(std::u16string_view accountName) noexcept {
    try {
        const std::wstring name = toWide(accountName);
        DWORD sidSize = 0;
        DWORD domainSize = 0;
        SID_NAME_USE use = SidTypeUnknown;
        // The size query should fail with ERROR_INSUFFICIENT_BUFFER and fill in both sizes.
        // Another error, such as an unknown name, means there is no SID to fetch.
        if (LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize,
                               &use) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidSize == 0) {
            return std::nullopt;
        }
        std::vector<BYTE> sid(sidSize);
        std::wstring domain(domainSize + 1, L'\0');
        // The domain name is fetched along with the SID but not used. Groups and computers have
        // SIDs too, so a name that resolves to anything but a user is turned down.
        if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(),
                                &domainSize, &use) ||
            use != SidTypeUser) {
            return std::nullopt;
        }
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(sid.data(), &text)) {
            return std::nullopt;
        }
        std::u16string result = toU16(text);
        LocalFree(text);
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {
// The task "OrvelVPN-<userSid>" when it matches this user and executable; its status either way.
ElevationTaskStatus openElevationTask(const std::wstring &exePath, const std::wstring &userSid,
                                      ComRef<IRegisteredTask> &task) {
    ComRef<ITaskService> service;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskService, reinterpret_cast<void **>(service.put()))) ||
        !service.get()) {
        return ElevationTaskStatus::missing;
    }
    // Empty arguments connect to the Task Scheduler on this machine as the current user.
    VARIANT empty;
    VariantInit(&empty);
    if (FAILED(service->Connect(empty, empty, empty, empty))) {
        return ElevationTaskStatus::missing;
    }
    ComRef<ITaskFolder> folder;
    const Bstr rootName(L"\\");
    if (FAILED(service->GetFolder(rootName.get(), folder.put())) || !folder.get()) {
        return ElevationTaskStatus::missing;
    }
    const Bstr taskName(toWide(kElevationTaskPrefix) + userSid);
    if (FAILED(folder->GetTask(taskName.get(), task.put())) || !task.get()) {
        return ElevationTaskStatus::missing;
    }
    ComRef<ITaskDefinition> definition;
    // From here on the task is known to exist, so a definition that cannot be read is a mismatch
    // and no longer missing.
    if (FAILED(task->get_Definition(definition.put())) || !definition.get()) {
        return ElevationTaskStatus::mismatch;
    }
    ScheduledTaskDefinition read;
    // resolveUserAccountSid is handed over so that the comparison can turn an account name into a
    // SID.
    if (!readTaskDefinition(definition.get(), read) ||
        !taskDefinitionMatches(read, toU16(userSid), toU16(exePath), resolveUserAccountSid)) {
        return ElevationTaskStatus::mismatch;
    }
    return ElevationTaskStatus::matches;
}
} // namespace

ElevationTaskStatus checkElevationTask(const std::wstring &exePath,
                                       const std::wstring &userSid) noexcept {
    try {
        ComRef<IRegisteredTask> task;
        return openElevationTask(exePath, userSid, task);
    } catch (...) {
        return ElevationTaskStatus::missing;
    }
}

bool runElevatedTask(const std::wstring &exePath, const std::wstring &userSid) noexcept {
    try {
        ComRef<IRegisteredTask> task;
        if (openElevationTask(exePath, userSid, task) != ElevationTaskStatus::matches) {
            return false;
        }
        VARIANT empty;
        VariantInit(&empty);
        ComRef<IRunningTask> running;
        // This is the same task object whose definition was just compared, so no second lookup by
        // name comes between the check and the run. The empty argument passes no parameters to the
        // task.
        return SUCCEEDED(task->Run(empty, running.put()));
    } catch (...) {
        return false;
    }
}

bool checkRunningOrElevate() noexcept {
    try {
        // Comes before any elevation step, so a second start does not raise a prompt when a
        // running copy answers.
        if (askRunningCopyToShow()) {
            return false;
        }
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return false;
        }
        if (tokenIsElevated(token)) {
            CloseHandle(token);
            return true;
        }
        // The SID is taken while the token is still open; an empty one makes the task step below
        // be skipped.
        const std::wstring sid = tokenUserSid(token);
        CloseHandle(token);

        std::wstring exePath(kPathBufferUnits, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, exePath.data(), kPathBufferUnits);
        // A path that does not fit is cut off and reported with the full buffer size, so 32768 is
        // a failure and 32767 the longest length accepted.
        if (length == 0 || length >= kPathBufferUnits) {
            return false;
        }
        exePath.resize(length);

        // This fails if the thread already uses the other threading model, yet COM is then still
        // initialised, so the task is tried either way. Only a successful call, S_FALSE included,
        // may be paired with CoUninitialize. runElevatedTask() has released its COM references by
        // the time it returns, as must happen before that.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        const bool started = !sid.empty() && runElevatedTask(exePath, sid);
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
        // Reached when the SID is empty, the task is missing or does not match, or running it
        // failed.
        if (!started) {
            const std::wstring folder = toWide(executableFolder(toU16(exePath)));
            // A declined prompt simply leaves no running copy.
            ShellExecuteW(nullptr, L"runas", exePath.c_str(), nullptr, folder.c_str(),
                          SW_SHOWNORMAL);
        }
        // Arguments are not passed on: the elevated copy starts from the beginning.
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace orvel::platform
