/*
 * Drives a VLESS tunnel controller through connecting, failing, recovering, suspending and
 * disconnecting, and checks the phases, error keys, fetches and engine starts that result.
 * Harnesses supply scripted outcomes: a test fills the engine or fetch outcomes before connecting,
 * and successive attempts use them in order. A profile fetch comes before an engine start, so the
 * two counters show how far an attempt got. Work that the controller starts by itself is awaited
 * by polling, while a reaction that must not happen is checked after pumping events for a short
 * time. The last part wires the controller to settings and access controllers.
 */
#include "client/tunnel/controller_harness.h"

#include "client/account/auth_controller.h"
#include "client/core/prefs.h"
#include "client/settings/settings_controller.h"
#include "client/tunnel/vless_controller_wiring.h"

#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::Harness;
using orvel::testing::kLink;
using P = VlessPhase;

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot it is named after. Every test builds its own harnesses, so no tunnel state passes from one
// test to the next.
class VlessControllerTest : public QObject {
    Q_OBJECT
private slots:
    void connectsAndIgnoresConnectWhileActive() {
        Harness h;
        h.connect();
        QCOMPARE(h.state().phase, P::connected);
        QCOMPARE(h.state().profileId, VlessProfile::parse(kLink).id());
        QCOMPARE(h.state().connectedAt, h.clock.nowUtc().toLocalTime());
        QCOMPARE(h.phases, (QList<P>{P::preparing, P::connecting, P::connected}));
        // A second connect on a live tunnel must change nothing: one fetch and one engine remain.
        h.connect();
        QCOMPARE(h.fetches, 1);
        QCOMPARE(h.engines.size(), size_t(1));
        await(h.controller->disconnect());
        // Comparing with a default connection also proves that the profile id, connection time and
        // error are cleared, not just the phase.
        QCOMPARE(h.state(), VlessConnection{});
        QCOMPARE(h.log.last(), QStringLiteral("stop"));
    }

    void retriesEachRemedyOnce() {
        Harness h;
        // Each failure changes the next start and keeps the earlier change. After coreAdapterBusy
        // the start gains an adapter name, after coreTunnelDns it also gains "mixed", and the
        // third failure brings no fourth start, so its key becomes the final error.
        h.engineOutcomes = {"coreAdapterBusy", "coreTunnelDns", "vpnNetworkUnavailable"};
        h.connect();
        QCOMPARE(h.state().phase, P::idle);
        QCOMPARE(h.state().error, QStringLiteral("vpnNetworkUnavailable"));
        const QStringList starts = h.log.filter("start");
        QCOMPARE(starts, (QStringList{"start - - 1.1.1.1", "start OrvelVPN-Tunnel - 1.1.1.1",
                                      "start OrvelVPN-Tunnel mixed 1.1.1.1"}));
        // A retry goes from connecting straight back to preparing. Disconnecting and idle appear
        // only once, after the last failure, so observers don't see a tunnel that seems finished
        // between attempts.
        QCOMPARE(h.phases, (QList<P>{P::preparing, P::connecting, P::preparing, P::connecting,
                                     P::preparing, P::connecting, P::disconnecting, P::idle}));
    }

    void noRetryForTheSameRemedyOrAConfigError_data() {
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("attempts");
        QTest::newRow("config") << QStringList{"coreConfig"} << "coreConfig" << 1;
        // Two different keys can call for the same remedy. The second failure here finds it
        // already used, so the connect ends after two starts with the later key.
        QTest::newRow("adapter twice")
            << QStringList{"coreAdapter", "coreAdapterNotReady"} << "coreAdapterNotReady" << 2;
        QTest::newRow("port then network")
            << QStringList{"corePortBusy", "coreStartFailed"} << "coreStartFailed" << 2;
        // An empty outcome is a successful start, and an empty expected error makes the test check
        // for a connected phase instead of a failure.
        QTest::newRow("dns then fine") << QStringList{"coreTunnelTraffic", ""} << "" << 2;
    }
    void noRetryForTheSameRemedyOrAConfigError() {
        QFETCH(QStringList, outcomes);
        QFETCH(QString, error);
        QFETCH(int, attempts);
        Harness h;
        h.engineOutcomes.assign(outcomes.begin(), outcomes.end());
        h.connect();
        QCOMPARE(int(h.engines.size()), attempts);
        if (error.isEmpty()) {
            QCOMPARE(h.state().phase, P::connected);
        } else {
            QCOMPARE(h.state().phase, P::idle);
            QCOMPARE(h.state().error, error);
        }
    }

