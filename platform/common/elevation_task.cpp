/*
 * Builds the definition of the elevation task and judges whether one read back is still exactly
 * that task. Both sides take the working directory from executableFolder, so a definition built
 * here for a path with a folder and a non-empty SID passes taskDefinitionMatches with the same
 * arguments. The check goes from account to run level and logon, then to the action, and stops at
 * the first failure. Account names reach a SID only through the caller's resolver.
 */
#include "platform/common/elevation_task.h"

namespace orvel::platform {

namespace {
// Units outside A to Z pass unchanged, so an accented capital and its small letter stay different.
char16_t foldCase(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool principalIsUser(std::u16string_view userId, std::u16string_view userSid,
                     const UserSidResolver &resolveUserSid) {
    if (userId.empty()) {
        return false;
    }
    if (userId == userSid) {
        return true;
    }
    // Calling an empty std::function throws, so without a resolver only the literal SID can match.
    if (!resolveUserSid) {
        return false;
    }
    const std::optional<std::u16string> resolved = resolveUserSid(userId);
    return resolved && *resolved == userSid;
}
} // namespace

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldCase(a[i]) != foldCase(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string_view executableFolder(std::u16string_view exePath) {
    const std::size_t slash = exePath.rfind(u'\\');
    return slash == std::u16string_view::npos ? std::u16string_view() : exePath.substr(0, slash);
}

ScheduledTaskDefinition elevationTaskDefinition(std::u16string_view exePath,
                                                std::u16string_view userSid) {
    ScheduledTaskDefinition task;
    task.principalUserId = userSid;
    task.highestRunLevel = true;
    task.interactiveTokenLogon = true;
    const std::u16string_view folder = executableFolder(exePath);
    // A bare file name leaves the task without an action, and taskDefinitionMatches then rejects
    // it.
    if (!folder.empty()) {
        task.actions.push_back({.isExecutable = true,
                                .path = std::u16string(exePath),
                                .arguments = std::nullopt,
                                .workingDirectory = std::u16string(folder)});
    }
    return task;
}

bool taskDefinitionMatches(const ScheduledTaskDefinition &task, std::u16string_view userSid,
                           std::u16string_view exePath, const UserSidResolver &resolveUserSid) {
    // Without the check for an empty userSid, a resolver answering with an empty string would
    // count as a match.
    if (userSid.empty() || !principalIsUser(task.principalUserId, userSid, resolveUserSid)) {
        return false;
    }
    if (!task.highestRunLevel || !task.interactiveTokenLogon) {
        return false;
    }
    // A further action would run elevated too, so one extra is as wrong as none.
    if (task.actions.size() != 1) {
        return false;
    }
    const ScheduledTaskDefinition::Action &action = task.actions.front();
    return action.isExecutable && equalsIgnoringCase(action.path, exePath) &&
           (!action.arguments || action.arguments->empty()) &&
           equalsIgnoringCase(action.workingDirectory, executableFolder(exePath));
}

} // namespace orvel::platform
