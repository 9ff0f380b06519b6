/*
 * Signs the user in and out, keeps the session alive by renewing its short lease, and answers
 * whether a connection may be made. Start-up, sign-in and refresh each fetch an AccessSession and
 * hand it to _accept, which checks it, saves its token and publishes it; refusals go to _deny.
 * Coroutines can outlive the controller or be overtaken, so after a wait they test a QPointer and,
 * before touching the session, compare m_generation with the number noted earlier. Store writes
 * and removals pass through the queue m_persistChain. Sign-in and ensureAccess first wait for
 * m_ready, the end of the start-up restore.
 */
#include "client/account/auth_controller.h"

#include <QGuiApplication>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace orvel {

using namespace std::chrono_literals;

namespace {

const QString kSessionRevoked = QStringLiteral("sessionRevoked");
const QString kUnavailable = QString::fromLatin1(kAccessUnavailable);
const QString kTooManyAttempts = QStringLiteral("tooManyAttempts");
const QString kSubscriptionExpired = QStringLiteral("subscriptionExpired");
const QString kStorageError = QStringLiteral("storageError");

constexpr int kMaxEmailLength = 254;
constexpr int kMaxPasswordLength = 128;
constexpr int kMaxRemainingDays = 365000;

QString sessionKey() {
    return QString::fromLatin1(kAccessSessionKey);
}
QString pendingKey() {
    return QString::fromLatin1(kPendingRevocationKey);
}

// Keys after which the token is useless, so _deny forgets the session and its saved record. With
// any other key, such as an expired subscription, both are kept.
bool dropsSession(const QString &key) {
    return key == kSessionRevoked || key == QLatin1String("accountBanned") ||
           key == QLatin1String("invalidKey") || key == QLatin1String("invalidCredentials");
}

// Keys that say nothing about the token itself: the callers keep it and may try again later
// instead of denying access.
bool isTemporary(const QString &key) {
    return key == kUnavailable || key == kTooManyAttempts;
}

// Lets a clean-up step fail without ending the operation that waits for it, and keeps its
// exception out of a detached task.
QCoro::Task<> ignoreFailure(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// Waits for a shared operation without caring how it ended.
QCoro::Task<> waitSettled(Completion<bool> operation) {
    try {
        co_await operation;
    } catch (...) {
    }
}

// The token of the saved-session record, or nothing when the record is not a remote session.
// An unreadable record fails without quoting it (it holds the token).
std::optional<QString> tokenOfSavedSession(const QString &text) {
    nlohmann::ordered_json record;
    try {
        record = nlohmann::ordered_json::parse(text.toStdString());
    } catch (const nlohmann::json::exception &) {
        // The parser's own message is dropped because it can quote part of the input.
        throw FormatError(QStringLiteral("Saved session is not JSON"));
    }
    if (!record.is_object()) {
        throw TypeError(QStringLiteral("Saved session is not an object"));
    }
    // Only a record with "remote" set to true counts, which is what savedSessionRecord writes;
    // anything else is treated as no saved session, not as an error.
    const auto remote = record.find("remote");
    if (remote == record.end() || !remote->is_boolean() || !remote->get<bool>()) {
        return std::nullopt;
    }
    const auto token = record.find("token");
    if (token == record.end() || !token->is_string()) {
        throw TypeError(QStringLiteral("Saved session token is not a text"));
    }
    return QString::fromStdString(token->get<std::string>());
}

// The check belongs inside the queued step: between queueing and running, a sign-out or a new
// sign-in may have raised the generation, and the old token must not be written over their result.
// `generation` points into the controller, so `owner` has to be tested before it is read.
QCoro::Task<> writeSessionIfCurrent(QPointer<QObject> owner, const quint64 *generation,
                                    quint64 expected, std::shared_ptr<ProtectedStore> store,
                                    QString record) {
    if (!owner || *generation != expected) {
        co_return;
    }
    co_await store->write(sessionKey(), record);
}

// Same test as for the write: if a newer sign-in has started since the denial, its saved record
// must survive this removal.
QCoro::Task<> deleteSessionIfCurrent(QPointer<QObject> owner, const quint64 *generation,
                                     quint64 expected, std::shared_ptr<ProtectedStore> store) {
    if (!owner || *generation != expected) {
        co_return;
    }
    co_await store->remove(sessionKey());
}

// Records the sign-out locally: the token owed a server-side sign-out, then no legacy keys and
// no saved session.
QCoro::Task<> signOutStep(std::shared_ptr<ProtectedStore> store, std::optional<QString> token) {
    // Written first, so that a failure in the steps below still leaves the token on record for
    // _retryRevocation. Without a token, an older pending one stays untouched.
    if (token) {
        co_await store->write(pendingKey(), *token);
    }
    co_await deleteLegacyAccess(store);
    co_await store->remove(sessionKey());
}

// Deletes the pending revocation only while it still holds this token: a later sign-out may
// have put another one there meanwhile.
QCoro::Task<> deletePendingIfSame(std::shared_ptr<ProtectedStore> store, QString token) {
    // Read, comparison and removal form one queued step; done separately, another queued sign-out
    // could store its token between the comparison and the removal, and that token would be lost.
    const auto pending = co_await store->read(pendingKey());
    if (pending && *pending == token) {
        co_await store->remove(pendingKey());
    }
}

// Sends the sign-out that an earlier attempt still owes. It works on shared pointers only, so it
// can finish after the controller is gone. An error that is not an AccessFailure, such as a
// failing store, goes on to the caller.
QCoro::Task<> retryRevocationWith(std::shared_ptr<AccessRepository> repository,
                                  std::shared_ptr<ProtectedStore> store,
                                  std::shared_ptr<SerialQueue> queue) {
    const auto token = co_await store->read(pendingKey());
    if (!token) {
        co_return;
    }
    bool settled = false;
    try {
        co_await repository->logout(*token);
        settled = true;
    } catch (const AccessFailure &failure) {
        // A session that is dead on the service owes nothing more; any other answer (offline)
        // keeps the token for the next time.
        settled =
            failure.messageKey() == kSessionRevoked || failure.messageKey() == kSubscriptionExpired;
    }
    if (settled) {
        // The request took time, so the removal names the token that was sent and leaves any other
        // one in place.
        QString sent = *token;
        auto step = queue->run([store, sent] { return deletePendingIfSame(store, sent); });
        co_await step;
    }
}

// Queued steps are bound to a local before the wait: g++ 12 destroys a capturing lambda that
// is a temporary inside a co_await expression twice.
QCoro::Task<> deleteLegacyQueued(std::shared_ptr<ProtectedStore> store,
                                 std::shared_ptr<SerialQueue> queue) {
    auto step = queue->run([store] { return deleteLegacyAccess(store); });
    co_await step;
}

} // namespace

// Holds just the token and the email. Lease, expiry and access key are left out, so a restart has
// to refresh with the service before it has a session again.
QString savedSessionRecord(const AccessSession &session) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["remote"] = true;
    record["token"] = session.token.toStdString();
    if (session.email) {
        record["email"] = session.email->toStdString();
    }
    return QString::fromStdString(record.dump());
}