    void serviceUnavailableIsRetriedOnce() {
        Harness h;
        h.fetchOutcomes = {"accessUnavailable", "accessUnavailable"};
        QElapsedTimer t;
        t.start();
        h.connect();
        // The lower bound on elapsed time shows that the second fetch follows a pause rather than
        // coming at once.
        QVERIFY(t.elapsed() >= 18);
        QCOMPARE(h.fetches, 2);
        QCOMPARE(h.state().error, QStringLiteral("accessUnavailable"));
        // No engine is created until a fetch has succeeded.
        QVERIFY(h.engines.empty());

        Harness other;
        other.fetchOutcomes = {"accessUnavailable", ""};
        other.connect();
        QCOMPARE(other.state().phase, P::connected);

        Harness revoked;
        // Unlike accessUnavailable, this key ends the connect after a single fetch.
        revoked.fetchOutcomes = {"sessionRevoked"};
        revoked.connect();
        QCOMPARE(revoked.fetches, 1);
        QCOMPARE(revoked.state().error, QStringLiteral("sessionRevoked"));
    }

    void deniedAccessEndsWithItsKey() {
        Harness h;
        h.access = false;
        h.connect();
        QCOMPARE(h.state().error, QStringLiteral("subscriptionExpired"));
        // Access is checked before the profile is requested, so a refusal costs no fetch.
        QCOMPARE(h.fetches, 0);
    }

    void coreDeathReconnectsOnceWithAFreshLink() {
        Harness h;
        h.connect();
        h.engines.back()->onUnexpectedExit();
        // The phase has to leave connected within the exit callback. Otherwise this wait would
        // pass at once on the old connection, and the counts below would still be 1.
        QTRY_COMPARE(h.state().phase, P::connected);
        QCOMPARE(h.fetches, 2);
        QCOMPARE(h.engines.size(), size_t(2));
        // The reconnected tunnel dies too: no second recovery.
        h.engines.back()->onUnexpectedExit();
        QTRY_COMPARE(h.state().phase, P::idle);
        QCOMPARE(h.state().error, QStringLiteral("coreFailed"));
        QCOMPARE(h.fetches, 2);
    }

    void networkChangeRechecksAndReconnectsOnce_data() {
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<bool>("afterRecovery");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("tunnel works") << QString() << false << false;
        QTest::newRow("no traffic") << QStringLiteral("coreTunnelTraffic") << false << true;
        QTest::newRow("no DNS") << QStringLiteral("coreTunnelDns") << false << true;
        // A network change is a cause of its own: a tunnel that was itself reconnected after
        // its core died still gets this reconnect.
        QTest::newRow("after a recovery") << QStringLiteral("coreTunnelTraffic") << true << true;
    }

    void networkChangeRechecksAndReconnectsOnce() {
        QFETCH(QString, verdict);
        QFETCH(bool, afterRecovery);
        QFETCH(bool, reconnects);
        Harness h;
        h.connect();
        if (afterRecovery) {
            h.engines.back()->onUnexpectedExit();
            // Waiting for the second engine first keeps the phase check from passing on the
            // connection that just died.
            QTRY_COMPARE(h.engines.size(), size_t(2));
            QTRY_COMPARE(h.state().phase, P::connected);
        }
        // The counts are taken after the optional recovery, so the same checks fit every row. In
        // the "after a recovery" row both are 2 here and must reach 3.
        const size_t engines = h.engines.size();
        const int fetches = h.fetches;
        if (!verdict.isEmpty()) {
            h.engines.back()->recheckVerdict = verdict;
        }
        // Clearing the history makes the first recorded phase belong to the network change, which
        // must begin by taking the old tunnel down.
        h.phases.clear();
        await(h.controller->recheckAfterNetworkChange());
        QVERIFY(h.log.contains(QStringLiteral("recheck")));
        if (reconnects) {
            QTRY_COMPARE(h.engines.size(), engines + 1);
            QTRY_COMPARE(h.state().phase, P::connected);
            QCOMPARE(h.fetches, fetches + 1);
            QCOMPARE(h.state().error, std::nullopt);
            QCOMPARE(h.phases.first(), P::disconnecting);
        } else {
            // Nothing can be polled for when no reaction is expected, so events run for a while to
            // let an unwanted reconnect show itself.
            orvel::testing::pump(30ms);
            QCOMPARE(h.engines.size(), engines);
            QCOMPARE(h.phases, QList<P>());
        }
    }

