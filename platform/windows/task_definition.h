#pragma once

#include "platform/common/elevation_task.h"

#include <string>

struct ITaskDefinition;

namespace orvel::platform {

// What the host checks of a Task Scheduler definition: the principal and the actions.
bool readTaskDefinition(ITaskDefinition *definition, ScheduledTaskDefinition &out);

// Registers the elevation task "OrvelVPN-<userSid>" as elevationTaskDefinition describes it,
// replacing one of that name; before that, reads the definition back as the host will and
// refuses one the host would not run. Needs COM initialised on the calling thread. Empty on
// success, else what failed.
std::string registerElevationTask(const std::wstring &exePath, const std::wstring &userSid);

} // namespace orvel::platform
