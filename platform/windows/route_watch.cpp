/*
 * Calls a function when the system's routes change in a way that routeRowCounts accepts. The
 * constructor registers State::onRoute, which the system then calls on a thread of its own.
 * Nothing has to be polled, so descriptor and readPending are empty stubs.
 */
#include "platform/route_watch.h"

#include "platform/common/os_error.h"
#include "platform/common/route_change.h"
#include "platform/windows/route_rows.h"
#include "platform/windows/wide.h"

#include <mutex>

namespace orvel::platform {

namespace {

std::string aliasOf(const NET_LUID &luid) {
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    // On failure the alias is empty and routeChangeCounts decides on the prefix length and that
    // empty name.
    if (::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) {
        return {};
    }
    std::string out;
    wideToUtf8(alias, false, out);
    return out;
}

} // namespace

bool routeRowCounts(const MIB_IPFORWARD_ROW2 *row) {
    return !row ||
           routeChangeCounts(row->DestinationPrefix.PrefixLength, aliasOf(row->InterfaceLuid));
}

struct RouteWatch::State {
    // Runs on the system's thread with lock held, so it must not destroy the watch, whose
    // destructor takes the same lock.
    std::function<void()> changed;
    HANDLE handle = nullptr;
    std::mutex lock;
    bool live = true;

    static void CALLBACK onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row,
                                 MIB_NOTIFICATION_TYPE type) {
        auto *state = static_cast<State *>(context);
        if (type == MibInitialNotification) {
            return;
        }
        if (!routeRowCounts(row)) {
            return;
        }
        const std::lock_guard<std::mutex> guard(state->lock);
        if (state->live && state->changed) {
            // An exception must not unwind into the system code that made the call.
            try {
                state->changed();
            } catch (...) {
            }
        }
    }
};

RouteWatch::RouteWatch(std::function<void()> changed) : m_state(std::make_unique<State>()) {
    m_state->changed = std::move(changed);
    // AF_UNSPEC covers IPv4 and IPv6 routes; FALSE asks for no initial notification.
    const NETIO_STATUS status =
        ::NotifyRouteChange2(AF_UNSPEC, &State::onRoute, m_state.get(), FALSE, &m_state->handle);
    if (status != NO_ERROR) {
        throw OsError(static_cast<std::int64_t>(status), "cannot listen for route changes");
    }
}

RouteWatch::~RouteWatch() {
    {
        // The lock is released before the cancel below: a callback waiting for it must be able to
        // finish, or the cancel would wait forever.
        const std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->live = false;
    }
    // Waits for a callback that is running, so the state outlives every call.
    if (m_state->handle) {
        ::CancelMibChangeNotify2(m_state->handle);
    }
}

int RouteWatch::descriptor() const noexcept {
    return -1;
}

void RouteWatch::readPending() noexcept {}

} // namespace orvel::platform
