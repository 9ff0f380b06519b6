/*
 * Filters route changes: prefix length 0 on "eth0" counts, 24 there or 0 on "OrvelVPN1" does not.
 */
#include "platform/common/route_change.h"

namespace orvel::platform {

bool routeChangeCounts(int prefixLength, std::string_view interfaceName) {
    return prefixLength == 0 && !interfaceName.starts_with("OrvelVPN");
}

} // namespace orvel::platform
