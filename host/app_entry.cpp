#include "host/app_entry.h"

namespace orvel::host {

void startApplicationLibrary(const AppLaunch &launch) {
    // The library's screens attach here (its entry point receives launch.content,
    // launch.channel and launch.arguments).
    Q_UNUSED(launch);
}

} // namespace orvel::host
