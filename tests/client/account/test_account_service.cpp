/*
 * Drives the account controller end to end over HTTPS, from sign-in through restore, revocation
 * and sign-out to the end of a subscription. A fresh service with one account backs each test, and
 * the checks compare the controller's state with the tokens the service still holds active. A
 * restart is played by destroying the controller and building another over the same store, so a
 * saved session or an unsent sign-out survives through that store alone. A controller is waited
 * for until ready before it is used.
 */
#include "account_test_support.h"

#include "client/account/access_repository.h"
#include "client/account/auth_controller.h"
#include "tools/dev-service/dev_service.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using namespace orvel::testing;

namespace {

const QString kEmail = QStringLiteral("user@example.com");
const QString kPassword = QStringLiteral("correct horse battery");

} // namespace

// The access controller over real HTTPS against the development service.
class AccountServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<dev::DevService> m_service;

    // The service's own CA certificate is handed over as the one to accept. Each start takes a new
    // repository, so nothing kept inside an earlier one reaches the next controller.
    std::shared_ptr<HttpAccessRepository> api() {
        return std::make_shared<HttpAccessRepository>(
            m_service->apiBaseUrl(), QList<QSslCertificate>{m_service->caCertificate()});
    }

private slots:
    // Qt Test runs this before each test function, so tokens, faults and a shifted service time
    // never leak from one test into another.
    void init() {
        m_service = std::make_unique<dev::DevService>();
        m_service->start();
        m_service->addAccount({.email = kEmail,
                               .password = kPassword,
                               .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30),
                               .accessKey = QStringLiteral("ACCESS-KEY-1")});
    }
    // Runs after the test function has returned, so its harness and controller are gone before the
    // service they talk to.
    void cleanup() { m_service.reset(); }

    void signInRestoreRevocationAndSignOut() {
        AccessHarness h;
        const auto startWith =
            [&](std::shared_ptr<AccessRepository> repository) -> AuthController & {
            AuthController::Options o;
            o.repository = std::move(repository);
            o.store = h.store;
            o.deviceSource = h.deviceSource;
            o.timings = h.timings;
            // The new controller is built before the assignment destroys an old one. A restart
            // therefore resets h.controller first, which also ends the life of the reference
            // returned earlier.
            h.controller = std::make_unique<AuthController>(std::move(o));
            await(AccessHarness::waitReady(h.controller->ready()));
            return *h.controller;
        };

        auto &c = startWith(api());
        QVERIFY(await(c.login(QStringLiteral(" User@Example.com "), kPassword)));
        QVERIFY(c.accessValid());
        QVERIFY(c.hasActiveSubscription());
        // Slightly less than 30 days are left by now, and a started day counts as a whole one.
        QCOMPARE(c.getRemainingDays(), 30);
        QCOMPARE(c.state().asAuthenticated()->key, QStringLiteral("ACCESS-KEY-1"));
        const QString token = c.session()->token;
        QVERIFY(m_service->activeTokens().contains(token));
        const auto devices = await(c.devices());
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices.first().id, kDeviceId);
        QCOMPARE(devices.first().platform, QStringLiteral("linux"));
        QVERIFY(await(c.ensureAccess(true)));

        // The next start restores the saved session.
        h.controller.reset();
        auto &restored = startWith(api());
        QVERIFY(restored.state().isAuthenticated());
        QVERIFY(!restored.pendingToken());

        // The service ends the session: the next refresh drops it.
        m_service->revokeAllSessions();
        QVERIFY(!await(restored.refreshAccess()));
        QCOMPARE(restored.state(), AuthState::error(QStringLiteral("sessionRevoked")));
        // The delete may land after the refresh has returned, hence the wait.
        QVERIFY(pumpUntil([&] { return !h.store->value(QString::fromLatin1(kAccessSessionKey)); }));

        // Wrong password, then a sign-out the service confirms.
        QVERIFY(!await(restored.login(kEmail, QStringLiteral("wrong"))));
        QCOMPARE(restored.state(), AuthState::error(QStringLiteral("invalidCredentials")));
        QVERIFY(await(restored.login(kEmail, kPassword)));
        const QString second = restored.session()->token;
        QVERIFY(await(restored.logout()));
        QVERIFY(!m_service->activeTokens().contains(second));
        QVERIFY(!h.store->value(QString::fromLatin1(kPendingRevocationKey)));
        QVERIFY(restored.state().isUnauthenticated());
    }

    void offlineSignOutReachesTheServiceAtNextStart() {
        AccessHarness h;
        AuthController::Options o;
        o.repository = api();
        o.store = h.store;
        o.deviceSource = h.deviceSource;
        o.timings = h.timings;
        // The options are copied here, not moved, because the second start below uses them again.
        h.controller = std::make_unique<AuthController>(o);
        await(AccessHarness::waitReady(h.controller->ready()));
        QVERIFY(await(h.controller->login(kEmail, kPassword)));
        const QString token = h.controller->session()->token;

        // An HTML page with status 503 is no answer of the account API. It has to count as the
        // service being unreachable, which keeps the token for a later attempt.
        m_service->scriptFault(dev::Endpoint::Logout,
                               dev::DevFault::answer(503, QByteArrayLiteral("<html>down</html>"),
                                                     QByteArrayLiteral("text/html")));
        QVERIFY(!await(h.controller->logout()));
        QCOMPARE(h.store->value(QString::fromLatin1(kPendingRevocationKey)), token);
        QVERIFY(m_service->activeTokens().contains(token));

        m_service->clearFaults();
        h.controller.reset();
        o.repository = api();
        h.controller = std::make_unique<AuthController>(o);
        await(AccessHarness::waitReady(h.controller->ready()));
        // Checked straight after ready, without further waiting: the start must have sent the
        // pending sign-out by then.
        QVERIFY(!m_service->activeTokens().contains(token));
        QVERIFY(!h.store->value(QString::fromLatin1(kPendingRevocationKey)));
    }

    // A local clock a day behind cannot stretch a subscription past its end on the service.
    void localClockBehindFollowsTheService() {
        m_service->setServiceTime(QDateTime::currentDateTimeUtc());
        m_service->setSubscriptionEnd(kEmail, m_service->serviceTime().addSecs(12 * 3600));
        AccessHarness h;
        // By this clock 36 hours would remain, which counts as 2 days. The 1 expected below shows
        // that the 12 hours of the service are used.
        h.clock.setNow(m_service->serviceTime().addDays(-1));
        AuthController::Options o;
        o.repository = api();
        o.store = h.store;
        o.clock = &h.clock;
        o.deviceSource = h.deviceSource;
        o.timings = h.timings;
        h.controller = std::make_unique<AuthController>(std::move(o));
        auto &c = *h.controller;
        await(AccessHarness::waitReady(c.ready()));
        QVERIFY(await(c.login(kEmail, kPassword)));
        QCOMPARE(c.getRemainingDays(), 1);
        // The local clock still sees 23 hours left at this point, while by service time the
        // subscription ended an hour ago.
        h.clock.advance(13h);
        QVERIFY(!c.hasActiveSubscription());
        QVERIFY(!await(c.ensureAccess(true)));
    }
};

QTEST_GUILESS_MAIN(AccountServiceTest)
#include "test_account_service.moc"
