#pragma once

#include <string>

namespace orvel::platform {

// The per-user entry that starts the program with the user's session. Windows: the value
// "OrvelVPN" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, which starts the program
// unelevated; it then relaunches itself elevated exactly as at any other start (the scheduled
// task, else the elevation prompt). Linux: the XDG autostart file "orvel-vpn.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset).
enum class SessionStartState {
    absent,
    // The entry starts `programPath`.
    current,
    // An entry of that name starts something else (an older copy, another path).
    other,
};

// Throws OsError when the entry exists but cannot be read.
SessionStartState sessionStartState(const std::string &programPath);
// Creates or replaces the entry so that it starts `programPath` (UTF-8). Throws OsError.
void registerSessionStart(const std::string &programPath);
// Removes the entry; an absent one is not an error. Throws OsError.
void unregisterSessionStart();

} // namespace orvel::platform
