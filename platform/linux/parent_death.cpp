#include "platform/linux/parent_death.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvel::platform {

void armParentDeathSignal(pid_t expectedParent) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between fork and prctl; the signal would then never come.
    if (::getppid() != expectedParent) {
        ::_exit(127);
    }
}

} // namespace orvel::platform
