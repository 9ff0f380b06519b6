#include "platform/resume_watch.h"

namespace orvel::platform {

bool resumedBetween(const ResumeClocks &earlier, const ResumeClocks &later,
                    std::chrono::nanoseconds sleepGap) noexcept {
    // Differences of offsets, so the time that passed awake between the looks cancels out.
    const auto slept = (later.boot - later.monotonic) - (earlier.boot - earlier.monotonic);
    const auto wallStep = (later.wall - later.monotonic) - (earlier.wall - earlier.monotonic);
    return slept > sleepGap || wallStep > sleepGap;
}

} // namespace orvel::platform
