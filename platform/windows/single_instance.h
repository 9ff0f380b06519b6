#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvel::platform {

// The message a second copy sends to ask the running one to show its window.
unsigned restoreWindowMessage() noexcept;
// The shell's broadcast after it (re)starts; tray icons must be added again.
unsigned taskbarCreatedMessage() noexcept;

// The host's hidden top-level window of the fixed class, titled "Orvel VPN": the address by
// which other copies find this one, and the receiver of the broadcasts the host reacts to.
// It lives on the thread that created it; its messages arrive through that thread's loop.
class HostMessageWindow {
public:
    struct Callbacks {
        std::function<void()> restoreRequested; // a second copy asked to be shown
        std::function<void()> taskbarCreated;   // the shell restarted
        std::function<void()> sessionEnding;    // the user's session is ending
        std::function<void()> colorizationChanged;
    };

    explicit HostMessageWindow(Callbacks callbacks);
    ~HostMessageWindow();
    HostMessageWindow(const HostMessageWindow &) = delete;
    HostMessageWindow &operator=(const HostMessageWindow &) = delete;

    bool isCreated() const noexcept;
    std::uintptr_t handle() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Finds a running copy's message window and asks it to show itself (letting it take the
// foreground). True when one was found.
bool askRunningCopyToShow() noexcept;

// The named mutex held for the life of the process.
class SingleInstanceMutex {
public:
    SingleInstanceMutex() noexcept;
    ~SingleInstanceMutex();
    SingleInstanceMutex(const SingleInstanceMutex &) = delete;
    SingleInstanceMutex &operator=(const SingleInstanceMutex &) = delete;

    // Another copy in this logon session created it first.
    bool alreadyExists() const noexcept { return m_alreadyExists; }

private:
    void *m_handle = nullptr;
    bool m_alreadyExists = false;
};

// For a copy that found the mutex taken: asks the running copy to show itself, directly when
// its window is found and through a broadcast of the restore message in any case.
void bringRunningCopyForward() noexcept;

} // namespace orvel::platform
