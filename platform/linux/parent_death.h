#pragma once

#include <sys/types.h>

namespace orvel::platform {

// For a child process between fork and exec (for example a QProcess child modifier): asks the
// kernel to kill it when the thread that started it ends, and kills it at once when that parent
// is already gone. Only async-signal-safe calls.
void armParentDeathSignal(pid_t expectedParent) noexcept;

} // namespace orvel::platform
