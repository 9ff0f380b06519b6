/*
 * Completes each lease hook without awaiting anything, so a subclass overrides only what it needs.
 */
#include "client/account/access_guard.h"

namespace orvel {

QCoro::Task<bool> AccessGuard::canReuseLease() {
    co_return true;
}

QCoro::Task<> AccessGuard::rememberLease(std::chrono::milliseconds) {
    co_return;
}

QCoro::Task<> AccessGuard::forgetLease() {
    co_return;
}

} // namespace orvel
