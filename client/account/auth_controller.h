#pragma once

// Decides whether this device may use the VPN service right now: restores the saved session at
// start, signs in, refreshes the session every minute, follows the service's clock so a wrong
// local clock cannot stretch access, enforces the short access lease, lists and removes
// devices and signs out (also while offline, through a pending revocation).

#include "client/account/access_guard.h"
#include "client/account/access_repository.h"
#include "client/account/access_session.h"
#include "client/account/auth_state.h"
#include "client/account/device_identity.h"
#include "client/account/protected_store.h"
#include "client/core/app_lifecycle.h"
#include "client/core/async.h"
#include "client/core/clock.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace orvel {

inline constexpr const char *kAccessSessionKey = "orvel_access_session";
inline constexpr const char *kPendingRevocationKey = "orvel_pending_revocation";

struct AuthTimings {
    std::chrono::milliseconds refreshInterval{60000};
    std::chrono::milliseconds retryAfterUnavailable{10000};
    std::chrono::milliseconds retryAfterTooManyAttempts{60000};
    std::chrono::milliseconds loginBlock{60000};
    std::chrono::milliseconds leaseCheckPeriod{2000};
    // A lease is reused only with more than this left.
    std::chrono::milliseconds leaseReuseMinimum{30000};
};

// The saved-session record of the protected store: {"remote": true, "token": ..., "email": ...}.
QString savedSessionRecord(const AccessSession &session);

class AuthController : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<AccessRepository> repository; // none: every request is unavailable
        std::shared_ptr<ProtectedStore> store;        // none: the system keychain
        const Clock *clock = nullptr;                 // none: the system clock
        std::shared_ptr<AccessGuard> guard;           // none: no lease bookkeeping
        DeviceSource deviceSource = DeviceSource::current();
        AuthTimings timings;
    };

    explicit AuthController(Options options, QObject *parent = nullptr);
    ~AuthController() override;

    // Completes when the start-up restore has finished; never fails.
    Completion<> ready() const { return m_ready; }

    const AuthState &state() const { return m_state; }
    // The time every access decision is made on: never behind the service's clock as last seen.
    QDateTime now() const;
    // The lease of the accepted session has not ended.
    bool accessValid() const;
    // The subscription of the accepted session has not ended.
    bool hasActiveSubscription() const;
    // Whole days left of the subscription, rounded up, 0 to 365000.
    int getRemainingDays() const;

    const std::optional<AccessSession> &session() const { return m_session; }
    const std::optional<QString> &pendingToken() const { return m_pendingToken; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    // This device as sent to the service; set during the start-up restore.
    const AccessDevice &device() const { return m_device; }
    bool isLoggingOut() const { return m_logoutInFlight.has_value(); }

    // True when access is valid afterwards; failures end in lastError and the state.
    QCoro::Task<bool> login(QString email, QString password);
    // Shared by concurrent callers while it runs.
    QCoro::Task<bool> refreshAccess();
    // Permission for a connection: reuses the lease when allowed and long enough, otherwise
    // obtains a fresh one.
    QCoro::Task<bool> ensureAccess(bool reuseLease);
    // The account's devices after a refresh; throws AccessFailure when that fails.
    QCoro::Task<QList<AccessDevice>> devices();
    // Removes another device, or signs out when it is this one; throws AccessFailure.
    QCoro::Task<> revokeDevice(QString deviceId);
    // True when the service confirmed the sign-out (or there was nothing to revoke), false when
    // it is pending. Shared by concurrent callers. Throws when the local sign-out could not be
    // stored.
    QCoro::Task<bool> logout();

    // A resumed application refreshes access, once the start-up restore has finished (until
    // then the restore's own refresh is the fresh one).
    void didChangeAppLifecycleState(AppLifecycleState state);
    void dispose();

signals:
    void stateChanged(const AuthState &previous, const AuthState &next);

private:
    bool _isCurrent(quint64 generation) const { return m_mounted && m_generation == generation; }
    void _publish(AuthState next);

    QCoro::Task<> _initialize();
    QCoro::Task<> _runInitialize(Completion<> ready);
    QCoro::Task<bool> _refresh();
    QCoro::Task<> _runRefresh(Completion<bool> into);
    QCoro::Task<> _accept(AccessSession session);
    void _schedule();
    void _scheduleRefresh(std::chrono::milliseconds delay);
    void _stopTimers();
    void _checkDeadline();
    void _deny(QString key);
    QCoro::Task<bool> _logout();
    QCoro::Task<> _runLogout(Completion<bool> into);

    QCoro::Task<ResolvedDevice> _resolveDeviceInfo();
    QCoro::Task<QString> _fallbackDeviceId();
    QCoro::Task<> _retryRevocation();
    QCoro::Task<> _deleteLegacyAccess();

    // The store as this controller changes it: every write and delete waits its turn in the
    // persistence queue.
    class QueuedStore;

    std::shared_ptr<AccessRepository> m_repository;
    std::shared_ptr<ProtectedStore> m_store;
    std::shared_ptr<SerialQueue> m_persistChain;
    std::shared_ptr<ProtectedStore> m_queuedStore;
    const Clock *m_clock;
    std::shared_ptr<AccessGuard> m_guard;
    DeviceSource m_deviceSource;
    AuthTimings m_timings;

    AuthState m_state;
    bool m_publishing = true;
    Completion<> m_ready;
    AccessDevice m_device;
    bool m_deviceResolved = false;
    std::optional<AccessSession> m_session;
    std::optional<QString> m_pendingToken;
    std::optional<QString> m_lastError;
    quint64 m_generation = 0;
    std::optional<QDateTime> m_serverClockBase;
    std::optional<std::chrono::milliseconds> m_serverClockWatchStart;
    QTimer m_refreshTimer;
    QTimer m_deadlineTimer;
    QTimer m_deadlineTicker;
    bool m_loginInFlight = false;
    std::optional<QDateTime> m_loginBlockedUntil;
    std::optional<Completion<bool>> m_refreshInFlight;
    std::optional<Completion<bool>> m_logoutInFlight;
    bool m_mounted = true;
    QMetaObject::Connection m_lifecycleConnection;
};

} // namespace orvel
