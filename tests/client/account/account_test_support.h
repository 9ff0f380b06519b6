/*
 * Drives an AuthController without a network: tests script the service's answers, move a manual
 * clock and read back the states that were published. AccessHarness::start builds the controller
 * from the harness's current fields, so store contents, guard and timings are set before it;
 * signIn then scripts a login answer and expects success. FakeRepository records a scripted
 * operation, suspends it, and then calls the answer function. stop opens the gates, disposes the
 * controller and pumps events before destroying it. The free helpers at the end separate starting
 * a task from waiting for it, so a test can act in between.
 */
#pragma once

// A scripted service API and a ready-made controller for the access controller's tests.

#include "client/account/access_repository.h"
#include "client/account/auth_controller.h"
#include "client/account/protected_store.h"
#include "client/core/clock.h"
#include "support/task_helpers.h"

#include <QList>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace orvel::testing {

inline const QString kDeviceId = QStringLiteral("device-0123456789ab");

// The service API as the tests script it. Every request is recorded; its answer comes from
// the answer function of its operation (none: "accessUnavailable"), on a later turn of the
// event loop, and waits for the gate while one is set.
class FakeRepository final : public AccessRepository {
public:
    struct Call {
        QString operation;
        QString token;
        QString email;
        QString password;
        AccessDevice device;
        QString deviceId;
    };
    using SessionAnswer = std::function<AccessSession(const Call &)>;
    using VoidAnswer = std::function<void(const Call &)>;

    QList<Call> calls;
    SessionAnswer loginAnswer;
    SessionAnswer refreshAnswer;
    // Logout and revocation succeed unless a test replaces these. They are called without a check
    // for an empty function, so they must hold a callable.
    VoidAnswer logoutAnswer = [](const Call &) {};
    VoidAnswer revokeAnswer = [](const Call &) {};
    // Requests that start while this is set wait on their own copy of it. Resetting the member
    // does not release them; completing it does.
    std::optional<Completion<>> gate;

    int count(const QString &operation) const {
        int n = 0;
        for (const auto &c : calls) {
            n += c.operation == operation ? 1 : 0;
        }
        return n;
    }
    QStringList tokens(const QString &operation) const {
        QStringList out;
        for (const auto &c : calls) {
            if (c.operation == operation) {
                out << c.token;
            }
        }
        return out;
    }

    QCoro::Task<AccessSession> login(QString email, QString password,
                                     AccessDevice device) override {
        Call c{QStringLiteral("login"), {}, email, password, device, {}};
        calls << c;
        // The answer function is looked up after this wait, so a test can still set or swap
        // loginAnswer while the request is held at the gate.
        co_await turn();
        co_return answer(loginAnswer, c);
    }
    QCoro::Task<AccessSession> refresh(QString token, AccessDevice device) override {
        Call c{QStringLiteral("refresh"), token, {}, {}, device, {}};
        calls << c;
        co_await turn();
        co_return answer(refreshAnswer, c);
    }
    QCoro::Task<> logout(QString token) override {
        Call c{QStringLiteral("logout"), token, {}, {}, {}, {}};
        calls << c;
        co_await turn();
        logoutAnswer(c);
    }
    QCoro::Task<QList<VpnServerItem>> getServers(QString) override {
        // The two server calls are not coroutines: they throw at the call itself, not at co_await,
        // and leave no entry in calls.
        throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    }
    QCoro::Task<VpnConnectResult> connectServer(QString, QString) override {
        throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    }
    QCoro::Task<> revokeDevice(QString token, QString deviceId) override {
        Call c{QStringLiteral("revokeDevice"), token, {}, {}, {}, deviceId};
        calls << c;
        co_await turn();
        revokeAnswer(c);
    }

    static SessionAnswer failing(QString key) {
        // The return type is spelled out because a body that only throws would be deduced as void.
        return [key](const Call &) -> AccessSession { throw AccessFailure(key); };
    }
    static VoidAnswer failingVoid(QString key) {
        return [key](const Call &) { throw AccessFailure(key); };
    }

private:
    QCoro::Task<> turn() {
        const auto g = gate;
        if (g) {
            co_await *g;
        } else {
            co_await sleepFor(std::chrono::milliseconds(0));
        }
    }
    static AccessSession answer(const SessionAnswer &f, const Call &c) {
        if (!f) {
            throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
        }
        return f(c);
    }
};

inline AccessDevice thisDevice(const QDateTime &seen) {
    return AccessDevice{kDeviceId, QStringLiteral("Linux (test-host)"), QStringLiteral("linux"),
                        seen};
}

// Both periods count from the service time given to makeSession: at 12:00:00 the default lease
// ends at 12:05:00. 300 s is also the longest lease AccessSession::fromJson accepts.
struct SessionTerms {
    QString token = QStringLiteral("tok-1");
    std::chrono::seconds lease{300};
    std::chrono::seconds subscription{30 * 86400};
    std::optional<QString> accessKey = QStringLiteral("KEY-1");
    std::optional<QString> email = QStringLiteral("user@example.com");
};

