#pragma once

#include <string_view>

namespace orvel::platform {

// Whether a changed route tells that the network changed: a default route (prefix length 0)
// on any adapter but the tunnel's own, whose names begin with "OrvelVPN".
bool routeChangeCounts(int prefixLength, std::string_view interfaceName);

} // namespace orvel::platform
