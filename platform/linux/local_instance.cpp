/*
 * Builds the name from the real user id, so user 1000 gets "OrvelVPN-instance-1000".
 */
#include "platform/linux/local_instance.h"

#include <unistd.h>

namespace orvel::platform {

std::string localInstanceName() {
    return "OrvelVPN-instance-" + std::to_string(::getuid());
}

} // namespace orvel::platform
