#include "platform/windows/elevation.h"

#include "platform/common/elevation_task.h"
#include "platform/common/host_names.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <taskschd.h>

#include <vector>

namespace orvel::platform {

namespace {
constexpr DWORD kPathBufferUnits = 32768;

template <typename T> class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (m_ptr) {
            m_ptr->Release();
        }
    }
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    T **put() { return &m_ptr; }
    T *operator->() const { return m_ptr; }
    T *get() const { return m_ptr; }

private:
    T *m_ptr = nullptr;
};

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::wstring &text) : m_text(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    BSTR *put() { return &m_text; }
    BSTR get() const { return m_text; }
    bool isNull() const { return m_text == nullptr; }
    std::u16string text() const {
        return m_text ? toU16(std::wstring_view(m_text, SysStringLen(m_text))) : std::u16string();
    }

private:
    BSTR m_text = nullptr;
};

std::wstring tokenUserSid(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    LPWSTR text = nullptr;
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
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool readDefinition(ITaskDefinition *definition, ScheduledTaskDefinition &out) {
    ComRef<IPrincipal> principal;
    if (FAILED(definition->get_Principal(principal.put())) || !principal.get()) {
        return false;
    }
    Bstr userId;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    if (FAILED(principal->get_UserId(userId.put())) || FAILED(principal->get_RunLevel(&runLevel)) ||
        FAILED(principal->get_LogonType(&logonType))) {
        return false;
    }
    out.principalUserId = userId.text();
    out.highestRunLevel = runLevel == TASK_RUNLEVEL_HIGHEST;
    out.interactiveTokenLogon = logonType == TASK_LOGON_INTERACTIVE_TOKEN;

    ComRef<IActionCollection> actions;
    LONG count = 0;
    if (FAILED(definition->get_Actions(actions.put())) || !actions.get() ||
        FAILED(actions->get_Count(&count))) {
        return false;
    }
    if (count != 1) {
        // Only a single action can match; the rest need not be read.
        out.actions.resize(count < 0 ? 0 : 2);
        return true;
    }
    out.actions.resize(1);
    ComRef<IAction> action;
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    if (FAILED(actions->get_Item(1, action.put())) || !action.get() ||
        FAILED(action->get_Type(&type))) {
        return false;
    }
    ComRef<IExecAction> exec;
    if (type != TASK_ACTION_EXEC ||
        FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(exec.put()))) ||
        !exec.get()) {
        return true;
    }
    Bstr path;
    Bstr arguments;
    Bstr workingDirectory;
    if (FAILED(exec->get_Path(path.put())) || FAILED(exec->get_Arguments(arguments.put())) ||
        FAILED(exec->get_WorkingDirectory(workingDirectory.put()))) {
        return false;
    }
    ScheduledTaskDefinition::Action &first = out.actions.front();
    first.isExecutable = true;
    first.path = path.text();
    if (!arguments.isNull()) {
        first.arguments = arguments.text();
    }
    first.workingDirectory = workingDirectory.text();
    return true;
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

std::optional<std::u16string> resolveUserAccountSid(std::u16string_view accountName) noexcept {
    try {
        const std::wstring name = toWide(accountName);
        DWORD sidSize = 0;
        DWORD domainSize = 0;
        SID_NAME_USE use = SidTypeUnknown;
        if (LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize,
                               &use) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidSize == 0) {
            return std::nullopt;
        }
        std::vector<BYTE> sid(sidSize);
        std::wstring domain(domainSize + 1, L'\0');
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

bool runElevatedTask(const std::wstring &exePath, const std::wstring &userSid) noexcept {
    try {
        ComRef<ITaskService> service;
        if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITaskService, reinterpret_cast<void **>(service.put()))) ||
            !service.get()) {
            return false;
        }
        VARIANT empty;
        VariantInit(&empty);
        if (FAILED(service->Connect(empty, empty, empty, empty))) {
            return false;
        }
        ComRef<ITaskFolder> folder;
        const Bstr rootName(L"\\");
        if (FAILED(service->GetFolder(rootName.get(), folder.put())) || !folder.get()) {
            return false;
        }
        ComRef<IRegisteredTask> task;
        const Bstr taskName(toWide(kElevationTaskPrefix) + userSid);
        if (FAILED(folder->GetTask(taskName.get(), task.put())) || !task.get()) {
            return false;
        }
        ComRef<ITaskDefinition> definition;
        if (FAILED(task->get_Definition(definition.put())) || !definition.get()) {
            return false;
        }
        ScheduledTaskDefinition read;
        if (!readDefinition(definition.get(), read) ||
            !taskDefinitionMatches(read, toU16(userSid), toU16(exePath), resolveUserAccountSid)) {
            return false;
        }
        ComRef<IRunningTask> running;
        return SUCCEEDED(task->Run(empty, running.put()));
    } catch (...) {
        return false;
    }
}

bool checkRunningOrElevate() noexcept {
    try {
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
        const std::wstring sid = tokenUserSid(token);
        CloseHandle(token);

        std::wstring exePath(kPathBufferUnits, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, exePath.data(), kPathBufferUnits);
        if (length == 0 || length >= kPathBufferUnits) {
            return false;
        }
        exePath.resize(length);

        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        const bool started = !sid.empty() && runElevatedTask(exePath, sid);
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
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
