#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orvel::platform {

// One look at the clocks a wake from sleep shows on: the wall clock, a monotonic clock that
// stops while the system sleeps and one that runs on (Linux: CLOCK_REALTIME, CLOCK_MONOTONIC,
// CLOCK_BOOTTIME).
struct ResumeClocks {
    std::chrono::nanoseconds wall{0};
    std::chrono::nanoseconds monotonic{0};
    std::chrono::nanoseconds boot{0};
};

// The clocks of this machine now. Zero where the system has no such clock.
ResumeClocks readResumeClocks() noexcept;

// Whether the system counts as woken between two looks: the clock that runs on through sleep
// gained more than `sleepGap` on the one that stops, or the wall clock was put forward by more
// than `sleepGap` against the monotonic clock. Smaller steps and a wall clock put back are not
// a wake.
bool resumedBetween(const ResumeClocks &earlier, const ResumeClocks &later,
                    std::chrono::nanoseconds sleepGap) noexcept;

// Tells when the system wakes from sleep. Nothing is polled: Linux keeps a timerfd that the
// kernel cancels when the wall clock jumps and on every resume, then decides with
// resumedBetween(); Windows has the system call back (PowerRegisterSuspendResumeNotification).
class ResumeWatch {
public:
    using ClockSource = std::function<ResumeClocks()>;

    // `resumed` is called once per wake. On Windows it runs on a thread of the system; on Linux
    // inside readPending(). `clocks` replaces readResumeClocks() (Linux only). Throws OsError
    // when the system offers no notification.
    explicit ResumeWatch(std::function<void()> resumed,
                         std::chrono::nanoseconds sleepGap = std::chrono::seconds(30),
                         ClockSource clocks = {});
    // Once it returns, `resumed` is not called again.
    ~ResumeWatch();
    ResumeWatch(const ResumeWatch &) = delete;
    ResumeWatch &operator=(const ResumeWatch &) = delete;

    // Linux: readable when the timer was cancelled or fired, for the caller's event loop. -1 on
    // Windows.
    int descriptor() const noexcept;
    // Linux: takes the notice, arms the timer again and decides. Nothing on Windows. Never
    // throws.
    void readPending() noexcept;
    // Windows: the PowerSubscription handed to the system, whose callback and
    // context a test can call as the system does. Null on Linux.
    const void *systemSubscription() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace orvel::platform
