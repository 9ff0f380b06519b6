#pragma once

namespace orvel::host {

// The host program from start to exit: single instance, elevation (Windows), the application
// and its event loop. Returns the process exit code.
int runHost(int argc, char **argv);

} // namespace orvel::host