    void recheckOnlyForAConnectionThatIsStillUp() {
        // Not connected: nothing is checked.
        Harness idle;
        await(idle.controller->recheckAfterNetworkChange());
        QVERIFY(!idle.log.contains(QStringLiteral("recheck")));

        // The user disconnects while the check runs: its failure changes nothing.
        Harness h;
        h.connect();
        h.engines.back()->recheckVerdict = QStringLiteral("coreTunnelTraffic");
        // The delay keeps the check pending, so the disconnect below overtakes it and the bad
        // verdict arrives for a connection that has ended.
        h.engines.back()->recheckWait = 30ms;
        auto recheck = h.controller->recheckAfterNetworkChange();
        await(h.controller->disconnect());
        await(std::move(recheck));
        orvel::testing::pump(30ms);
        QCOMPARE(h.state().phase, P::idle);
        QCOMPARE(h.engines.size(), size_t(1));

        // The lease lapsed meanwhile: the lease's own way takes the tunnel down, not this one.
        Harness lapsed;
        lapsed.connect();
        lapsed.engines.back()->recheckVerdict = QStringLiteral("coreTunnelTraffic");
        // Access is withdrawn only after connecting, so the failed verdict meets a lapsed lease on
        // a tunnel that is still up.
        lapsed.access = false;
        await(lapsed.controller->recheckAfterNetworkChange());
        orvel::testing::pump(30ms);
        QCOMPARE(lapsed.state().phase, P::connected);
        QCOMPARE(lapsed.engines.size(), size_t(1));
    }

    // The location and exit address are those of the tunnel that is up, and only while it is.
    void detailsFollowTheConnectionThatIsUp() {
        Harness h;
        h.engineOutcomes = {"coreAdapterBusy"};
        h.connect();
        // The first attempt failed: its engine's address is not the connection's.
        QCOMPARE(h.engines.size(), size_t(2));
        QCOMPARE(h.controller->details(),
                 std::optional<VlessConnectionDetails>(
                     {.serverId = "de-1", .exitAddress = QStringLiteral("203.0.113.2")}));
        h.engines.back()->onUnexpectedExit();
        QTRY_VERIFY(h.state().phase != P::connected);
        // Details must vanish as soon as the phase leaves connected, even though a recovery is
        // under way. The recovered tunnel then reports the third engine's address, not the
        // second's.
        QCOMPARE(h.controller->details(), std::nullopt);
        QTRY_COMPARE(h.state().phase, P::connected);
        QCOMPARE(h.controller->details()->exitAddress, QStringLiteral("203.0.113.3"));
        await(h.controller->disconnect());
        QCOMPARE(h.controller->details(), std::nullopt);
    }

    void stallIsTakenOverOnlyWhenConnected() {
        Harness h;
        // This outcome leaves the start unfinished, which holds the controller in connecting while
        // the stall callback is tried. A false result means the controller did not take the stall
        // over.
        h.engineOutcomes = {"hang"};
        auto pending = h.controller->connectServer("de-1", {}, {});
        QTRY_COMPARE(h.state().phase, P::connecting);
        QVERIFY(!h.engines.back()->settings.onStall());
        await(h.controller->disconnect());
        // The interrupted connect is awaited too, so it has finished before the harness goes away.
        await(std::move(pending));

        Harness c;
        c.connect();
        QVERIFY(c.engines.back()->settings.onStall());
        QTRY_COMPARE(c.state().phase, P::connected);
        QCOMPARE(c.engines.size(), size_t(2));
        // The old engine's callbacks are stale now.
        QVERIFY(!c.engines.front()->settings.onStall());
    }

