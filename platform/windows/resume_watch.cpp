#include "platform/resume_watch.h"

#include "platform/common/os_error.h"
#include "platform/windows/power_subscription.h"

#include <cstdint>
#include <map>
#include <mutex>

// powrprof's suspend and resume notification, missing from the MinGW headers; the types are
// those of the Windows SDK (HPOWERNOTIFY is a PVOID).
extern "C" {
DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient,
                                                    PVOID *registration);
DWORD WINAPI PowerUnregisterSuspendResumeNotification(PVOID registration);
}

namespace orvel::platform {

namespace {

constexpr DWORD deviceNotifyCallback = 2; // DEVICE_NOTIFY_CALLBACK

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t fileTimeOfUnixEpoch = 116444736000000000;

} // namespace

ResumeClocks readResumeClocks() noexcept {
    FILETIME wall{};
    ::GetSystemTimePreciseAsFileTime(&wall);
    const std::int64_t wallUnits =
        ((std::int64_t(wall.dwHighDateTime) << 32) | wall.dwLowDateTime) - fileTimeOfUnixEpoch;
    ULONGLONG unbiased = 0; // stops while the system sleeps
    ::QueryUnbiasedInterruptTime(&unbiased);
    using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return {Units(wallUnits), Units(std::int64_t(unbiased)),
            std::chrono::milliseconds(std::int64_t(::GetTickCount64()))};
}

struct ResumeWatch::State {
    std::function<void()> resumed;
    std::chrono::milliseconds sleepGap{0};
    PowerSubscription subscription{};
    PVOID registration = nullptr;
    // One wake brings PBT_APMRESUMEAUTOMATIC and, when a person woke the machine,
    // PBT_APMRESUMESUSPEND as well: only the first counts. A later one counts once the system
    // has said it suspends again, or, should that notice be missed, once the gap has passed.
    bool reportedSinceSuspend = false;
    ULONGLONG lastReport = 0;

    // The system calls back with a number, never a pointer: a call that comes after the watch
    // is gone finds nothing under it.
    static std::mutex &lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<std::uintptr_t, State *> &live() {
        static std::map<std::uintptr_t, State *> states;
        return states;
    }

    static ULONG CALLBACK onPower(PVOID context, ULONG type, PVOID) {
        const std::lock_guard<std::mutex> guard(lock());
        const auto found = live().find(reinterpret_cast<std::uintptr_t>(context));
        if (found == live().end()) {
            return ERROR_SUCCESS;
        }
        State &state = *found->second;
        if (type == PBT_APMSUSPEND) {
            state.reportedSinceSuspend = false;
            return ERROR_SUCCESS;
        }
        if (type != PBT_APMRESUMEAUTOMATIC && type != PBT_APMRESUMESUSPEND) {
            return ERROR_SUCCESS;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (state.reportedSinceSuspend &&
            now - state.lastReport <= ULONGLONG(state.sleepGap.count())) {
            return ERROR_SUCCESS;
        }
        state.reportedSinceSuspend = true;
        state.lastReport = now;
        if (state.resumed) {
            try {
                state.resumed();
            } catch (...) {
            }
        }
        return ERROR_SUCCESS;
    }
};

ResumeWatch::ResumeWatch(std::function<void()> resumed, std::chrono::nanoseconds sleepGap,
                         ClockSource)
    : m_state(std::make_unique<State>()) {
    m_state->resumed = std::move(resumed);
    m_state->sleepGap = std::chrono::duration_cast<std::chrono::milliseconds>(sleepGap);
    static std::uintptr_t lastId = 0;
    std::uintptr_t id = 0;
    {
        const std::lock_guard<std::mutex> guard(State::lock());
        id = ++lastId;
        State::live().emplace(id, m_state.get());
    }
    m_state->subscription = {&State::onPower, reinterpret_cast<PVOID>(id)};
    const DWORD status = ::PowerRegisterSuspendResumeNotification(
        deviceNotifyCallback, &m_state->subscription, &m_state->registration);
    if (status != ERROR_SUCCESS) {
        const std::lock_guard<std::mutex> guard(State::lock());
        State::live().erase(id);
        throw OsError(static_cast<std::int64_t>(status), "cannot listen for resume from sleep");
    }
}

ResumeWatch::~ResumeWatch() {
    if (m_state->registration) {
        ::PowerUnregisterSuspendResumeNotification(m_state->registration);
    }
    // A call running now holds the lock: once the entry is gone none runs or starts.
    const std::lock_guard<std::mutex> guard(State::lock());
    State::live().erase(reinterpret_cast<std::uintptr_t>(m_state->subscription.context));
}

int ResumeWatch::descriptor() const noexcept {
    return -1;
}

void ResumeWatch::readPending() noexcept {}

const void *ResumeWatch::systemSubscription() const noexcept {
    return &m_state->subscription;
}

} // namespace orvel::platform
