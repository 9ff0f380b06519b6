// Tells whether the scheduled task "OrvelVPN-<SID>" of the current user would start the given
// executable elevated, by the host's own lookup and match (the host runs it; this only looks).
// Prints "matches", "mismatch" or "missing" and the user's SID; exit code 0 only on a match.

#include "platform/windows/elevation.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        std::fputs("usage: orvel-task-check EXE-PATH\n", stderr);
        return 2;
    }
    const std::wstring sid = orvel::platform::currentUserSid();
    if (sid.empty()) {
        std::fputs("orvel-task-check: cannot read the user's SID\n", stderr);
        return 2;
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const auto status = orvel::platform::checkElevationTask(argv[1], sid);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    using Status = orvel::platform::ElevationTaskStatus;
    const char *word = status == Status::matches    ? "matches"
                       : status == Status::mismatch ? "mismatch"
                                                    : "missing";
    std::printf("%s %ls\n", word, sid.c_str());
    return status == Status::matches ? 0 : 1;
}
