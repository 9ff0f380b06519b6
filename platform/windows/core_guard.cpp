/*
 * Ties other processes to this one through a job object that kills its members when its last
 * handle closes. The first guardProcess() call creates the job and later calls reuse it until
 * close(), which the destructor also runs. The system closes a process's handles when it ends, so
 * the guarded processes go even after a crash.
 */
#include "platform/core_guard.h"

#include "platform/common/os_error.h"

#include <windows.h>

namespace orvel::platform {

struct CoreGuard::State {
    HANDLE job = nullptr;
};

CoreGuard::CoreGuard() : m_state(std::make_unique<State>()) {}

CoreGuard::~CoreGuard() {
    close();
}

void CoreGuard::guardProcess(std::uint32_t pid) {
    if (!m_state->job) {
        m_state->job = CreateJobObjectW(nullptr, nullptr);
        DWORD error = m_state->job ? ERROR_SUCCESS : GetLastError();
        if (m_state->job) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (!SetInformationJobObject(m_state->job, JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits)) {
                error = GetLastError();
            }
        }
        // A job without the kill limit must not be kept, or the next call would reuse it and guard
        // nothing.
        if (error != ERROR_SUCCESS) {
            if (m_state->job) {
                CloseHandle(m_state->job);
                m_state->job = nullptr;
            }
            throw OsError(error, "job object");
        }
    }

    // These are the two rights that AssignProcessToJobObject requires.
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
    if (!process) {
        throw OsError(GetLastError(), "OpenProcess");
    }
    if (!AssignProcessToJobObject(m_state->job, process)) {
        const DWORD error = GetLastError();
        CloseHandle(process);
        throw OsError(error, "AssignProcessToJobObject");
    }
    // Membership in the job does not depend on this handle.
    CloseHandle(process);
}

void CoreGuard::close() noexcept {
    if (m_state->job) {
        // Closing the last handle makes the system kill every process in the job.
        CloseHandle(m_state->job);
        // Makes a second close() do nothing and lets a later guardProcess() start a new job.
        m_state->job = nullptr;
    }
}

bool CoreGuard::isOpen() const noexcept {
    return m_state->job != nullptr;
}

} // namespace orvel::platform
