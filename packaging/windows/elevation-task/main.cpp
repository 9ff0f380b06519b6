// The installer's helper for the scheduled task "OrvelVPN-<SID>" of the desktop's user, through
// which the client starts elevated without a prompt (the client only looks it up and runs it).
//   orvel-elevation-task EXE-PATH         registers it and prints its name
//   orvel-elevation-task --check EXE-PATH looks it up and matches it as the client does, without
//                                         running it: prints "matches", "mismatch" or "missing"
// Exit code 0 only when registered or matching. The Task Scheduler's COM interface is used
// rather than an XML file for schtasks, and a definition is read back as the client reads it
// before it is registered.

#include "platform/windows/elevation.h"
#include "platform/windows/task_definition.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int registerTask(const std::wstring &exePath, const std::wstring &sid) {
    const std::string failure = orvel::platform::registerElevationTask(exePath, sid);
    if (!failure.empty()) {
        std::fprintf(stderr, "orvel-elevation-task: %s\n", failure.c_str());
        return 1;
    }
    std::printf("OrvelVPN-%ls\n", sid.c_str());
    return 0;
}

int checkTask(const std::wstring &exePath, const std::wstring &sid) {
    using Status = orvel::platform::ElevationTaskStatus;
    const Status status = orvel::platform::checkElevationTask(exePath, sid);
    std::printf("%s OrvelVPN-%ls\n",
                status == Status::matches    ? "matches"
                : status == Status::mismatch ? "mismatch"
                                             : "missing",
                sid.c_str());
    return status == Status::matches ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    const bool check = argc == 3 && std::wcscmp(argv[1], L"--check") == 0;
    if (argc != 2 && !check) {
        std::fputs("usage: orvel-elevation-task [--check] EXE-PATH\n", stderr);
        return 2;
    }
    const std::wstring sid = orvel::platform::desktopUserSid();
    if (sid.empty()) {
        std::fputs("orvel-elevation-task: no user SID\n", stderr);
        return 1;
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int code = check ? checkTask(argv[2], sid) : registerTask(argv[1], sid);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return code;
}
