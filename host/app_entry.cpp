/*
 * Starts the application's screens in the host's content area, returning their shutdown step.
 */
#include "host/app_entry.h"

#include "client/screens/app_screens.h"

namespace orvel::host {

LibraryShutdown startApplicationLibrary(const AppLaunch &launch) {
    return runOrvelApp(launch.content, launch.channel);
}

} // namespace orvel::host