    void userDisconnectCancelsAWaitingReconnect() {
        Harness h;
        h.connect();
        h.stopFails = false;
        h.engines.back()->onUnexpectedExit();
        // The recovery is now waiting for its disconnect; the user disconnects too.
        auto user = h.controller->disconnect();
        await(std::move(user));
        orvel::testing::pump(50ms);
        QCOMPARE(h.state().phase, P::idle);
        // A recovery that survived the user's disconnect would fetch again and start a second
        // engine, so both counts must stay at 1.
        QCOMPARE(h.fetches, 1);
        QCOMPARE(h.engines.size(), size_t(1));
    }

    void disconnectDuringStartCancelsQuietly() {
        Harness h;
        h.engineOutcomes = {"hang"};
        auto pending = h.controller->connectServer("de-1", {}, {});
        QTRY_COMPARE(h.state().phase, P::connecting);
        await(h.controller->disconnect(QStringLiteral("subscriptionExpired")));
        await(std::move(pending));
        QCOMPARE(h.state().phase, P::idle);
        QCOMPARE(h.state().error, QStringLiteral("subscriptionExpired"));
        QCOMPARE(h.phases.last(), P::idle);
        // The cancelled start must not report an ending of its own. A single idle phase, with the
        // key given to disconnect, shows that only the disconnect published the result.
        QCOMPARE(h.phases.count(P::idle), 1);
    }

    void leaseLapseSuspendsAndRenewalResumes() {
        Harness h;
        h.connect();
        await(h.controller->suspendForLease());
        QCOMPARE(h.state(), VlessConnection{});
        // The visible state equals that of a plain disconnect, so this flag is what tells a
        // suspended tunnel from one the user ended.
        QVERIFY(h.controller->suspended());
        // Still suspended while the lease is invalid.
        h.access = false;
        await(h.controller->resumeAfterLease());
        QVERIFY(h.controller->suspended());
        h.access = true;
        await(h.controller->resumeAfterLease());
        QCOMPARE(h.state().phase, P::connected);
        QVERIFY(!h.controller->suspended());
        // Resuming fetches the profile again instead of reusing the one from before the
        // suspension. The refused resume above added no fetch.
        QCOMPARE(h.fetches, 2);
        QCOMPARE(h.log.filter("start").last(), QStringLiteral("start - - 1.1.1.1"));
    }

    void disconnectForUpdate() {
        Harness idle;
        // With no tunnel up there is nothing to stop, which counts as success.
        QVERIFY(await(idle.controller->disconnectForUpdate()));

        Harness h;
        h.connect();
        QVERIFY(await(h.controller->disconnectForUpdate()));
        QCOMPARE(h.state().phase, P::idle);

        Harness stuck;
        stuck.stopFails = true;
        stuck.connect();
        // A false result tells the caller that the tunnel did not stop, and the state carries the
        // error.
        QVERIFY(!await(stuck.controller->disconnectForUpdate()));
        QCOMPARE(stuck.state().error, QStringLiteral("coreFailed"));
    }

    void anEngineThatWouldNotStopIsStoppedByTheNextConnect() {
        Harness h;
        h.stopFails = true;
        h.connect();
        await(h.controller->disconnect());
        QCOMPARE(h.state().error, QStringLiteral("coreFailed"));

        // Still stuck: the connect ends before asking the service.
        h.phases.clear();
        h.connect();
        QCOMPARE(h.phases, (QList<P>{P::preparing, P::idle}));
        QCOMPARE(h.state().error, QStringLiteral("coreFailed"));
        QCOMPARE(h.fetches, 1);
        QCOMPARE(h.engines.size(), size_t(1));

        // Once it stops, the next connect goes ahead with a new engine.
        h.engines.front()->stopFails = false;
        h.stopFails = false;
        h.connect();
        QCOMPARE(h.state().phase, P::connected);
        QCOMPARE(h.state().error, std::nullopt);
        QCOMPARE(h.fetches, 2);
        QCOMPARE(h.engines.size(), size_t(2));
    }

