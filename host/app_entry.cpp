#include "host/app_entry.h"

#include "client/screens/app_screens.h"

namespace orvel::host {

void startApplicationLibrary(const AppLaunch &launch) {
    runOrvelApp(launch.content, launch.channel);
}

} // namespace orvel::host
