#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// Whether this process's token is elevated; nothing when the token cannot be read.
std::optional<bool> isProcessElevated() noexcept;

// The string SID of the user this process runs as ("S-1-5-21-..."), or empty.
std::wstring currentUserSid() noexcept;

// The user whose desktop shell runs (who will use the client, even when an elevated program
// runs as an administrator who typed their own credentials), else this process's user.
std::wstring desktopUserSid() noexcept;

// The string SID of a user account name; nothing when the name is no user account.
std::optional<std::u16string> resolveUserAccountSid(std::u16string_view accountName) noexcept;

enum class ElevationTaskStatus { missing, mismatch, matches };

// Looks up the scheduled task "OrvelVPN-<userSid>" and checks it as runElevatedTask does,
// without running it (what the installer registered, seen the way the host sees it). Needs COM
// initialised on the calling thread; missing also when the Task Scheduler cannot be reached.
ElevationTaskStatus checkElevationTask(const std::wstring &exePath,
                                       const std::wstring &userSid) noexcept;

// Runs the scheduled task "OrvelVPN-<userSid>" when its definition matches this user and this
// executable. Needs COM initialised on the calling thread. The task is never created or changed.
bool runElevatedTask(const std::wstring &exePath, const std::wstring &userSid) noexcept;

// Asks a running copy to show itself, else makes sure this copy runs elevated. True: start-up
// goes on in this process; false: this process ends now with exit code 0 (another copy was
// asked to show itself, a relaunch was attempted, or nothing can be done).
bool checkRunningOrElevate() noexcept;

} // namespace orvel::platform
