#pragma once

namespace orvel::host {

// The host program from start to exit: single instance, elevation (Windows), the application
// and its event loop. Returns the process exit code. One definition per system:
// host_startup_windows.cpp and host_startup_linux.cpp.
int runHost(int argc, char **argv);

// What both systems set on the application, once it exists, before the host starts.
void prepareApplication();

} // namespace orvel::host
