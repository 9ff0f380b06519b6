#include "platform/resume_watch.h"

#include "platform/common/os_error.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orvel::platform {

namespace {

std::chrono::nanoseconds readClock(clockid_t clock) noexcept {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A century ahead: the timer is never meant to fire, only to be cancelled.
constexpr time_t farAhead = time_t(100) * 365 * 24 * 3600;

// Returns 0 or the errno of timerfd_settime. ECANCELED only says that the clock jumped since the
// last read: the timer is armed all the same.
int arm(int fd) noexcept {
    itimerspec spec{};
    spec.it_value.tv_sec = readClock(CLOCK_REALTIME) / std::chrono::seconds(1) + farAhead;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0
               ? 0
               : errno;
}

} // namespace

ResumeClocks readResumeClocks() noexcept {
    return {readClock(CLOCK_REALTIME), readClock(CLOCK_MONOTONIC), readClock(CLOCK_BOOTTIME)};
}

struct ResumeWatch::State {
    std::function<void()> resumed;
    std::chrono::nanoseconds sleepGap{0};
    ClockSource clocks;
    ResumeClocks last;
    int timer = -1;
};

ResumeWatch::ResumeWatch(std::function<void()> resumed, std::chrono::nanoseconds sleepGap,
                         ClockSource clocks)
    : m_state(std::make_unique<State>()) {
    m_state->resumed = std::move(resumed);
    m_state->sleepGap = sleepGap;
    m_state->clocks = clocks ? std::move(clocks) : ClockSource(readResumeClocks);
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        throw OsError(errno, "cannot create a timer for clock changes");
    }
    const int code = arm(fd);
    if (code != 0 && code != ECANCELED) {
        ::close(fd);
        throw OsError(code, "cannot arm a timer for clock changes");
    }
    m_state->timer = fd;
    m_state->last = m_state->clocks();
}

ResumeWatch::~ResumeWatch() {
    if (m_state->timer >= 0) {
        ::close(m_state->timer);
    }
}

int ResumeWatch::descriptor() const noexcept {
    return m_state->timer;
}

void ResumeWatch::readPending() noexcept {
    std::uint64_t expirations = 0;
    ssize_t n = -1;
    do {
        n = ::read(m_state->timer, &expirations, sizeof expirations);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: nothing happened. Otherwise the clock jumped (ECANCELED) or, after a jump past
    // the far-ahead time, the timer fired: either way it must be armed again.
    if (n < 0 && errno != ECANCELED) {
        return;
    }
    // A jump in between is seen by the look at the clocks below.
    arm(m_state->timer);
    try {
        const ResumeClocks now = m_state->clocks();
        const bool woke = resumedBetween(m_state->last, now, m_state->sleepGap);
        m_state->last = now;
        if (woke && m_state->resumed) {
            m_state->resumed();
        }
    } catch (...) {
    }
}

const void *ResumeWatch::systemSubscription() const noexcept {
    return nullptr;
}

} // namespace orvel::platform
