/*
 * Turns signals into pipe input: the handler writes the signal's number as one byte, and the
 * caller's event loop picks it up at the read end.
 */
#include "platform/linux/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace orvel::platform {

namespace {
int g_writeEnd = -1;

void onSignal(int signal) {
    // write() may be called in a signal handler but can change errno, which the interrupted code
    // may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}
} // namespace

int watchTerminationSignals() noexcept {
    int fds[2];
    // Non-blocking, so a full pipe cannot hang the handler.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    g_writeEnd = fds[1];
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        ::sigaction(signal, &action, nullptr);
    }
    return fds[0];
}

} // namespace orvel::platform
