#pragma once

#include <string>

namespace orvel::platform {

// The name of the per-user local socket by which copies of the host find each other.
std::string localInstanceName();

} // namespace orvel::platform
