#pragma once

// A hook for platform bookkeeping of the short access lease. Neither Windows nor Linux keeps
// any: leases may always be reused and remembering or forgetting one does nothing.

#include <QCoroTask>

#include <chrono>

namespace orvel {

class AccessGuard {
public:
    virtual ~AccessGuard() = default;
    virtual QCoro::Task<bool> canReuseLease();
    // Told the access time left after a session is accepted.
    virtual QCoro::Task<> rememberLease(std::chrono::milliseconds remaining);
    // Told when access is denied or ends.
    virtual QCoro::Task<> forgetLease();
};

} // namespace orvel
