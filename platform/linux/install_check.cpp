#include "platform/install_check.h"

namespace orvel::platform {

// Linux installs are updated by the package manager; updates only open the download page.
bool isInstalledForUpdate() noexcept {
    return false;
}

} // namespace orvel::platform
