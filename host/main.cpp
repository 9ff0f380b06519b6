#include "host/host_startup.h"

int main(int argc, char **argv) {
    return orvel::host::runHost(argc, argv);
}
