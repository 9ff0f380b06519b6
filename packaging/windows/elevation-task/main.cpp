// The installer's helper: registers the scheduled task "OrvelVPN-<SID>" for the desktop's user,
// through which the client starts elevated without a prompt (the client only looks it up and
// runs it). Prints the task's name; exit code 0 only when it is registered.
//   orvel-elevation-task EXE-PATH
// The Task Scheduler's COM interface is used rather than an XML file for schtasks, and the
// definition is read back as the client reads it before it is registered.

#include "platform/windows/elevation.h"
#include "platform/windows/task_definition.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        std::fputs("usage: orvel-elevation-task EXE-PATH\n", stderr);
        return 2;
    }
    const std::wstring sid = orvel::platform::desktopUserSid();
    if (sid.empty()) {
        std::fputs("orvel-elevation-task: no user SID\n", stderr);
        return 1;
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::string failure = orvel::platform::registerElevationTask(argv[1], sid);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "orvel-elevation-task: %s\n", failure.c_str());
        return 1;
    }
    std::printf("OrvelVPN-%ls\n", sid.c_str());
    return 0;
}