// Puts the writes and removals of the device identity code into the same queue as those of the
// session, while reads go straight to the inner store. Steps that already run in the queue use the
// inner store directly and do not queue again.
class AuthController::QueuedStore final : public ProtectedStore {
public:
    QueuedStore(std::shared_ptr<ProtectedStore> inner, std::shared_ptr<SerialQueue> queue)
        : m_inner(std::move(inner)), m_queue(std::move(queue)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override {
        return m_inner->read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override {
        // Key and value are copied into the step, because it may run after this call has returned.
        return m_queue->run([inner = m_inner, key, value] { return inner->write(key, value); });
    }
    QCoro::Task<> remove(QString key) override {
        return m_queue->run([inner = m_inner, key] { return inner->remove(key); });
    }

private:
    std::shared_ptr<ProtectedStore> m_inner;
    std::shared_ptr<SerialQueue> m_queue;
};

AuthController::AuthController(Options options, QObject *parent)
    : QObject(parent), m_repository(std::move(options.repository)),
      m_store(std::move(options.store)), m_persistChain(std::make_shared<SerialQueue>()),
      m_clock(options.clock ? options.clock : &SystemClock::instance()),
      m_guard(std::move(options.guard)), m_deviceSource(std::move(options.deviceSource)),
      m_timings(options.timings) {
    // Each missing part gets a default, so the rest of the class uses these pointers without
    // testing them.
    if (!m_repository) {
        m_repository = std::make_shared<UnavailableAccessRepository>();
    }
    if (!m_store) {
        m_store = std::make_shared<KeychainProtectedStore>();
    }
    if (!m_guard) {
        m_guard = std::make_shared<AccessGuard>();
    }
    // Has to come after the default store is chosen, since the wrapper keeps its own pointer to
    // it.
    m_queuedStore = std::make_shared<QueuedStore>(m_store, m_persistChain);

    m_refreshTimer.setSingleShot(true);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this,
            [this] { startDetached(refreshAccess(), "scheduled access refresh"); });
    connect(&m_deadlineTimer, &QTimer::timeout, this, [this] { _checkDeadline(); });
    // Repeats the check of the one-shot timer. That timer's delay is computed once, whereas now()
    // follows the local clock when it runs ahead, so a clock set forward can end the lease before
    // the timer fires.
    connect(&m_deadlineTicker, &QTimer::timeout, this, [this] { _checkDeadline(); });

    _publish(AuthState::unauthenticated());
    if (auto *lifecycle = AppLifecycle::instance()) {
        m_lifecycleConnection = connect(lifecycle, &AppLifecycle::resumed, this, [this] {
            didChangeAppLifecycleState(AppLifecycleState::resumed);
        });
    }
    // Runs detached, because a constructor cannot wait; m_ready tells the others when it has
    // ended.
    startDetached(_runInitialize(m_ready), "access restore");
}

AuthController::~AuthController() {
    dispose();
}

// Requests under way are not cancelled; the raised generation makes their answers, and session
// writes still queued, count for nothing. Later calls return at once, so the destructor may follow
// an explicit call.
void AuthController::dispose() {
    if (!m_mounted) {
        return;
    }
    ++m_generation;
    m_mounted = false;
    QObject::disconnect(m_lifecycleConnection);
    _stopTimers();
    m_publishing = false;
}

void AuthController::_publish(AuthState next) {
    if (!m_publishing) {
        return;
    }
    // Decided before the exchange, while both states are still there. The new state is in place
    // before the signal, so a slot that asks the controller sees it, and it is stored even when
    // nobody is notified.
    const bool notify = AuthState::notifiesObservers(m_state, next);
    AuthState previous = std::exchange(m_state, std::move(next));
    if (notify) {
        emit stateChanged(previous, m_state);
    }
}

// Returns the later of the local clock and the service time carried forward by the elapsed
// counter. Accepted at 12:00:00 and asked 90 seconds later, the estimate is 12:01:30: a local
// 11:50 gives 12:01:30, a local 12:02 gives 12:02. Setting the local clock back therefore does not
// lengthen a lease. Before the first accepted session and after a sign-out, only the local clock
// counts.
QDateTime AuthController::now() const {
    const QDateTime local = m_clock->nowUtc();
    if (m_serverClockBase && m_serverClockWatchStart) {
        const auto running = m_clock->elapsed() - *m_serverClockWatchStart;
        const QDateTime estimate = m_serverClockBase->addMSecs(running.count());
        if (estimate > local) {
            return estimate;
        }
    }
    return local;
}

// Concerns the short lease alone; the subscription ends separately, see hasActiveSubscription. An
// end equal to now() is already over in both.
bool AuthController::accessValid() const {
    return m_session && m_session->leaseExpiresAt > now();
}

bool AuthController::hasActiveSubscription() const {
    return m_session && m_session->expiresAt > now();
}

int AuthController::getRemainingDays() const {
    if (!m_session) {
        return 0;
    }
    const qint64 seconds = now().secsTo(m_session->expiresAt);
    // A started day counts as a whole one: 86401 seconds left give 2, one second gives 1, and none
    // or fewer give 0.
    const double days = std::ceil(static_cast<double>(seconds) / 86400.0);
    if (days < 0) {
        return 0;
    }
    if (days > kMaxRemainingDays) {
        return kMaxRemainingDays;
    }
    return static_cast<int>(days);
}

void AuthController::didChangeAppLifecycleState(AppLifecycleState state) {
    // Before m_ready is done the restore makes its own refresh, so a resume during start-up adds
    // nothing.
    if (state == AppLifecycleState::resumed && m_mounted && m_ready.isDone()) {
        startDetached(refreshAccess(), "access refresh on resume");
    }
}

// ---- start-up restore

QCoro::Task<> AuthController::_runInitialize(Completion<> ready) {
    try {
        co_await _initialize();
    } catch (...) {
        reportUnhandledError(std::current_exception(), "access restore");
    }
    // Reached after a failure too; otherwise login and ensureAccess would wait for ever. `ready`
    // is a copy, so this also holds when the controller is gone.
    ready.complete();
}

QCoro::Task<> AuthController::_initialize() {
    QPointer<AuthController> self(this);
    const quint64 g = m_generation;
    try {
        const ResolvedDevice resolved = co_await _resolveDeviceInfo();
        if (!self) {
            co_return;
        }
        m_device = AccessDevice{resolved.id, resolved.name, m_deviceSource.platform, now()};
        // Set only once the identity is known; login refuses to send anything without it.
        m_deviceResolved = true;

        co_await _retryRevocation();
        if (!self) {
            co_return;
        }
        co_await _deleteLegacyAccess();
        if (!self) {
            co_return;
        }
        const auto saved = co_await m_store->read(sessionKey());
        // logout does not wait for m_ready, so the user may have signed out during the read; the
        // record just read must then not be used.
        if (!self || !_isCurrent(g)) {
            co_return;
        }
        if (!saved) {
            co_return;
        }
        const auto token = tokenOfSavedSession(*saved);
        if (!token) {
            co_return;
        }
        // Kept before the request, so that a temporary failure leaves a token for the next refresh
        // and a sign-out meanwhile knows which one to end.
        m_pendingToken = token;
        // The restore's request is the running refresh: one asked for meanwhile waits for it
        // instead of sending the same token again (a service that replaces the token on every
        // refresh would refuse the second and sign the user out).
        struct ShareRestore {
            QPointer<AuthController> owner;
            Completion<bool> result;
            ~ShareRestore() {
                // As a destructor this runs on each way out of the block, exceptions included, so
                // a waiting caller is released in any case. The member is cleared before the
                // result is set, so a resumed caller can start a refresh of its own.
                if (owner && owner->m_refreshInFlight && *owner->m_refreshInFlight == result) {
                    owner->m_refreshInFlight.reset();
                }
                result.complete(owner ? owner->accessValid() : false);
            }
        };
        ShareRestore shared{self, {}};
        m_refreshInFlight = shared.result;
        AccessSession session = co_await m_repository->refresh(*token, m_device);
        if (!self || !_isCurrent(g)) {
            co_return;
        }
        co_await _accept(std::move(session));
        co_return;
    } catch (const AccessFailure &failure) {
        if (!self || !_isCurrent(g)) {
            co_return;
        }
        const QString key = failure.messageKey();
        // The token may still be good, so it is kept and a retry is planned; the state shows the
        // error until then.
        if (!m_session && m_pendingToken && isTemporary(key)) {
            m_lastError = key;
            _publish(AuthState::error(key));
            _scheduleRefresh(key == kTooManyAttempts ? m_timings.retryAfterTooManyAttempts
                                                     : m_timings.retryAfterUnavailable);
        } else {
            _deny(key);
        }
        co_return;
    } catch (...) {
        if (!self || !_isCurrent(g)) {
            co_return;
        }
        // This key does not drop the session, so the saved record stays in the store for a later
        // start.
        _deny(kUnavailable);
    }
}

// ---- sign-in

QCoro::Task<bool> AuthController::login(QString email, QString password) {
    QPointer<AuthController> self(this);
    co_await m_ready;
    if (!self) {
        co_return false;
    }
    // A sign-out under way is left to finish first, so its removal of the saved session cannot hit
    // the record of this sign-in. How it ended does not matter.
    if (m_logoutInFlight) {
        const Completion<bool> running = *m_logoutInFlight;
        co_await waitSettled(running);
        if (!self) {
            co_return false;
        }
    }
    if (!m_mounted || m_loginInFlight) {
        co_return false;
    }
    if (m_loginBlockedUntil && now() < *m_loginBlockedUntil) {
        m_lastError = kTooManyAttempts;
        co_return false;
    }
    // Only the email is normalised; the password is sent as typed. The refusals that follow set
    // m_lastError and return, leaving a running session and the published state as they were.
    email = email.trimmed().toLower();
    if (email.isEmpty() || password.isEmpty()) {
        m_lastError = QStringLiteral("emptyFields");
        co_return false;
    }
    static const QRegularExpression emailPattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    if (email.size() > kMaxEmailLength || !emailPattern.match(email).hasMatch()) {
        m_lastError = QStringLiteral("invalidEmail");
        co_return false;
    }
    if (password.size() > kMaxPasswordLength) {
        m_lastError = QStringLiteral("invalidCredentials");
        co_return false;
    }

    m_loginInFlight = true;
    // Makes a refresh that is still running stale, so its late answer cannot replace the session
    // of this sign-in.
    const quint64 g = ++m_generation;
    std::optional<QString> failureKey;
    bool unexpected = false;
    try {
        co_await _retryRevocation();
        if (!self) {
            co_return false;
        }
        // The exception is caught further down in this method and ends as kStorageError, without a
        // request to the service.
        if (!m_deviceResolved) {
            // The start-up restore could not settle this device's identity.
            throw ProtectedStoreError(QStringLiteral("device identity unavailable"));
        }
        AccessSession session = co_await m_repository->login(email, password, m_device);
        if (!self) {
            co_return false;
        }
        bool valid = false;
        // A sign-out or disposal during the request raised the generation; the answer is then
        // dropped and the result is false.
        if (_isCurrent(g)) {
            co_await _accept(std::move(session));
            if (!self) {
                co_return false;
            }
            // Asked again instead of assumed, because _accept returns without a session when it
            // was overtaken.
            valid = accessValid();
        }
        m_loginInFlight = false;
        co_return valid;
    } catch (const AccessFailure &failure) {
        failureKey = failure.messageKey();
    } catch (...) {
        unexpected = true;
    }
    if (!self) {
        co_return false;
    }
    m_loginInFlight = false;
    if (failureKey) {
        if (_isCurrent(g)) {
            _deny(*failureKey);
        }
        // Holds even when the attempt was overtaken: the limit counts for the next sign-in
        // whatever became of this one.
        if (*failureKey == kTooManyAttempts) {
            m_loginBlockedUntil = now().addMSecs(m_timings.loginBlock.count());
        }
    } else if (unexpected && _isCurrent(g)) {
        _deny(kStorageError);
    }
    co_return false;
}

// ---- refresh

QCoro::Task<bool> AuthController::refreshAccess() {
    Completion<bool> running;
    if (m_refreshInFlight) {
        running = *m_refreshInFlight;
    } else {
        // Stored before the start: the coroutine runs at once up to its first wait, and without a
        // token it ends right there and clears the member. Stored afterwards, a finished operation
        // would look like a running one for good.
        m_refreshInFlight = running;
        startDetached(_runRefresh(running), "access refresh");
    }
    // Waits on the local copy, which stays usable when the controller is destroyed meanwhile.
    co_return co_await running;
}

QCoro::Task<> AuthController::_runRefresh(Completion<bool> into) {
    QPointer<AuthController> self(this);
    bool result = false;
    std::exception_ptr error;
    try {
        result = co_await _refresh();
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before the result is handed out, so a resumed waiter that asks for another refresh
    // gets a new one and not this finished one.
    if (self && m_refreshInFlight && *m_refreshInFlight == into) {
        m_refreshInFlight.reset();
    }
    if (error) {
        into.fail(error);
    } else {
        into.complete(result);
    }
}

QCoro::Task<bool> AuthController::_refresh() {
    QPointer<AuthController> self(this);
    std::optional<QString> token;
    // Without a session the token of an unfinished restore is used, so a refresh can complete what
    // start-up could not.
    if (m_session) {
        token = m_session->token;
    } else {
        token = m_pendingToken;
    }
    if (!token) {
        co_return false;
    }
    const quint64 g = m_generation;
    std::optional<QString> failureKey;
    try {
        AccessSession session = co_await m_repository->refresh(*token, m_device);
        if (!self || !_isCurrent(g)) {
            co_return false;
        }
        co_await _accept(std::move(session));
        if (!self) {
            co_return false;
        }
        co_return accessValid();
    } catch (const AccessFailure &failure) {
        failureKey = failure.messageKey();
    } catch (...) {
        // No key stands for a failure outside the service API, such as a store that cannot be
        // written; it is handled below like an unreachable service.
        failureKey = std::nullopt;
    }
    if (!self || !_isCurrent(g)) {
        co_return false;
    }
    if (failureKey) {
        m_lastError = *failureKey;
        // A lasting refusal goes through _deny, which also stops the timers. A temporary one keeps
        // the session and only plans the next attempt.
        if (!isTemporary(*failureKey)) {
            _deny(*failureKey);
        } else if (m_session) {
            _scheduleRefresh(*failureKey == kTooManyAttempts ? m_timings.retryAfterTooManyAttempts
                                                             : m_timings.retryAfterUnavailable);
        }
    } else {
        m_lastError = kUnavailable;
        if (m_session) {
            _scheduleRefresh(m_timings.retryAfterUnavailable);
        }
    }
    // The lease may have run out during the failed attempt. After a denial this changes nothing,
    // because the state is no longer authenticated.
    _checkDeadline();
    co_return false;
}

// ---- accepting a session

QCoro::Task<> AuthController::_accept(AccessSession session) {
    QPointer<AuthController> self(this);
    const quint64 g = m_generation;

    const bool listsThisDevice =
        std::any_of(session.devices.cbegin(), session.devices.cend(),
                    [this](const AccessDevice &d) { return d.id == m_device.id; });
    // The reader has already made sure that the session lists its own device; here that device
    // must be this one. The key makes the caller's denial drop the session.
    if (session.deviceId != m_device.id || session.devices.size() > kMaxAccessDevices ||
        !listsThisDevice) {
        throw AccessFailure(kSessionRevoked);
    }

    // The service clock never moves backwards.
    QDateTime serviceTime = session.serverTime;
    if (m_serverClockBase && m_serverClockWatchStart) {
        const auto running = m_clock->elapsed() - *m_serverClockWatchStart;
        const QDateTime estimate = m_serverClockBase->addMSecs(running.count());
        // If the last service time was 12:00:00 and 60 seconds have passed, an answer saying
        // 12:00:30 is taken as 12:01:00.
        if (estimate > session.serverTime) {
            serviceTime = estimate;
        }
    }
    const QDateTime local = m_clock->nowUtc();
    const QDateTime decisionTime = serviceTime > local ? serviceTime : local;
    // The lease must outlast both clocks. The key is a temporary one, so a refresh that fails here
    // keeps the session it had.
    if (!(session.leaseExpiresAt > decisionTime)) {
        throw AccessFailure(kUnavailable);
    }

    if (session.expiresAt > decisionTime) {
        // The remembered lease ends with whichever comes first: decided at 12:00, with the lease
        // until 12:05 and the subscription until 12:03, it lasts 180000 milliseconds.
        const QDateTime end =
            session.expiresAt < session.leaseExpiresAt ? session.expiresAt : session.leaseExpiresAt;
        co_await m_guard->rememberLease(std::chrono::milliseconds(decisionTime.msecsTo(end)));
    } else {
        // An ended subscription does not refuse the session; it is still taken over, only without
        // a remembered lease.
        co_await m_guard->forgetLease();
    }
    if (!self || !_isCurrent(g)) {
        co_return;
    }

    const QString record = savedSessionRecord(session);
    QPointer<QObject> owner(this);
    const quint64 *generation = &m_generation;
    auto store = m_store;
    auto write = m_persistChain->run([owner, generation, g, store, record] {
        return writeSessionIfCurrent(owner, generation, g, store, record);
    });
    co_await write;
    // Needed a second time: the queued step may have skipped the write, and a sign-out during the
    // wait must not be undone by the assignments below.
    if (!self || !_isCurrent(g)) {
        co_return;
    }

    // Both values are copied out before the move, which leaves `session` without dependable
    // content.
    const QString key = session.accessKey.value_or(QString());
    const QDateTime expiresAt = session.expiresAt;
    m_session = std::move(session);
    m_pendingToken.reset();
    m_serverClockBase = serviceTime;
    m_serverClockWatchStart = m_clock->elapsed();
    m_lastError.reset();
    _publish(AuthState::authenticated(key, expiresAt));
    _schedule();
}

// ---- timers

void AuthController::_schedule() {
    m_deadlineTimer.stop();
    m_deadlineTicker.stop();
    qint64 untilDeadline = 0;
    if (m_session) {
        // A lease that has already ended gives 0, so the timer fires at the next turn of the event
        // loop.
        untilDeadline = std::max<qint64>(0, now().msecsTo(m_session->leaseExpiresAt));
    }
    m_deadlineTimer.start(std::chrono::milliseconds(untilDeadline));
    _scheduleRefresh(m_timings.refreshInterval);
    m_deadlineTicker.start(m_timings.leaseCheckPeriod);
}

void AuthController::_scheduleRefresh(std::chrono::milliseconds delay) {
    // There is one refresh timer, so a new delay replaces the one still running, whether it was
    // the regular interval or a retry.
    m_refreshTimer.stop();
    m_refreshTimer.start(delay);
}

void AuthController::_stopTimers() {
    m_deadlineTimer.stop();
    m_deadlineTicker.stop();
    m_refreshTimer.stop();
}

void AuthController::_checkDeadline() {
    if (!m_session || m_session->leaseExpiresAt > now()) {
        return;
    }
    // After a denial that kept the session (an expired subscription, the device limit ...)
    // the denial's state stands; only an accepted session brings authenticated back.
    if (!m_state.isAuthenticated()) {
        return;
    }
    // The session is kept and the state stays authenticated with the same key and end; what has
    // changed is that accessValid() is now false and an error is set. A later refresh can renew
    // the lease.
    m_lastError = kUnavailable;
    _publish(
        AuthState::authenticated(m_session->accessKey.value_or(QString()), m_session->expiresAt));
}

// ---- denial

void AuthController::_deny(QString key) {
    if (!m_mounted) {
        return;
    }
    // Turns operations under way stale, and the new number marks the queued removal below: it is
    // skipped if a sign-in or sign-out raises the generation again first.
    const quint64 g = ++m_generation;
    if (dropsSession(key)) {
        m_session.reset();
        m_pendingToken.reset();
        QPointer<QObject> owner(this);
        const quint64 *generation = &m_generation;
        auto store = m_store;
        startDetached(ignoreFailure(m_persistChain->run([owner, generation, g, store] {
                          return deleteSessionIfCurrent(owner, generation, g, store);
                      })),
                      "saved session removal");
    }
    m_lastError = key;
    // No refresh or deadline check stays planned after a denial; a caller that wants a retry has
    // to schedule it itself.
    _stopTimers();
    _publish(key == kSubscriptionExpired ? AuthState::expired() : AuthState::error(key));
    startDetached(ignoreFailure(m_guard->forgetLease()), "lease release");
}

// ---- connection permission

QCoro::Task<bool> AuthController::ensureAccess(bool reuseLease) {
    QPointer<AuthController> self(this);
    co_await m_ready;
    if (!self) {
        co_return false;
    }
    _checkDeadline();
    if (!hasActiveSubscription() || m_logoutInFlight || !m_mounted) {
        co_return false;
    }
    if (reuseLease && accessValid() &&
        now().msecsTo(m_session->leaseExpiresAt) > m_timings.leaseReuseMinimum.count()) {
        const bool reusable = co_await m_guard->canReuseLease();
        if (!self) {
            co_return false;
        }
        if (reusable) {
            // Checked again, because the lease or the subscription may have ended while the guard
            // was asked.
            co_return accessValid() && hasActiveSubscription();
        }
    }
    if (!m_session) {
        co_return false;
    }
    // A refresh already running was asked for before this call, so it is only waited for; the one
    // started afterwards gives an answer newer than the question. Joining through refreshAccess
    // alone would return the older one.
    if (m_refreshInFlight) {
        const Completion<bool> running = *m_refreshInFlight;
        co_await waitSettled(running);
        if (!self) {
            co_return false;
        }
    }
    // Each wait above may have ended in a denial or a sign-out, so the conditions are tested
    // afresh.
    if (m_session && !m_logoutInFlight && m_mounted) {
        co_return co_await refreshAccess();
    }
    co_return false;
}

// ---- devices and sign-out

QCoro::Task<QList<AccessDevice>> AuthController::devices() {
    QPointer<AuthController> self(this);
    // The list comes out of a refresh, not out of the session as it stood; when that fails, the
    // caller gets the last error instead of an old list.
    const bool valid = co_await refreshAccess();
    if (!self) {
        throw AccessFailure(kUnavailable);
    }
    if (valid && m_session) {
        // A copy: co_return of an lvalue moves from it, and the session keeps its list.
        co_return QList<AccessDevice>(m_session->devices);
    }
    throw AccessFailure(m_lastError.value_or(kUnavailable));
}

QCoro::Task<> AuthController::revokeDevice(QString deviceId) {
    QPointer<AuthController> self(this);
    if (!m_session) {
        throw AccessFailure(kSessionRevoked);
    }
    // Removing the device in use is a sign-out, which also clears the local records.
    if (deviceId == m_session->deviceId) {
        co_await logout();
        co_return;
    }
    co_await m_repository->revokeDevice(m_session->token, deviceId);
    if (!self) {
        throw AccessFailure(kUnavailable);
    }
    // The service's answer to the removal brings no session, so a refresh is needed to bring the
    // device list up to date.
    const bool valid = co_await refreshAccess();
    if (!self) {
        throw AccessFailure(kUnavailable);
    }
    if (!valid) {
        throw AccessFailure(m_lastError.value_or(kUnavailable));
    }
}

QCoro::Task<bool> AuthController::logout() {
    Completion<bool> running;
    if (m_logoutInFlight) {
        running = *m_logoutInFlight;
    } else {
        // Set before the start, as for the refresh; while it is set, sign-in waits and
        // ensureAccess refuses.
        m_logoutInFlight = running;
        startDetached(_runLogout(running), "sign-out");
    }
    co_return co_await running;
}

QCoro::Task<> AuthController::_runLogout(Completion<bool> into) {
    QPointer<AuthController> self(this);
    bool result = false;
    std::exception_ptr error;
    try {
        result = co_await _logout();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && m_logoutInFlight && *m_logoutInFlight == into) {
        m_logoutInFlight.reset();
    }
    if (error) {
        into.fail(error);
    } else {
        into.complete(result);
    }
}

QCoro::Task<bool> AuthController::_logout() {
    std::optional<QString> token;
    if (m_session) {
        token = m_session->token;
    } else {
        token = m_pendingToken;
    }

    // Up to the publishing there is no wait, so the user is signed out locally before the store or
    // the service is asked, and answers still under way are ignored.
    ++m_generation;
    _stopTimers();
    m_session.reset();
    m_pendingToken.reset();
    // The estimate belongs to the session that ends here; the next one starts with its own service
    // time.
    m_serverClockBase.reset();
    m_serverClockWatchStart.reset();
    m_lastError.reset();
    _publish(AuthState::unauthenticated());

    // From here on only shared objects are used: the sign-out completes even when the
    // controller goes away meanwhile.
    auto store = m_store;
    auto queue = m_persistChain;
    auto guard = m_guard;
    auto repository = m_repository;
    // Puts the token on the pending record before the service is contacted, so it is not lost if
    // the request fails.
    auto signOut = queue->run([store, token] { return signOutStep(store, token); });
    co_await signOut;
    co_await ignoreFailure(guard->forgetLease());
    if (!token) {
        co_return true;
    }
    try {
        co_await repository->logout(*token);
        QString sent = *token;
        auto step = queue->run([store, sent] { return deletePendingIfSame(store, sent); });
        co_await step;
    } catch (...) {
        // The local sign-out is complete all the same; false says that the service side was not
        // finished. The pending token stays and is sent again at the next start or sign-in.
        co_return false;
    }
    co_return true;
}

// ---- device identity and pending sign-outs

QCoro::Task<ResolvedDevice> AuthController::_resolveDeviceInfo() {
    return resolveDeviceInfo(m_queuedStore, m_deviceSource);
}

QCoro::Task<QString> AuthController::_fallbackDeviceId() {
    return fallbackDeviceId(m_queuedStore);
}

QCoro::Task<> AuthController::_retryRevocation() {
    // Returns the task of a free function instead of being a coroutine itself, so nothing in it
    // refers to the controller once it has started.
    return retryRevocationWith(m_repository, m_store, m_persistChain);
}

QCoro::Task<> AuthController::_deleteLegacyAccess() {
    return deleteLegacyQueued(m_store, m_persistChain);
}

} // namespace orvel
