#pragma once

#include <cstdint>
#include <memory>

namespace orvel::platform {

// Ties processes to the life of this one: every process it guards is killed when the guard is
// closed or destroyed. On Windows the processes go into one job object with kill-on-close,
// which the system also closes if this process is killed. On Linux each guarded process is held
// by a pidfd (immune to pid reuse) and killed when the guard closes; surviving a killed host
// needs the child's parent-death signal as well (platform/linux/parent_death.h).
class CoreGuard {
public:
    CoreGuard();
    ~CoreGuard();
    CoreGuard(const CoreGuard &) = delete;
    CoreGuard &operator=(const CoreGuard &) = delete;

    // Throws OsError with the code of the call that failed. A failure to set up the guard
    // itself drops it, so the next request starts over; a failure for one process keeps it.
    void guardProcess(std::uint32_t pid);

    // Kills every guarded process that is still running and forgets them.
    void close() noexcept;

    // Whether the guard is set up (it is created by the first request).
    bool isOpen() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace orvel::platform
