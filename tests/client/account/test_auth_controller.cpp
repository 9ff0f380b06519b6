/*
 * Checks the account controller's state machine against a fake repository, an in-memory store and
 * a settable clock, all held by a harness. A test scripts the repository's answers, lets the
 * controller act, then compares its state, the requests sent, the states published and the entries
 * left in the store. Setting the repository's gate holds its answers back, which lets a test place
 * a second call in the middle of a first. The clock decides leases and subscriptions, while
 * retries and the lease check run on shortened real timers, so tests advance the one and pump the
 * event loop for the other.
 */
#include "account_test_support.h"

#include "client/account/auth_controller.h"

#include <QTest>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace orvel;
using namespace orvel::testing;

namespace {

const QString kSession = QString::fromLatin1(kAccessSessionKey);
const QString kPending = QString::fromLatin1(kPendingRevocationKey);

// Builds the smallest record a restore accepts, without the e-mail that the controller's own
// records carry. The token goes in unescaped, so it must not contain quotes or backslashes.
QString savedRecord(const QString &token) {
    return QStringLiteral("{\"remote\":true,\"token\":\"%1\"}").arg(token);
}

// A guard that records what it is told and can refuse reuse.
class RecordingGuard final : public AccessGuard {
public:
    // Holds the calls in the order they arrived, so a test can check which came last.
    QStringList events;
    bool reusable = true;
    QCoro::Task<bool> canReuseLease() override {
        events << QStringLiteral("canReuse");
        co_return reusable;
    }
    // Logs whole seconds, dropping the rest: 299999 ms is recorded as "remember 299".
    QCoro::Task<> rememberLease(std::chrono::milliseconds remaining) override {
        events << QStringLiteral("remember %1").arg(remaining.count() / 1000);
        co_return;
    }
    QCoro::Task<> forgetLease() override {
        events << QStringLiteral("forget");
        co_return;
    }
};

} // namespace

class AuthControllerTest : public QObject {
    Q_OBJECT
private slots:
    // With nothing saved, the start must stay silent: no request goes out, and the initial
    // signed-out state is not published as a change.
    void startWithoutSavedSession() {
        AccessHarness h;
        auto &c = h.start();
        QVERIFY(c.state().isUnauthenticated());
        QCOMPARE(c.device().id, kDeviceId);
        QCOMPARE(c.device().name, QStringLiteral("Linux (test-host)"));
        QCOMPARE(c.device().platform, QStringLiteral("linux"));
        QVERIFY(h.repository->calls.isEmpty());
        QVERIFY(h.published.isEmpty());
    }

    // Offline at start: the saved token is kept, one retry follows; if that one fails too,
    // nothing more happens on its own.
    void restoreOfflineThenRetry_data() {
        QTest::addColumn<QString>("firstKey");
        // Decides whether the second refresh is answered with a session or fails with the same key
        // as the first.
        QTest::addColumn<bool>("retrySucceeds");
        QTest::newRow("offline, then back") << QStringLiteral("accessUnavailable") << true;
        QTest::newRow("offline twice") << QStringLiteral("accessUnavailable") << false;
        QTest::newRow("rate limited, then back") << QStringLiteral("tooManyAttempts") << true;
    }
    void restoreOfflineThenRetry() {
        QFETCH(QString, firstKey);
        QFETCH(bool, retrySucceeds);
        AccessHarness h;
        h.store->setValue(kSession, savedRecord(QStringLiteral("tok-saved")));
        // The answer stays in place until it is replaced, so in the "offline twice" row the retry
        // meets the same failure.
        h.repository->refreshAnswer = FakeRepository::failing(firstKey);
        auto &c = h.start();
        QCOMPARE(c.state(), AuthState::error(firstKey));
        QCOMPARE(c.pendingToken(), QStringLiteral("tok-saved"));
        QVERIFY(!c.session());
        QCOMPARE(c.lastError(), firstKey);
        // Start waits for ready but not for the retry, so exactly one request has gone out at this
        // point.
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);

