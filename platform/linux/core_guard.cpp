/*
 * Holds a pidfd for each guarded process and sends SIGKILL through it when the guard closes.
 * guardProcess first drops the descriptors of ended processes, then adds the new one. close, which
 * the destructor also runs, kills, releases and empties the list, after which guardProcess can
 * open the guard again.
 */
#include "platform/core_guard.h"

#include "platform/common/os_error.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace orvel::platform {

namespace {
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdKill(int fd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
}

// A pidfd becomes readable once its process has ended.
bool hasEnded(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // Timeout 0 makes poll answer at once, so a process still running gives 0 instead of blocking.
    return ::poll(&entry, 1, 0) == 1;
}
} // namespace

struct CoreGuard::State {
    bool open = false;
    std::vector<int> pidfds;
};

CoreGuard::CoreGuard() : m_state(std::make_unique<State>()) {}

CoreGuard::~CoreGuard() {
    close();
}

void CoreGuard::guardProcess(std::uint32_t pid) {
    // Set before anything can throw, so the guard stays open when this one process cannot be
    // guarded.
    m_state->open = true;
    // Ended processes need no guarding; dropping them keeps descriptors from piling up over
    // many connections.
    std::erase_if(m_state->pidfds, [](int fd) {
        if (hasEnded(fd)) {
            ::close(fd);
            return true;
        }
        return false;
    });
    // pid_t is signed, so a larger value would turn negative; it and 0 are reported as a process
    // that does not exist.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
        throw OsError(ESRCH, "pidfd_open");
    }
    const int fd = pidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0) {
        throw OsError(errno, "pidfd_open");
    }
    m_state->pidfds.push_back(fd);
}

void CoreGuard::close() noexcept {
    for (int fd : m_state->pidfds) {
        // The result is ignored because the call simply fails for a process that has already
        // ended.
        pidfdKill(fd);
        ::close(fd);
    }
    m_state->pidfds.clear();
    m_state->open = false;
}

bool CoreGuard::isOpen() const noexcept {
    return m_state->open;
}

} // namespace orvel::platform
