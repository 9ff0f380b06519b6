/*
 * Gives the program's text output somewhere to go and reads its arguments as UTF-8.
 * attachConsole() obtains a console before the C streams are reopened, because "CONOUT$" names the
 * console the process is attached to at that moment.
 */
#include "platform/windows/console.h"

#include "platform/windows/wide.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace orvel::platform {

namespace {
void pointStreamsAtConsole() {
    if (!std::freopen("CONOUT$", "w", stdout)) {
        _dup2(_fileno(stdout), 1);
    }
    if (!std::freopen("CONOUT$", "w", stderr)) {
        _dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio(true);
}
} // namespace

void attachConsole() noexcept {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        pointStreamsAtConsole();
    } else if (IsDebuggerPresent() && AllocConsole()) {
        pointStreamsAtConsole();
    }
}

void useCallersOutput() noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        attachConsole();
    }
}

std::vector<std::string> commandLineArgumentsUtf8(const wchar_t *commandLine) {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(commandLine, &count);
    if (!arguments) {
        return {};
    }
    std::vector<std::string> result;
    // Entry 0 is the program itself, so `app.exe a b` gives "a" and "b".
    for (int i = 1; i < count; ++i) {
        std::string text;
        if (!wideToUtf8(arguments[i], true, text)) {
            text.clear();
        }
        result.push_back(std::move(text));
    }
    // CommandLineToArgvW puts the array and its strings in one block, so a single LocalFree
    // releases them together.
    LocalFree(arguments);
    return result;
}

std::vector<std::string> commandLineArgumentsUtf8() {
    return commandLineArgumentsUtf8(GetCommandLineW());
}

} // namespace orvel::platform
