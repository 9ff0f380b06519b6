#pragma once

// What the session-start entry holds, decided without the system.

#include <string>

namespace orvel::platform {

inline constexpr const char *kAutostartFileName = "orvel-vpn.desktop";
inline constexpr const wchar_t *kRunValueName = L"OrvelVPN";

// The XDG desktop entry that starts `programPath` with no arguments. The path is quoted and
// escaped as the Desktop Entry format asks, so spaces, quotes, backslashes, "$" and "%" survive.
std::string desktopEntryText(const std::string &programPath);

// The Run value's command line: the path in double quotes, so a path with spaces is one program.
std::wstring runCommand(const std::wstring &programPath);

// The folder of autostart files: `xdgConfigHome` when it is an absolute path, else
// `home`/.config; then /autostart. Empty when neither gives an absolute folder.
std::string autostartFolder(const char *xdgConfigHome, const char *home);

} // namespace orvel::platform
