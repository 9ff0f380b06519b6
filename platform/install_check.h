#pragma once

#include <string>

namespace orvel::platform {

// Whether the running executable is the copy installed in the standard place, so that an update
// can be installed over it. Never throws.
bool isInstalledForUpdate() noexcept;

#ifdef _WIN32
// The same decision for given paths (all Windows paths): true only when expectedPath exists,
// is not a reparse point, and equals runningPath ignoring letter case.
bool isInstalledAt(const std::wstring &expectedPath, const std::wstring &runningPath) noexcept;
// "<Program Files>\Orvel VPN\OrvelVPN.exe", or empty when the folder cannot be read.
std::wstring installedExecutablePath() noexcept;
#endif

} // namespace orvel::platform
