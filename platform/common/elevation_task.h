#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform {

// What the host reads of the scheduled task "OrvelVPN-<SID>" before it runs it.
struct ScheduledTaskDefinition {
    struct Action {
        bool isExecutable = false; // an "execute a program" action
        std::u16string path;
        std::optional<std::u16string> arguments; // absent when the task has none
        std::u16string workingDirectory;
    };

    std::u16string principalUserId; // a SID string or an account name
    bool highestRunLevel = false;
    bool interactiveTokenLogon = false;
    std::vector<Action> actions;
};

// Resolves an account name to the string SID of a user account; nothing when the name is not
// a user account or cannot be resolved.
using UserSidResolver = std::function<std::optional<std::u16string>(std::u16string_view name)>;

// The task runs this user's copy of this executable, elevated, in the user's session, with
// nothing else: only then may a start-up use it instead of asking for elevation.
bool taskDefinitionMatches(const ScheduledTaskDefinition &task, std::u16string_view userSid,
                           std::u16string_view exePath, const UserSidResolver &resolveUserSid);

// The one task the installer registers for a user: this executable from its folder, without
// arguments, with the highest privileges, in the user's own logon. It must match above.
ScheduledTaskDefinition elevationTaskDefinition(std::u16string_view exePath,
                                                std::u16string_view userSid);

// The folder of a Windows path: everything before the last backslash (empty without one).
std::u16string_view executableFolder(std::u16string_view exePath);

// Case-insensitive comparison as the C runtime's wide compare does it in the "C" locale
// (ASCII letters only).
bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b);

} // namespace orvel::platform