// A session granted at the service time `serverTime`.
inline AccessSession makeSession(const QDateTime &serverTime, SessionTerms terms = {}) {
    // Filled member by member and not through fromJson, so tests can use terms that parsing would
    // refuse, such as a lease of 301 s.
    AccessSession s;
    s.token = terms.token;
    s.deviceId = kDeviceId;
    s.serverTime = serverTime;
    s.leaseExpiresAt = serverTime.addSecs(terms.lease.count());
    s.expiresAt = serverTime.addSecs(terms.subscription.count());
    s.devices = {thisDevice(serverTime),
                 AccessDevice{QStringLiteral("other-device-000001"), QStringLiteral("Phone"),
                              QStringLiteral("android"), serverTime.addDays(-1)}};
    s.email = terms.email;
    s.accessKey = terms.accessKey;
    return s;
}

inline AuthTimings fastTimings() {
    AuthTimings t;
    t.refreshInterval = std::chrono::hours(1);
    t.retryAfterUnavailable = std::chrono::milliseconds(40);
    t.retryAfterTooManyAttempts = std::chrono::milliseconds(120);
    t.loginBlock = std::chrono::seconds(60); // measured on the manual clock
    t.leaseCheckPeriod = std::chrono::milliseconds(20);
    t.leaseReuseMinimum = std::chrono::seconds(30);
    return t;
}

// A controller over a scripted service and a memory store, on a manual clock whose local time
// the tests can skew; every publication is recorded.
struct AccessHarness {
    // Declared before the controller, which receives its address: members are destroyed in reverse
    // order, so the clock outlives it.
    ManualClock clock;
    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
    std::shared_ptr<MemoryProtectedStore> store = std::make_shared<MemoryProtectedStore>();
    // start copies guard, timings and deviceSource into the options, so a later change reaches
    // only the next controller. The guard stays null unless a test sets it.
    std::shared_ptr<AccessGuard> guard;
    AuthTimings timings = fastTimings();
    DeviceSource deviceSource;
    std::unique_ptr<AuthController> controller;
    QList<AuthState> published;

    AccessHarness() {
        store->setValue(QString::fromLatin1(kDeviceIdKey), kDeviceId);
        deviceSource = DeviceSource::linuxHost();
        // A missing file and a fixed host name keep the machine that runs the tests from
        // influencing the device's identity.
        deviceSource.machineIdFile = QStringLiteral("/nonexistent/machine-id");
        deviceSource.hostName = [] { return QStringLiteral("test-host"); };
    }
    ~AccessHarness() { stop(); }

    // Creates the controller and, unless told otherwise, waits for its start-up restore.
    AuthController &start(bool waitForRestore = true) {
        AuthController::Options o;
        o.repository = repository;
        o.store = store;
        o.clock = &clock;
        o.guard = guard;
        o.deviceSource = deviceSource;
        o.timings = timings;
        // Only the publications are cleared. Recorded calls and stored values remain, so stop
        // followed by start acts like a restart on the same data.
        published.clear();
        controller = std::make_unique<AuthController>(std::move(o));
        QObject::connect(controller.get(), &AuthController::stateChanged,
                         [this](const AuthState &, const AuthState &next) { published << next; });
        if (waitForRestore) {
            await(waitReady(controller->ready()));
        }
        return *controller;
    }

    // Signs in with a session granted at the current service time.
    void signIn(SessionTerms terms = {}) {
        // The time is fixed here: a second login under the same script gets the same session times
        // even if the clock has moved on.
        const QDateTime at = clock.nowUtc();
        repository->loginAnswer = [at, terms](const FakeRepository::Call &) {
            return makeSession(at, terms);
        };
        // A failed QVERIFY returns from this helper only; the calling test goes on.
        QVERIFY(await(controller->login(QStringLiteral("user@example.com"),
                                        QStringLiteral("correct horse"))));
        QVERIFY(controller->state().isAuthenticated());
    }

    // Lets every open operation end before the controller goes away.
    void stop() {
        // The gates open first so that suspended requests can resume. dispose and the pump follow
        // while the controller still exists, because those coroutines may still refer to it.
        if (repository->gate) {
            repository->gate->complete();
        }
        store->setGate(std::nullopt);
        if (controller) {
            controller->dispose();
            pump(std::chrono::milliseconds(30));
            controller.reset();
        }
        pump(std::chrono::milliseconds(10));
    }

    static QCoro::Task<> waitReady(Completion<> ready) { co_await ready; }
};

// Processes events until the condition holds or the time is up.
inline bool pumpUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns at once without
    // processing events.
    while (!condition()) {
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QTest::qWait(2);
    }
    return true;
}

// Starts a task now and keeps its result for later.
template <typename T> Completion<T> begin(QCoro::Task<T> task) {
    // The returned copy shares its state with the one pipeInto fills, so finish can collect the
    // result later.
    Completion<T> done;
    detail::pipeInto(std::move(task), done);
    return done;
}

template <typename T> QCoro::Task<T> awaitCompletion(Completion<T> c) {
    co_return co_await c;
}

template <typename T> T finish(Completion<T> c) {
    return await(awaitCompletion(std::move(c)));
}

} // namespace orvel::testing
