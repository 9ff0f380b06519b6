/*
 * Lists running processes by walking a Tool Help snapshot and opening each process to ask for its
 * full image path. A process that cannot be opened or queried is left out, so the result may be
 * shorter than the snapshot. Names and paths are stored as UTF-8.
 */
#include "platform/process_list.h"

#include "platform/common/os_error.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <tlhelp32.h>

namespace orvel::platform {

namespace {
// Counted in wchar_t units, not bytes, as QueryFullProcessImageNameW expects.
constexpr DWORD kPathBufferUnits = 32768;

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() {
        // Both values mean "no handle": CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE,
        // OpenProcess with null.
        if (m_handle && m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};
} // namespace

std::vector<ProcessEntry> listProcesses() {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
        throw OsError(GetLastError(), "CreateToolhelp32Snapshot");
    }
    std::vector<ProcessEntry> entries;
    std::wstring buffer(kPathBufferUnits, L'\0');
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize holds the size of the structure.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process.get()) {
            continue;
        }
        // Goes in as the capacity and comes back as the path length without the terminator, so it
        // is reset for each process.
        DWORD length = kPathBufferUnits;
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) {
            continue;
        }
        ProcessEntry item;
        wideToUtf8(entry.szExeFile, false, item.name);
        wideToUtf8(std::wstring_view(buffer.data(), length), false, item.path);
        item.pid = entry.th32ProcessID;
        entries.push_back(std::move(item));
        entry.dwSize = sizeof entry;
    }
    return entries;
}

} // namespace orvel::platform
