#pragma once

#include <string>
#include <vector>

namespace orvel::platform {

// Points standard output and error at the console of the program that started this one, or at
// a new console when a debugger is attached and there is none.
void attachConsole() noexcept;

// Keeps a standard output that the caller handed over (a pipe or a file); without one, points
// the streams at the caller's console as attachConsole does. For output before any window.
void useCallersOutput() noexcept;

// The command-line arguments after the program, as UTF-8. An argument that is not valid UTF-16
// becomes an empty string and keeps its place.
std::vector<std::string> commandLineArgumentsUtf8();

// The same for a given command line (as GetCommandLineW gives it).
std::vector<std::string> commandLineArgumentsUtf8(const wchar_t *commandLine);

} // namespace orvel::platform