    void routingOrDnsChangeEndsTheTunnelWithoutReconnecting() {
        Harness h;
        SettingsController settings(nullptr);
        followSettingsState(*h.controller, settings);
        h.connect();
        // A change elsewhere in the settings leaves the tunnel up.
        await(settings.setReserveRoute(ReserveRoute::websocket, true));
        orvel::testing::pump(20ms);
        QCOMPARE(h.state().phase, P::connected);

        await(settings.setCustomDns({"9.9.9.9"}));
        QTRY_COMPARE(h.state().phase, P::idle);
        // Ending the tunnel for a settings change is not a failure, so no error is left behind.
        QCOMPARE(h.state().error, std::nullopt);
        orvel::testing::pump(50ms);
        QCOMPARE(h.engines.size(), size_t(1));

        h.connect();
        await(settings.toggleSplitTunnel(true));
        QTRY_COMPARE(h.state().phase, P::idle);
        // Two engines match the two explicit connects; an automatic reconnect would have made a
        // third.
        QCOMPARE(h.engines.size(), size_t(2));
    }

    // Without a service to reach, the access controller decides what a connect is told, and
    // any change of its state that leaves the user without access ends the tunnel.
    void wiringWithoutUsableAccess_data() {
        QTest::addColumn<bool>("savedSession");
        QTest::addColumn<QString>("key");
        QTest::newRow("saved session, service unreachable") << true << "accessUnavailable";
        QTest::newRow("never signed in") << false << "subscriptionExpired";
    }
    void wiringWithoutUsableAccess() {
        QFETCH(bool, savedSession);
        QFETCH(QString, key);
        QTemporaryDir dir;
        // The variable is set before the preferences store is created, so the store can already
        // see it, and it is unset at the end of the test.
        qputenv("APPDATA", dir.path().toUtf8());
        const std::shared_ptr<PrefsStore> prefs = await(PrefsStore::create());
        VlessProfilesController profiles(prefs);
        await(profiles.setProfile(VlessProfile::parse(kLink)));

        auto secrets = std::make_shared<MemoryProtectedStore>();
        if (savedSession) {
            secrets->setValue(QString::fromLatin1(kAccessSessionKey),
                              QStringLiteral("{\"remote\":true,\"token\":\"tok-saved\"}"));
        }
        AuthController::Options options;
        options.store = secrets;
        AuthController auth(std::move(options));
        const VlessController::Operations ops =
            vlessControllerOperations(auth, nullptr, profiles, {});

        QCOMPARE(await(ops.authorize()), std::optional<QString>(key));
        QVERIFY(!ops.accessCheck());
        QString fetchKey;
        // The fetch reports failure by throwing, and the exception is turned into a key. If
        // nothing were thrown the key would stay empty and the comparison would fail. Both rows
        // expect the same key here, although authorize gives them different ones.
        try {
            await(ops.fetchProfile(QStringLiteral("de-1")));
        } catch (...) {
            fetchKey = connectFailureKey(std::current_exception());
        }
        QCOMPARE(fetchKey, QStringLiteral("sessionRevoked"));

        Harness h;
        // The harness uses its own access flag, so this connect succeeds despite the unusable
        // account. The tunnel is attached to the account state only afterwards, and the failed
        // login is the change that ends it and empties the stored links.
        h.connect();
        followAccessState(*h.controller, auth, profiles);
        QVERIFY(!await(auth.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
        QTRY_COMPARE(h.state().phase, P::idle);
        QCOMPARE(h.state().error, QStringLiteral("subscriptionExpired"));
        QTRY_VERIFY(profiles.state().links.empty());

        // Events are pumped after disposal so that work already queued can run while the
        // controllers still exist.
        auth.dispose();
        orvel::testing::pump(20ms);
        qunsetenv("APPDATA");
    }

    void concurrentDisconnectsShareOneStop() {
        Harness h;
        h.connect();
        auto a = h.controller->disconnect(QStringLiteral("first"));
        auto b = h.controller->disconnect(QStringLiteral("second"));
        await(std::move(a));
        await(std::move(b));
        QCOMPARE(h.log.count("stop"), 1);
        // The second call joins the stop already running, so the key of the first call is kept and
        // the engine is stopped once.
        QCOMPARE(h.state().error, QStringLiteral("first"));
    }
};

// The tests need an event loop for polling and pumping but no windows, so the main function
// without a GUI is enough. The moc include that follows is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(VlessControllerTest)
#include "test_vless_controller.moc"
