#pragma once

#include <functional>
#include <memory>

namespace orvel::platform {

// Tells when a default route of the system (IPv4 or IPv6) appears, goes or changes: the sign
// that the machine moved to another network. Routes of the tunnel's own adapter ("OrvelVPN...")
// are not counted. Nothing is polled: Linux reads a netlink route socket when it is readable,
// Windows has the system call back (NotifyRouteChange2).
class RouteWatch {
public:
    // `changed` is called at most once per batch of notifications that count. On Windows it runs
    // on a thread of the system; on Linux inside readPending(). Throws OsError when the system
    // offers no notification.
    explicit RouteWatch(std::function<void()> changed);
    // Once it returns, `changed` is not called again.
    ~RouteWatch();
    RouteWatch(const RouteWatch &) = delete;
    RouteWatch &operator=(const RouteWatch &) = delete;

    // Linux: readable when notifications wait, for the caller's event loop. -1 on Windows.
    int descriptor() const noexcept;
    // Linux: reads every waiting notification. Nothing on Windows. Never throws.
    void readPending() noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace orvel::platform
