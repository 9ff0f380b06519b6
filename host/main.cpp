#include "host/host_startup.h"

#include "orvel/build_config.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    // Answered before any window system is touched, so packaging and scripts can ask on a
    // machine without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("OrvelVPN %s\n", orvel::build::kVersionText);
        return 0;
    }
    return orvel::host::runHost(argc, argv);
}
