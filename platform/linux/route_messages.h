#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orvel::platform {

// Whether a batch of netlink route messages holds a change that counts (routeChangeCounts): a
// route added or removed in the main table with prefix length 0. `interfaceName` turns the
// route's output interface index into a name ("" when unknown).
bool routeMessagesCount(const void *data, std::size_t length,
                        const std::function<std::string(int index)> &interfaceName);

} // namespace orvel::platform