        // Captured by value below, because the answer is called later from the event loop, after
        // this block has been left.
        const QDateTime at = h.clock.nowUtc();
        if (retrySucceeds) {
            h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
                return makeSession(at, {.token = QStringLiteral("tok-new")});
            };
        }
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("refresh")) == 2; }));
        // The failed first attempt must neither use up nor change the saved token.
        QCOMPARE(h.repository->tokens(QStringLiteral("refresh")),
                 (QStringList{QStringLiteral("tok-saved"), QStringLiteral("tok-saved")}));
        if (retrySucceeds) {
            // The count rises when the request is made, but the session is accepted later, so the
            // state needs a wait of its own.
            QVERIFY(pumpUntil([&] { return c.state().isAuthenticated(); }));
            QCOMPARE(c.state(),
                     AuthState::authenticated(QStringLiteral("KEY-1"), at.addSecs(30 * 86400)));
            QVERIFY(!c.pendingToken());
            QVERIFY(!c.lastError());
            // The saved record is rewritten with the new token, and now carries the e-mail that
            // the record planted above lacked.
            QCOMPARE(h.store->value(kSession),
                     QStringLiteral("{\"remote\":true,\"token\":\"tok-new\","
                                    "\"email\":\"user@example.com\"}"));
        } else {
            // Longer than both shortened retry delays, 40 ms when offline and 120 ms when rate
            // limited, so a third automatic request would show up here.
            pump(300ms);
            QCOMPARE(h.repository->count(QStringLiteral("refresh")), 2);
            QCOMPARE(c.state(), AuthState::error(QStringLiteral("accessUnavailable")));
            QCOMPARE(c.pendingToken(), QStringLiteral("tok-saved"));
            // The retry screen's button and a resumed application still refresh.
            c.didChangeAppLifecycleState(AppLifecycleState::resumed);
            QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("refresh")) == 3; }));
        }
    }

    // Against a service that replaces the token on every refresh: a refresh asked for while the
    // restore's own is under way shares it, and a resume before the restore has finished is
    // ignored, so the start-up never sends the saved token twice.
    void restoreSharesItsRefresh() {
        AccessHarness h;
        h.store->setValue(kSession, savedRecord(QStringLiteral("tok-0")));
        // Both values are shared with the answer below: the one token the service accepts at the
        // moment, and how many it has issued.
        auto current = std::make_shared<QString>(QStringLiteral("tok-0"));
        auto issued = std::make_shared<int>(0);
        h.repository->refreshAnswer = [&h, current, issued](const FakeRepository::Call &call) {
            // A token that was already replaced counts as revoked. If the start-up sent tok-0
            // twice, the second request would end the session and fail the test.
            if (call.token != *current) {
                throw AccessFailure(QStringLiteral("sessionRevoked"));
            }
            *current = QStringLiteral("tok-%1").arg(++*issued);
            return makeSession(h.clock.nowUtc(), {.token = *current});
        };
        // Holds the restore's refresh open, so that the resume and the second refresh arrive while
        // it is under way.
        h.repository->gate = Completion<>();
        // Must not wait for ready: the restore cannot finish before the gate opens further down.
        auto &c = h.start(false);
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("refresh")) == 1; }));
        c.didChangeAppLifecycleState(AppLifecycleState::resumed);
        // Begins the call without waiting for its result, which can only come once the gate is
        // complete.
        const Completion<bool> shared = begin(c.refreshAccess());
        pump(20ms);
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
        // Completing the gate releases the held refresh. Dropping it afterwards leaves later
        // requests, such as the one after the second resume, without a hold.
        h.repository->gate->complete();
        h.repository->gate.reset();
        await(AccessHarness::waitReady(c.ready()));
        QVERIFY(pumpUntil([&] { return shared.isDone(); }));
        QVERIFY(shared.result());
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
        QVERIFY(c.state().isAuthenticated());
        QCOMPARE(c.session()->token, QStringLiteral("tok-1"));

        // Once ready, a resume refreshes with the token the last answer gave.
        c.didChangeAppLifecycleState(AppLifecycleState::resumed);
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("refresh")) == 2; }));
        // The count reaches 2 before the answer is processed, so the new token is waited for
        // separately.
        QVERIFY(pumpUntil([&] { return c.session()->token == QStringLiteral("tok-2"); }));
        QCOMPARE(h.repository->tokens(QStringLiteral("refresh")),
                 (QStringList{QStringLiteral("tok-0"), QStringLiteral("tok-1")}));
        QVERIFY(c.state().isAuthenticated());
    }

    void withoutApiClientEveryRequestIsUnavailable() {
        AccessHarness h;
        h.store->setValue(kSession, savedRecord(QStringLiteral("tok-saved")));
        AuthController::Options o;
        o.store = h.store;
        o.clock = &h.clock;
        o.deviceSource = h.deviceSource;
        o.timings = h.timings;
        // Built here because the repository is deliberately left unset. It is declared after the
        // harness and so destroyed before the clock it points to.
        AuthController c(std::move(o));
        await(AccessHarness::waitReady(c.ready()));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("accessUnavailable")));
        // Having no repository is treated like being offline: the saved token is kept, not dropped
        // as invalid.
        QCOMPARE(c.pendingToken(), QStringLiteral("tok-saved"));
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.lastError(), QStringLiteral("accessUnavailable"));
        // Disposed by hand, then the event loop runs on, so that work still queued would meet a
        // disposed controller rather than a destroyed one.
        c.dispose();
        pump(20ms);
    }

    void restoreOfBadOrRejectedRecords_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("answerKey");
        // Either the message of an error state or the variant name of another state. The test body
        // folds both into one text.
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("recordKept");
        QTest::addColumn<int>("requests");
        // An unreadable record cannot be told apart from a temporary problem, so it is reported as
        // unavailable, left in the store, and no request is made. The two rows after it expect the
        // same.
        QTest::newRow("not JSON") << QStringLiteral("{\"remote\":true,") << QString()
                                  << QStringLiteral("accessUnavailable") << true << 0;
        QTest::newRow("array") << QStringLiteral("[1]") << QString()
                               << QStringLiteral("accessUnavailable") << true << 0;
        QTest::newRow("token not text")
            << QStringLiteral("{\"remote\":true,\"token\":5}") << QString()
            << QStringLiteral("accessUnavailable") << true << 0;
        // Here "remote" is text instead of the boolean true, so the record does not count as a
        // saved session. The start ends signed out but leaves the record alone.
        QTest::newRow("not remote") << QStringLiteral("{\"remote\":\"yes\",\"token\":\"t\"}")
                                    << QString() << QStringLiteral("unauthenticated") << true << 0;
        // Revocation is final for the token, so this is the one row whose record is deleted.
        QTest::newRow("revoked") << savedRecord(QStringLiteral("tok-old"))
                                 << QStringLiteral("sessionRevoked")
                                 << QStringLiteral("sessionRevoked") << false << 1;
        // An ended subscription can be renewed, so the state says expired while the saved session
        // stays.
        QTest::newRow("expired") << savedRecord(QStringLiteral("tok-old"))
                                 << QStringLiteral("subscriptionExpired")
                                 << QStringLiteral("expired") << true << 1;
    }
    void restoreOfBadOrRejectedRecords() {
        QFETCH(QString, record);
        QFETCH(QString, answerKey);
        QFETCH(QString, state);
        QFETCH(bool, recordKept);
        QFETCH(int, requests);
        AccessHarness h;
        h.store->setValue(kSession, record);
        h.repository->refreshAnswer = FakeRepository::failing(answerKey);
        auto &c = h.start();
        // Gives a delete that is still under way time to land before the store is read.
        pump(20ms);
        const QString shown =
            c.state().asError() ? c.state().asError()->message : c.state().variantName();
        QCOMPARE(shown, state);
        QCOMPARE(h.store->value(kSession).has_value(), recordKept);
        QCOMPARE(static_cast<int>(h.repository->calls.size()), requests);
        // Well past the 40 ms offline retry: neither a bad record nor a denial may start a request
        // on its own.
        pump(100ms);
        QCOMPARE(static_cast<int>(h.repository->calls.size()), requests);
    }

    // The service clock: local time one day behind follows the service from the first
    // accepted session on; one day ahead is used as it is, so no lease fits into it.
    void localClockOneDayBehind() {
        AccessHarness h;
        const QDateTime service = h.clock.nowUtc();
        h.clock.setNow(service.addDays(-1));
        auto &c = h.start();
        h.repository->loginAnswer = [service](const FakeRepository::Call &) {
            // Ends 12 hours after service time, which the local clock sees as 36 hours away. The
            // single day expected below rules out that the local clock is used.
            return makeSession(service, {.subscription = 12h});
        };
        QVERIFY(await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.now(), service);
        QVERIFY(c.hasActiveSubscription());
        QCOMPARE(c.getRemainingDays(), 1);
        // The device's last-seen time was taken before any service time was known.
        QCOMPARE(h.repository->calls.last().device.lastSeenAt, service.addDays(-1));

        // The local clock now stands 11 hours before service time at sign-in, so it would still
        // allow 23 hours. The estimated service time has passed the end by one hour.
        h.clock.advance(13h);
        QCOMPARE(c.now(), service.addSecs(13 * 3600));
        QVERIFY(!c.hasActiveSubscription());
        QVERIFY(!c.accessValid());
        QCOMPARE(c.getRemainingDays(), 0);
    }

    void localClockOneDayAhead() {
        AccessHarness h;
        const QDateTime service = h.clock.nowUtc();
        h.clock.setNow(service.addDays(1));
        auto &c = h.start();
        h.repository->loginAnswer = [service](const FakeRepository::Call &) {
            // The subscription would still have a day left by the local clock. What fails is the
            // short lease, which by that clock ended long ago.
            return makeSession(service, {.subscription = 48h});
        };
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        // The later of local and service time counts, so a clock that runs ahead is not pulled
        // back.
        QCOMPARE(c.now(), service.addDays(1));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("accessUnavailable")));
        QVERIFY(!c.session());
        QVERIFY(!c.hasActiveSubscription());
        QCOMPARE(c.getRemainingDays(), 0);
        // A refused session must leave no trace, or the next start would try to restore it.
        QVERIFY(!h.store->value(kSession));
    }

    void earlierServiceTimeDoesNotMoveClockBack() {
        AccessHarness h;
        const QDateTime service = h.clock.nowUtc();
        auto &c = h.start();
        h.signIn();
        // Local time jumps back, so only the service clock estimate counts.
        h.clock.advance(60s);
        // Changes the wall time alone. The estimate goes on from the service time of the last
        // session plus the 60 s that have passed since.
        h.clock.setNow(service.addDays(-3));
        QCOMPARE(c.now(), service.addSecs(60));
        h.repository->refreshAnswer = [service](const FakeRepository::Call &) {
            // The answer claims 10 s after sign-in, although the controller already counts 60 s.
            // Its session is accepted, but its time is ignored, so a delayed answer cannot
            // lengthen a lease or subscription.
            return makeSession(service.addSecs(10), {.token = QStringLiteral("tok-2")});
        };
        QVERIFY(await(c.refreshAccess()));
        QCOMPARE(c.session()->token, QStringLiteral("tok-2"));
        QCOMPARE(c.now(), service.addSecs(60));
        // Shows that the estimate goes on running after the ignored answer: 60 s plus 5 s gives 65
        // s.
        h.clock.advance(5s);
        QCOMPARE(c.now(), service.addSecs(65));
    }

    void concurrentRefreshesShareOneRequest() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        const QDateTime at = h.clock.nowUtc();
        h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at.addSecs(1), {.token = QStringLiteral("tok-2")});
        };
        // Without the gate the first refresh could finish before the second is asked for, and
        // nothing would be shared.
        h.repository->gate = Completion<>();
        auto first = begin(c.refreshAccess());
        auto second = begin(c.refreshAccess());
        pump(10ms);
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
        h.repository->gate->complete();
        // Both callers get the result of the one request; the second is not turned away with
        // false.
        QVERIFY(finish(first));
        QVERIFY(finish(second));
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
        // Once it has ended, the next call makes a new request.
        h.repository->gate.reset();
        // The shared request must be forgotten once done, otherwise this call would return the old
        // result without asking the service.
        QVERIFY(await(c.refreshAccess()));
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 2);
    }

    // The refresh is answered after the sign-out has begun. Accepting that answer would sign the
    // user in again, so it is dropped and its caller gets false.
    void signOutDuringRefreshWins() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        const QDateTime at = h.clock.nowUtc();
        h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at.addSecs(1), {.token = QStringLiteral("tok-late")});
        };
        h.repository->gate = Completion<>();
        auto refresh = begin(c.refreshAccess());
        pump(5ms);
        auto signOut = begin(c.logout());
        pump(5ms);
        // The local sign-out takes effect at once, while both requests are still held by the gate.
        QVERIFY(c.state().isUnauthenticated());
        h.repository->gate->complete();
        QVERIFY(!finish(refresh));
        QVERIFY(finish(signOut));
        pump(20ms);
        QVERIFY(c.state().isUnauthenticated());
        QVERIFY(!c.session());
        // Also proves that the late session was not written to the store after the sign-out had
        // cleared it.
        QVERIFY(!h.store->value(kSession));
        QVERIFY(!h.store->value(kPending));
        // The token that was valid when the sign-out began is the one revoked. tok-late was never
        // accepted, so it is not sent.
        QCOMPARE(h.repository->tokens(QStringLiteral("logout")),
                 QStringList{QStringLiteral("tok-1")});
        QVERIFY(h.published.last().isUnauthenticated());
    }

    // After this answer sign-ins are refused locally for 60 s of the test clock, so repeated tries
    // do not put further load on a service that is already limiting them.
    void tooManyAttemptsBlocksLocalSignIn() {
        AccessHarness h;
        auto &c = h.start();
        h.repository->loginAnswer = FakeRepository::failing(QStringLiteral("tooManyAttempts"));
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("tooManyAttempts")));
        QCOMPARE(h.repository->count(QStringLiteral("login")), 1);

        // One second short of the limit: the same error appears, yet the login count stays at 1.
        h.clock.advance(59s);
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.lastError(), QStringLiteral("tooManyAttempts"));
        QCOMPARE(h.repository->count(QStringLiteral("login")), 1);

        // 59 s and 1 s make exactly 60 s, at which the block is over. The different error proves
        // that the second request really went out.
        h.clock.advance(1s);
        h.repository->loginAnswer = FakeRepository::failing(QStringLiteral("invalidCredentials"));
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(h.repository->count(QStringLiteral("login")), 2);
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("invalidCredentials")));
    }

    void signInInputChecks_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        // Blanks alone count as empty, so the address is trimmed before the check.
        QTest::newRow("empty e-mail")
            << QStringLiteral("   ") << QStringLiteral("pw") << QStringLiteral("emptyFields");
        QTest::newRow("empty password")
            << QStringLiteral("a@b.cd") << QString() << QStringLiteral("emptyFields");
        QTest::newRow("no domain dot")
            << QStringLiteral("a@bcd") << QStringLiteral("pw") << QStringLiteral("invalidEmail");
        QTest::newRow("blank inside")
            << QStringLiteral("a b@c.de") << QStringLiteral("pw") << QStringLiteral("invalidEmail");
        // 245 letters and the 10 characters of "@b.example" make 255, and that is refused as too
        // long.
        QTest::newRow("255 characters")
            << (QString(245, QLatin1Char('a')) + QStringLiteral("@b.example"))
            << QStringLiteral("pw") << QStringLiteral("invalidEmail");
        // Reported as wrong credentials, not as an input error of its own. The next test shows
        // that 128 characters still pass.
        QTest::newRow("129-character password")
            << QStringLiteral("a@b.cd") << QString(129, QLatin1Char('p'))
            << QStringLiteral("invalidCredentials");
    }
    void signInInputChecks() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, error);
        AccessHarness h;
        auto &c = h.start();
        QVERIFY(!await(c.login(email, password)));
        QCOMPARE(c.lastError(), error);
        // Input that fails a check never reaches the service. The error shows in lastError alone,
        // while the state stays signed out and nothing is published.
        QVERIFY(h.repository->calls.isEmpty());
        QVERIFY(c.state().isUnauthenticated());
        QVERIFY(h.published.isEmpty());
    }

    void signInSendsNormalisedEmail() {
        AccessHarness h;
        auto &c = h.start();
        const QDateTime at = h.clock.nowUtc();
        h.repository->loginAnswer = [at](const FakeRepository::Call &) { return makeSession(at); };
        // The longest password accepted. It has to arrive unchanged, unlike the e-mail, because
        // case and blanks matter in a password.
        const QString password = QString(128, QLatin1Char('P'));
        QVERIFY(await(c.login(QStringLiteral("  User.Name@Example.COM \t"), password)));
        const auto &call = h.repository->calls.last();
        QCOMPARE(call.email, QStringLiteral("user.name@example.com"));
        QCOMPARE(call.password, password);
        QCOMPARE(call.device.id, kDeviceId);
        QCOMPARE(c.state(), AuthState::authenticated(QStringLiteral("KEY-1"), at.addDays(30)));
        // The saved e-mail is the one in the service's answer, not the user.name address typed
        // above.
        QCOMPARE(
            h.store->value(kSession),
            QStringLiteral("{\"remote\":true,\"token\":\"tok-1\",\"email\":\"user@example.com\"}"));
    }

    void leaseEndingWhileIdleNotifiesWithinOneTick() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        const auto before = h.published.size();
        // One second before the 300 s lease ends. The pump that follows covers two ticks of the
        // lease check, and neither may publish.
        h.clock.advance(299s);
        pump(50ms);
        QCOMPARE(h.published.size(), before);
        QVERIFY(c.accessValid());

        h.clock.advance(1s);
        // One tick of the lease check is 20 ms here.
        QVERIFY(pumpUntil([&] { return h.published.size() > before; }, 100ms));
        // The state itself does not change: the user stays signed in with a running subscription.
        // The repeated publication is what tells listeners to ask accessValid again.
        QVERIFY(h.published.last().isAuthenticated());
        QVERIFY(!c.accessValid());
        QVERIFY(c.hasActiveSubscription());
        QCOMPARE(c.lastError(), QStringLiteral("accessUnavailable"));
        // While the lease stays over, every tick publishes again.
        const auto afterFirst = h.published.size();
        // Two more publications need about 40 ms, so 200 ms leaves room for a slow machine.
        QVERIFY(pumpUntil([&] { return h.published.size() >= afterFirst + 2; }, 200ms));

        // The next successful refresh restores access.
        const QDateTime at = h.clock.nowUtc();
        h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at, {.token = QStringLiteral("tok-2")});
        };
        // The new lease counts from the current test time, which makes access valid again and
        // clears the error.
        QVERIFY(await(c.refreshAccess()));
        QVERIFY(c.accessValid());
        QVERIFY(!c.lastError());
    }

    // A temporary failure while signed in changes no state and retries on its own: after
    // 40 ms when offline, after 120 ms when rate limited (the shortened delays here).
    void temporaryRefreshFailureRetriesAndKeepsLease_data() {
        QTest::addColumn<QString>("key");
        // How long no retry may happen. 80 ms lies between the two delays, so a rate-limited
        // failure that wrongly used the 40 ms delay would be caught.
        QTest::addColumn<int>("quietMs");
        QTest::newRow("offline") << QStringLiteral("accessUnavailable") << 0;
        QTest::newRow("rate limited") << QStringLiteral("tooManyAttempts") << 80;
    }
    void temporaryRefreshFailureRetriesAndKeepsLease() {
        QFETCH(QString, key);
        QFETCH(int, quietMs);
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        h.repository->refreshAnswer = FakeRepository::failing(key);
        const auto before = h.published.size();
        QVERIFY(!await(c.refreshAccess()));
        // The lease from the sign-in is still running, so one failed refresh takes no access away.
        QVERIFY(c.accessValid());
        QCOMPARE(c.lastError(), key);
        QCOMPARE(h.published.size(), before);
        if (quietMs > 0) {
            pump(std::chrono::milliseconds(quietMs));
            QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
        }
        // At least 2, not exactly 2, because the answer keeps failing and a further retry may slip
        // in while the loop is pumped.
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("refresh")) >= 2; }));
        QVERIFY(c.state().isAuthenticated());
        QVERIFY(c.session());
        QCOMPARE(h.published.size(), before);
    }

    void ensureAccessReusesOnlyALongEnoughLease_data() {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("reuse");
        QTest::addColumn<bool>("guardAllows");
        QTest::addColumn<int>("requests");
        // Together with the next row this fixes the limit: a lease is reused with more than 30 s
        // left, and exactly 30 s already asks the service.
        QTest::newRow("31 s left") << 31 << true << true << 0;
        QTest::newRow("30 s left") << 30 << true << true << 1;
        QTest::newRow("reuse not allowed") << 200 << false << true << 1;
        // The lease is long enough and reuse is asked for, but the guard can veto it, which forces
        // a request.
        QTest::newRow("guard refuses") << 200 << true << false << 1;
    }
    void ensureAccessReusesOnlyALongEnoughLease() {
        QFETCH(int, secondsLeft);
        QFETCH(bool, reuse);
        QFETCH(bool, guardAllows);
        QFETCH(int, requests);
        AccessHarness h;
        auto guard = std::make_shared<RecordingGuard>();
        guard->reusable = guardAllows;
        h.guard = guard;
        auto &c = h.start();
        h.signIn();
        // Leaves the wanted rest of the 300 s lease: for 31 s the clock moves on by 269 s.
        h.clock.advance(std::chrono::seconds(300 - secondsLeft));
        const QDateTime at = h.clock.nowUtc();
        h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at, {.token = QStringLiteral("tok-2")});
        };
        // Access is granted in each row. The rows differ only in whether the old lease served or a
        // refresh had to bring a new one.
        QVERIFY(await(c.ensureAccess(reuse)));
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), requests);
    }

    void ensureAccessRefusals() {
        AccessHarness h;
        auto &c = h.start();
        // Without a session there is nothing to refresh, so permission is refused.
        QVERIFY(!await(c.ensureAccess(true)));
        h.signIn();
        // Lease over and the service unreachable: no permission.
        h.clock.advance(301s);
        h.repository->refreshAnswer = FakeRepository::failing(QStringLiteral("accessUnavailable"));
        QVERIFY(!await(c.ensureAccess(true)));
        QCOMPARE(c.lastError(), QStringLiteral("accessUnavailable"));
        // Subscription over by the service clock.
        h.clock.advance(31 * 24h);
        QVERIFY(!await(c.ensureAccess(false)));
        // The one request belongs to the unreachable case above. Once the 30-day subscription is
        // over by the clock, the refusal comes without asking the service.
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), 1);
    }

    void offlineSignOutIsSentAtNextStart_data() {
        QTest::addColumn<QString>("nextAnswer");
        // Tells whether the token stays stored for another attempt after the next start has tried
        // to send it.
        QTest::addColumn<bool>("pendingKept");
        QTest::newRow("service confirms") << QString() << false;
        // Here and in the next row the service refuses, but the token is of no use any more, so
        // the sign-out counts as done. Only an unreachable service is worth another try.
        QTest::newRow("already revoked") << QStringLiteral("sessionRevoked") << false;
        QTest::newRow("subscription over") << QStringLiteral("subscriptionExpired") << false;
        QTest::newRow("still offline") << QStringLiteral("accessUnavailable") << true;
    }
    void offlineSignOutIsSentAtNextStart() {
        QFETCH(QString, nextAnswer);
        QFETCH(bool, pendingKept);
        AccessHarness h;
        // Plants the entries of the old key names, to show that a sign-out removes them too, even
        // when the service cannot be reached.
        for (const QString &key : legacyAccessKeys()) {
            h.store->setValue(key, QStringLiteral("old"));
        }
        auto &c = h.start();
        h.signIn();
        h.repository->logoutAnswer =
            FakeRepository::failingVoid(QStringLiteral("accessUnavailable"));
        // False means only that the service has not confirmed. The checks below show the local
        // part complete.
        QVERIFY(!await(c.logout()));
        QVERIFY(c.state().isUnauthenticated());
        QVERIFY(!c.session());
        QVERIFY(!h.store->value(kSession));
        // The token moves from the session record to its own entry, so the next start sends a
        // sign-out with it and does not restore the session.
        QCOMPARE(h.store->value(kPending), QStringLiteral("tok-1"));
        for (const QString &key : legacyAccessKeys()) {
            QVERIFY(!h.store->value(key));
        }

        // The next start.
        h.stop();
        // The counts below are meant for the second start alone, so the earlier sign-in and the
        // failed sign-out are dropped.
        h.repository->calls.clear();
        h.repository->logoutAnswer = nextAnswer.isEmpty()
                                         ? FakeRepository::VoidAnswer([](const auto &) {})
                                         : FakeRepository::failingVoid(nextAnswer);
        auto &next = h.start();
        QCOMPARE(h.repository->tokens(QStringLiteral("logout")),
                 QStringList{QStringLiteral("tok-1")});
        QCOMPARE(h.store->value(kPending).has_value(), pendingKept);
        QVERIFY(next.state().isUnauthenticated());

        // A sign-in sends a still pending one first.
        h.repository->logoutAnswer = [](const auto &) {};
        h.signIn();
        // One attempt was made by the start. A second happens only if that one failed, since the
        // sign-in then sends it again.
        QCOMPARE(h.repository->count(QStringLiteral("logout")), pendingKept ? 2 : 1);
        QVERIFY(!h.store->value(kPending));
    }

    void concurrentSignOutsShareOneRequest() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        // Keeps the first sign-out open, so the second one and the sign-in arrive while it runs.
        h.repository->gate = Completion<>();
        auto first = begin(c.logout());
        auto second = begin(c.logout());
        QVERIFY(c.isLoggingOut());
        // A sign-in waits for the running sign-out.
        auto signIn = begin(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw")));
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("logout")) == 1; }));
        pump(10ms);
        // This one is the sign-in made by the harness. The new one must not overtake the sign-out,
        // or the sign-out's clean-up could hit the new session.
        QCOMPARE(h.repository->count(QStringLiteral("login")), 1);
        h.repository->gate->complete();
        QVERIFY(finish(first));
        QVERIFY(finish(second));
        h.repository->gate.reset();
        // Its result is left unchecked; the login count below shows that the request went out once
        // the sign-out had ended.
        finish(signIn);
        QCOMPARE(h.repository->count(QStringLiteral("logout")), 1);
        QCOMPARE(h.repository->count(QStringLiteral("login")), 2);
        QVERIFY(!c.isLoggingOut());
    }

    void sessionThatDropsThisDeviceIsRevoked_data() {
        QTest::addColumn<int>("variant");
        // The session made by the harness lists two devices with this one first, so removing the
        // first leaves a list without it.
        QTest::newRow("device not listed") << 0;
        QTest::newRow("other device id") << 1;
        // Nine extra devices on top of the two in the default session make eleven, which is more
        // than a session may list.
        QTest::newRow("eleven devices") << 2;
    }
    void sessionThatDropsThisDeviceIsRevoked() {
        QFETCH(int, variant);
        AccessHarness h;
        auto guard = std::make_shared<RecordingGuard>();
        h.guard = guard;
        auto &c = h.start();
        h.signIn();
        const QDateTime at = h.clock.nowUtc();
        h.repository->refreshAnswer = [at, variant](const FakeRepository::Call &) {
            AccessSession s = makeSession(at);
            if (variant == 0) {
                s.devices.removeFirst();
            } else if (variant == 1) {
                s.deviceId = QStringLiteral("other-device-000001");
            } else {
                for (int i = 0; i < 9; ++i) {
                    s.devices << AccessDevice{QStringLiteral("extra-%1").arg(i),
                                              QStringLiteral("x"), QStringLiteral("linux"), at};
                }
            }
            return s;
        };
        // The service did answer with a session, but one that does not fit this device is handled
        // like a revocation, not like a temporary failure that keeps the lease.
        QVERIFY(!await(c.refreshAccess()));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("sessionRevoked")));
        QVERIFY(!c.session());
        QVERIFY(!c.pendingToken());
        // The state changes first and the delete follows, so the store is polled.
        QVERIFY(pumpUntil([&] { return !h.store->value(kSession); }));
        // The guard must forget the lease as well, or it could later allow reuse for a session
        // that has ended.
        QCOMPARE(guard->events.last(), QStringLiteral("forget"));
        // Timers are stopped: nothing refreshes or republishes any more.
        const auto count = h.published.size();
        // Moves far past the lease end. A lease check still running would publish at its next 20
        // ms tick, so 100 ms without one shows that it has stopped.
        h.clock.advance(600s);
        pump(100ms);
        QCOMPARE(h.published.size(), count);
    }

    // A write of the saved session requested before a sign-out cannot land after the
    // sign-out's delete.
    void protectedStoreStepsKeepTheirOrder() {
        AccessHarness h;
        auto &c = h.start();
        const QDateTime at = h.clock.nowUtc();
        h.repository->loginAnswer = [at](const FakeRepository::Call &) { return makeSession(at); };
        // Drops what the start logged, so that the comparison at the end covers the sign-in and
        // the sign-out only.
        h.store->clearLog();
        h.repository->gate = Completion<>();
        auto signIn = begin(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw")));
        QVERIFY(pumpUntil([&] { return h.repository->count(QStringLiteral("login")) == 1; }));
        // Hold the store, then let the service answer: the session write waits at the store.
        Completion<> gate;
        h.store->setGate(gate);
        h.repository->gate->complete();
        h.repository->gate.reset();
        QVERIFY(pumpUntil([&] { return h.store->waiting() == 1; }));
        auto signOut = begin(c.logout());
        pump(10ms);
        // The sign-out's step waits for the write ahead of it.
        QCOMPARE(h.store->waiting(), 1);
        gate.complete();
        h.store->setGate(std::nullopt);
        // The sign-out began before the sign-in had finished, so the sign-in has lost even though
        // its write went through.
        QVERIFY(!finish(signIn));
        QVERIFY(finish(signOut));
        QVERIFY(!h.store->value(kSession));
        QVERIFY(!h.store->value(kPending));
        QVERIFY(c.state().isUnauthenticated());
        // The session was not accepted yet when the sign-out began: no token to revoke.
        QCOMPARE(h.repository->count(QStringLiteral("logout")), 0);
        // The sign-in first reads whether an earlier sign-out is still unsent, then writes its
        // session. The deletes that follow belong to the sign-out, with the session's own at the
        // end.
        QStringList expected{QStringLiteral("read orvel_pending_revocation"),
                             QStringLiteral("write orvel_access_session")};
        for (const QString &key : legacyAccessKeys()) {
            expected << QStringLiteral("delete ") + key;
        }
        expected << QStringLiteral("delete orvel_access_session");
        QStringList log = h.store->log();
        // Compared before sorting, because a failed check leaves the test here, and a shorter log
        // would be sorted past its end.
        QCOMPARE(log.size(), expected.size());
        // The legacy deletes run at once and may finish in any order.
        std::sort(log.begin() + 2, log.begin() + 7);
        // Entries 2 to 6 are the five legacy deletes. The bounds have to follow if the number of
        // legacy keys changes, while the entries around them keep their strict order.
        std::sort(expected.begin() + 2, expected.begin() + 7);
        QCOMPARE(log, expected);
    }

    // The service accepts the sign-in, but a session that cannot be saved would be lost at the
    // next start. It is therefore not taken over, and the sign-in fails as a whole.
    void failedSessionWriteAtSignInIsStorageError() {
        AccessHarness h;
        auto &c = h.start();
        h.store->setFailing(MemoryProtectedStore::Operation::Write, kSession);
        const QDateTime at = h.clock.nowUtc();
        h.repository->loginAnswer = [at](const FakeRepository::Call &) { return makeSession(at); };
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("storageError")));
        QVERIFY(!c.session());
    }

    void unresolvedDeviceFailsSignInWithStorageError() {
        AccessHarness h;
        // With no saved device id and no way to write a new one, the controller cannot settle
        // which device it runs on.
        h.store->clearValue(QString::fromLatin1(kDeviceIdKey));
        h.store->setFailing(MemoryProtectedStore::Operation::Write,
                            QString::fromLatin1(kDeviceIdKey));
        auto &c = h.start();
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("accessUnavailable")));
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QCOMPARE(c.state(), AuthState::error(QStringLiteral("storageError")));
        // A sign-in names the device to the service, so without one no request may be sent at all.
        QCOMPARE(h.repository->count(QStringLiteral("login")), 0);
    }

    // A denial that keeps the session stands even when the lease is over.
    void denialIsNotUndoneByTheLeaseCheck() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        // Past the 300 s lease, so the lease check would report accessUnavailable if the denial
        // did not take precedence.
        h.clock.advance(301s);
        h.repository->refreshAnswer =
            FakeRepository::failing(QStringLiteral("subscriptionExpired"));
        QVERIFY(!await(c.refreshAccess()));
        QVERIFY(c.state().isExpired());
        QCOMPARE(c.lastError(), QStringLiteral("subscriptionExpired"));
        // Unlike a revocation, an ended subscription keeps the session and its saved record.
        QVERIFY(c.session());
        QVERIFY(h.store->value(kSession));
        QVERIFY(!await(c.ensureAccess(true)));
        // Three ticks of the lease check pass, and none may replace the expired state.
        pump(60ms);
        QVERIFY(c.state().isExpired());
    }

    void remainingDays_data() {
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<int>("days");
        QTest::newRow("1 s") << qint64(1) << 1;
        QTest::newRow("one day") << qint64(86400) << 1;
        // A started day counts as a whole one: 86401 s is one second over a day and gives 2, while
        // exactly 86400 s gives 1.
        QTest::newRow("one day and 1 s") << qint64(86401) << 2;
        QTest::newRow("after expiry") << qint64(-5) << 0;
        // The cast keeps the product in 64 bits, as 400000 days in seconds do not fit in 32. The
        // result is cut to 365000 days.
        QTest::newRow("capped") << qint64(400000) * 86400 << 365000;
    }
    void remainingDays() {
        QFETCH(qint64, secondsLeft);
        QFETCH(int, days);
        AccessHarness h;
        auto &c = h.start();
        QCOMPARE(c.getRemainingDays(), 0);
        // Subscription of 60 s more than asked, then 60 s pass.
        h.signIn({.subscription = std::chrono::seconds(secondsLeft + 60)});
        // The extra 60 s let even the "after expiry" row sign in with a running subscription: -5
        // becomes 55 s, which ended 5 s ago once the minute has passed.
        h.clock.advance(60s);
        QCOMPARE(c.getRemainingDays(), days);
    }

    void devicesAndRemoval() {
        AccessHarness h;
        auto &c = h.start();
        // Without a session.
        QVERIFY_THROWS_EXCEPTION(AccessFailure, await(c.revokeDevice(QStringLiteral("x"))));
        h.signIn();
        const QDateTime at = h.clock.nowUtc();
        // This answer also serves the device list, which comes from a refresh and not from memory.
        // That is why tok-2 is the current token from here on.
        h.repository->refreshAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at, {.token = QStringLiteral("tok-2")});
        };
        const auto list = await(c.devices());
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.first().id, kDeviceId);

        // Another device, offline: fails and nothing changes.
        h.repository->revokeAnswer =
            FakeRepository::failingVoid(QStringLiteral("accessUnavailable"));
        try {
            await(c.revokeDevice(QStringLiteral("other-device-000001")));
            QFAIL("removal succeeded");
        } catch (const AccessFailure &f) {
            QCOMPARE(f.messageKey(), QStringLiteral("accessUnavailable"));
        }
        QVERIFY(c.state().isAuthenticated());

        // Another device: removed, then a refresh.
        h.repository->revokeAnswer = [](const auto &) {};
        // Read now and compared as a difference, because listing the devices has already caused
        // refreshes.
        const int refreshes = h.repository->count(QStringLiteral("refresh"));
        await(c.revokeDevice(QStringLiteral("other-device-000001")));
        // The last call is the refresh that follows, so the removal is the one before it.
        QCOMPARE(h.repository->calls.at(h.repository->calls.size() - 2).deviceId,
                 QStringLiteral("other-device-000001"));
        QCOMPARE(h.repository->count(QStringLiteral("refresh")), refreshes + 1);

        // The refresh after a removal fails: its key.
        h.repository->refreshAnswer = FakeRepository::failing(QStringLiteral("accessUnavailable"));
        // The removal itself succeeds here. The caller still gets an exception, since the device
        // list could not be brought up to date.
        try {
            await(c.revokeDevice(QStringLiteral("other-device-000001")));
            QFAIL("removal succeeded");
        } catch (const AccessFailure &f) {
            QCOMPARE(f.messageKey(), QStringLiteral("accessUnavailable"));
        }
        try {
            await(c.devices());
            QFAIL("devices listed");
        } catch (const AccessFailure &f) {
            QCOMPARE(f.messageKey(), QStringLiteral("accessUnavailable"));
        }

        // This device: a sign-out.
        await(c.revokeDevice(kDeviceId));
        QVERIFY(c.state().isUnauthenticated());
        // Removing the own device takes the sign-out path, with the token of the last successful
        // refresh.
        QCOMPARE(h.repository->tokens(QStringLiteral("logout")),
                 QStringList{QStringLiteral("tok-2")});
        // Three removals of the other device: one offline, one complete, one with a failed
        // refresh. Neither the call without a session nor the removal of this device sent such a
        // request.
        QCOMPARE(h.repository->count(QStringLiteral("revokeDevice")), 3);
    }

    void failedLocalSignOutFails() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        h.store->setFailing(MemoryProtectedStore::Operation::Write, kPending);
        // An exception, not false: the token could not be noted for later, which is worse than a
        // service that has not confirmed yet.
        QVERIFY_THROWS_EXCEPTION(ProtectedStoreError, await(c.logout()));
        QVERIFY(c.state().isUnauthenticated());
        // The flag must be cleared on the failing path too, or sign-ins would go on waiting for a
        // sign-out that has ended.
        QVERIFY(!c.isLoggingOut());
        // The pending entry is written before the request, so when that write fails nothing is
        // sent.
        QCOMPARE(h.repository->count(QStringLiteral("logout")), 0);
    }

    void disposeDropsResultsInFlight() {
        AccessHarness h;
        auto &c = h.start();
        h.signIn();
        const auto count = h.published.size();
        h.repository->gate = Completion<>();
        auto refresh = begin(c.refreshAccess());
        pump(5ms);
        // The refresh is still held by the gate, so its answer arrives at a controller that is
        // already disposed.
        c.dispose();
        h.repository->gate->complete();
        // The caller still gets an end to its wait, with false, though the service answered.
        QVERIFY(!finish(refresh));
        QCOMPARE(h.published.size(), count);
        QVERIFY(!await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        // Ends the lease. Three ticks of a lease check still running would then publish, and the
        // count shows that none did.
        h.clock.advance(400s);
        pump(60ms);
        QCOMPARE(h.published.size(), count);
    }
};

// No GUI is needed, only an event loop for the timers and coroutines. The moc file is included
// below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(AuthControllerTest)
#include "test_auth_controller.moc"
