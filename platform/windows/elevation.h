#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// Whether this process's token is elevated; nothing when the token cannot be read.
std::optional<bool> isProcessElevated() noexcept;

// The string SID of the user this process runs as ("S-1-5-21-..."), or empty.
std::wstring currentUserSid() noexcept;

// The string SID of a user account name; nothing when the name is no user account.
std::optional<std::u16string> resolveUserAccountSid(std::u16string_view accountName) noexcept;

// Runs the scheduled task "OrvelVPN-<userSid>" when its definition matches this user and this
// executable. Needs COM initialised on the calling thread. The task is never created or changed.
bool runElevatedTask(const std::wstring &exePath, const std::wstring &userSid) noexcept;

// Asks a running copy to show itself, else makes sure this copy runs elevated. True: start-up
// goes on in this process; false: this process ends now with exit code 0 (another copy was
// asked to show itself, a relaunch was attempted, or nothing can be done).
bool checkRunningOrElevate() noexcept;

} // namespace orvel::platform
