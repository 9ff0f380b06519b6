#include "client/core/version.h"
#include "host/host_startup.h"
#ifdef _WIN32
#include "platform/windows/console.h"
#endif

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    // Answered before any window system is touched, so packaging and scripts can ask on a
    // machine without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
#ifdef _WIN32
        // A GUI program started from a console gets no output handle of its own.
        orvel::platform::useCallersOutput();
#endif
        std::printf("OrvelVPN %s\n", orvel::build::versionText());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return orvel::host::runHost(argc, argv);
}
