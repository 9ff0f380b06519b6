// The tray as the product runs it: the real host (window, tray, channel handler) around the real
// container and screens, against the development service and the stand-in core. The menu's
// connect item drives the connection through the channel's host-to-library direction, and the
// notifications tell what the window did not show.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/screens/tray_bridge.h"
#include "host/host_application.h"
#include "support/task_helpers.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::host::HostApplication;
using orvel::host::HostWindow;
using orvel::testing::await;

namespace {

// Only the first letter of a step reaches this switch, and case matters: "c" is connecting while
// "C" is connected. Every letter without a case of its own, "i" included, reads as idle, so a
// mistyped step turns into an idle phase rather than an error.
VlessPhase phaseOf(QChar letter) {
    switch (letter.toLatin1()) {
    case 'p':
        return VlessPhase::preparing;
    case 'c':
        return VlessPhase::connecting;
    case 'C':
        return VlessPhase::connected;
    case 'd':
        return VlessPhase::disconnecting;
    default:
        return VlessPhase::idle;
    }
}

// Gives the tracker's result as the word used in the "expected" column, so a failed comparison
// prints readable lists. The switch has no default, which lets compiler warnings point out an
// enumerator added later.
QString noticeName(TrayNotice notice) {
    switch (notice) {
    case TrayNotice::none:
        return "none";
    case TrayNotice::connected:
        return "connected";
    case TrayNotice::reconnecting:
        return "reconnecting";
    case TrayNotice::reconnected:
        return "reconnected";
    case TrayNotice::lost:
        return "lost";
    case TrayNotice::failed:
        return "failed";
    }
    return {};
}

// One balloon as the notifier set up in start() received it, in the order of arrival within
// Running::shown.
struct Shown {
    QString title;
    QString message;
    bool warning = false;
};

// Flattens each outcome of the call into one string that QCOMPARE can check: "ok", "code:message"
// for a PlatformFailure, or "notImplemented". Other exceptions pass on to the awaiting test. The
// argument is taken by value so that it lives in the coroutine frame across the suspension; the
// channel is a plain pointer and has to outlive the call.
QCoro::Task<QString> askLibrary(MethodChannel *channel, QVariant argument) {
    try {
        co_await channel->invokeLibraryMethod(QStringLiteral("trayConnectionAction"), argument);
        co_return QStringLiteral("ok");
    } catch (const PlatformFailure &failure) {
        co_return failure.code() + QLatin1Char(':') + failure.message();
    } catch (const NotImplemented &) {
        co_return QStringLiteral("notImplemented");
    }
}

} // namespace

class TrayBridgeTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;

    // The host with the product inside, as the program starts it.
    struct Running {
        std::unique_ptr<HostApplication> host;
        std::unique_ptr<AppContainer> container;
        // The root is put into the host's content widget by the layout, so Qt's parent ownership
        // may delete it first. QPointer then turns null, and the delete in the destructor does
        // nothing.
        QPointer<LumoApp> root;
        QList<Shown> shown;

        // The order follows who refers to whom: the root was built on a reference to the
        // container, and the container was given the host's channel. Each goes before what it
        // depends on. The shown list is a member, so it is still alive while this body runs and a
        // late balloon can still be appended.
        ~Running() {
            delete root.data();
            container.reset();
            host.reset();
        }
        HostWindow &window() { return host->window(); }
        // Dereferences the container, so it may be called only after the start callback has
        // created it.
        VlessPhase phase() { return container->vlessController().state().phase; }
    };

    std::unique_ptr<Running> start() {
        auto running = std::make_unique<Running>();
        // The callbacks below keep this raw pointer. It stays valid when the unique_ptr is
        // returned, because moving the owner does not move the heap object.
        Running *r = running.get();
        r->host = std::make_unique<HostApplication>(QStringList{},
                                                    HostWindow::Options{[] { return true; }});
        // Both the window channel and the engine environment get the host's one channel, so calls
        // from either side meet the same handler. The engine environment is dereferenced here, so
        // the fixture has to have filled it in.
        AppContainer::Overrides overrides = m_client.overrides();
        overrides.windowChannel = &r->host->channel();
        overrides.engineEnvironment->channel = &r->host->channel();
        // The overrides are captured by copy and moved out inside, hence the mutable lambda. That
        // makes the callback good for a single launch.
        r->host->start([r, overrides](const orvel::host::AppLaunch &launch) mutable {
            r->container = std::make_unique<AppContainer>(std::move(overrides));
            r->root = new LumoApp(*r->container, productScreens(), launch.content);
            auto *layout = new QVBoxLayout(launch.content);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(r->root);
            return orvel::host::LibraryShutdown{};
        });
        // Where the desktop would pop the balloon up: in place of the tray's own, so made after
        // the tray.
        r->host->tray();
        r->window().setTrayNotifier([r](const QString &title, const QString &message, bool warn) {
            r->shown.append({title, message, warn});
            return true;
        });
        return running;
    }

    static void toFront(HostWindow &window) {
        window.bringToFront();
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }

private slots:
    // Runs once, before any screen is built, so the widgets of each test are created under the
    // product theme. If the preparation fails, no test runs and the fixture's certificate error is
    // printed.
    void initTestCase() {
        installOrvelVpnTheme(*qApp);
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }
    // Qt Test calls init and cleanup around each data row too, so the table-driven tests below
    // also start and stop the fixture for every row.
    void init() { m_client.start(); }
    void cleanup() { m_client.stop(); }

    // Each row: the published phases in order ("p" preparing, "c" connecting, "C" connected,
    // "d" disconnecting, "i" idle; ":key" an error, "+r" recovering, "+s" suspended), and
    // "front" / "hidden" where the window changes. A row starting with "tray" is the menu's.
    void noticesFollowWhoCausedTheChange_data() {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("pressed in front, connected and disconnected in front")
            << "front p c C d i" << QStringList{};
        QTest::newRow("pressed in front, hidden before it came up")
            << "front p c hidden C" << QStringList{"connected"};
        QTest::newRow("started while hidden") << "hidden p c C" << QStringList{"connected"};
        QTest::newRow("from the tray, window in front")
            << "front tray p c C" << QStringList{"connected"};
        // The second "p" comes without an idle step in between, so it continues the same attempt
        // and the final "C" yields one notice instead of two.
        QTest::newRow("a retried start is one attempt")
            << "hidden p c p c C" << QStringList{"connected"};
        QTest::newRow("failure in front") << "front p c d i:coreConfig" << QStringList{};
        QTest::newRow("failure while hidden")
            << "hidden p c d i:coreConfig" << QStringList{"failed"};
        QTest::newRow("lost in front") << "front p c C d i:coreFailed" << QStringList{"lost"};
        // The first "C" is silent because the window is in front. "d+r" then gives "reconnecting",
        // "i+r p c" adds nothing, and the second "C" gives "reconnected", although the window
        // stayed in front throughout.
        QTest::newRow("reconnected in front")
            << "front p C d+r i+r p c C" << QStringList{"reconnecting", "reconnected"};
        QTest::newRow("the reconnect fails")
            << "front p C d+r i+r p c d i:coreFailed" << QStringList{"reconnecting", "lost"};
        // The "i" without "+r" ends the recovery. The "p c C" after it therefore counts as a fresh
        // press in front, and no "reconnected" is expected.
        QTest::newRow("disconnected while reconnecting, then pressed in front")
            << "front p C d+r i p c C" << QStringList{"reconnecting"};
        // The first "C" is told because the window is hidden. The "+s" marks the drop as intended,
        // so neither the idle step nor the second "C" adds a notice.
        QTest::newRow("lease renewal goes down and up quietly")
            << "hidden p C d i+s p c C" << QStringList{"connected"};
        // Suspension keeps only the planned drop quiet. When the following start ends in an error,
        // the result is "lost" and not "failed", since the connection had been up before.
        QTest::newRow("lease renewal, then the core fails")
            << "hidden p C d i+s p c d i:coreFailed" << QStringList{"connected", "lost"};
    }
    // Replays a row through one tracker, handing it each pair of neighbouring states. The tracker
    // is new for each row, so nothing carries over between rows.
    void noticesFollowWhoCausedTheChange() {
        QFETCH(QString, steps);
        QFETCH(QStringList, expected);
        TrayNoticeTracker tracker;
        VlessConnection previous;
        bool front = false;
        QStringList seen;
        for (const QString &step : steps.split(' ')) {
            // The whole words are handled before the phase letters. They change the setting for
            // later steps and are not connection states, so they leave "previous" as it was;
            // passed on to phaseOf they would read as idle.
            if (step == "front" || step == "hidden") {
                front = step == "front";
                continue;
            }
            if (step == "tray") {
                tracker.trayRequested();
                continue;
            }
            VlessConnection next;
            next.phase = phaseOf(step[0]);
            // For "i:coreConfig" the colon is at index 1 and the error becomes "coreConfig".
            // Without a colon indexOf returns -1 and the error stays unset.
            const qsizetype colon = step.indexOf(':');
            if (colon > 0) {
                next.error = step.mid(colon + 1);
            }
            const TrayNotice notice =
                tracker.onChange(previous, next, step.contains("+r"), step.contains("+s"), front);
            // Silent steps are left out of the list, so an empty expected list means that no step
            // of the row produced a notice.
            if (notice != TrayNotice::none) {
                seen << noticeName(notice);
            }
            previous = next;
        }
        QCOMPARE(seen, expected);
    }

    void reportTellsStateActionAndLocation_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recovering");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QStringList>("expected"); // state, action, actionText, locationText
        // The phase travels through the table as an int, which needs no metatype for the enum; the
        // test casts it back.
        const int idle = int(VlessPhase::idle);
        QTest::newRow("signed out") << "en" << idle << "" << false << false << false << "Germany"
                                    << QStringList{"disconnected", "", "", ""};
        // Being signed out outweighs the error: the state is "disconnected", not "failed", and no
        // action is offered.
        QTest::newRow("signed out after a failure")
            << "en" << idle << "subscriptionExpired" << false << false << false << ""
            << QStringList{"disconnected", "", "", ""};
        QTest::newRow("ready") << "en" << idle << "" << false << true << true << "Germany"
                               << QStringList{"disconnected", "connect", "Connect",
                                              "Location: Germany"};
        // An empty action with a text still present describes an item that is labelled but has
        // nothing to do. The missing location in the next row has the same effect and also empties
        // the location text.
        QTest::newRow("no subscription")
            << "en" << idle << "" << false << true << false << "Germany"
            << QStringList{"disconnected", "", "Connect", "Location: Germany"};
        QTest::newRow("no location") << "en" << idle << "" << false << true << true << ""
                                     << QStringList{"disconnected", "", "Connect", ""};
        QTest::newRow("failed") << "en" << idle << "coreConfig" << false << true << true
                                << "Germany"
                                << QStringList{"failed", "connect", "Connect", "Location: Germany"};
        QTest::newRow("preparing")
            << "en" << int(VlessPhase::preparing) << "" << false << true << true << "Germany"
            << QStringList{"connecting", "disconnect", "Disconnect", "Location: Germany"};
        // While going down the state already reads "disconnected", but the label stays
        // "Disconnect" and the action is empty, so neither direction can be requested in between.
        QTest::newRow("going down")
            << "en" << int(VlessPhase::disconnecting) << "" << false << true << true << "Germany"
            << QStringList{"disconnected", "", "Disconnect", "Location: Germany"};
        // The phase here is idle, as between two automatic attempts. The recovering flag alone
        // turns the report into "connecting" with a disconnect action, so the user can stop the
        // retries.
        QTest::newRow("reconnecting")
            << "en" << idle << "" << true << true << true << "Germany"
            << QStringList{"connecting", "disconnect", "Disconnect", "Location: Germany"};
        // The Russian labels are looked up in the same string table the report uses, so rewording
        // them does not break this row. The location name is expected to pass through unchanged.
        const DesktopStrings ru(QStringLiteral("ru"));
        QTest::newRow("connected, in Russian")
            << "ru" << int(VlessPhase::connected) << "" << false << true << true << "Германия"
            << QStringList{"connected", "disconnect", ru.text("disconnect"),
                           ru.text("trayLocation") + ": Германия"};
    }
    void reportTellsStateActionAndLocation() {
        QFETCH(QString, language);
        QFETCH(int, phase);
        QFETCH(QString, error);
        QFETCH(bool, recovering);
        QFETCH(bool, signedIn);
        QFETCH(bool, subscribed);
        QFETCH(QString, location);
        QFETCH(QStringList, expected);
        TrayReportInput input;
        input.connection.phase = static_cast<VlessPhase>(phase);
        // An empty column stands for "not set". The field is left at its default instead of being
        // assigned an empty string, here and for the location below.
        if (!error.isEmpty()) {
            input.connection.error = error;
        }
        input.recovering = recovering;
        input.signedIn = signedIn;
        input.subscribed = subscribed;
        if (!location.isEmpty()) {
            input.locationName = location;
        }
        const QVariantMap report = trayConnectionReport(input, DesktopStrings(language));
        // A key missing from the map reads as an empty string and would match an expected "". The
        // size check that follows is what tells a missing key from an empty value.
        QCOMPARE((QStringList{report.value("state").toString(), report.value("action").toString(),
                              report.value("actionText").toString(),
                              report.value("locationText").toString()}),
                 expected);
        // What the host accepts whole.
        QCOMPARE(report.size(), 4);
    }

    // One session carried through in order: signed out, hidden, in front, then with notifications
    // off. The balloon count reaches 1 in the first tray connection and must stay there, so each
    // later check of the size depends on the steps before it.
    void trayConnectsAndTellsWhatTheWindowDidNotShow() {
        auto r = start();
        HostWindow &window = r->window();
        orvel::host::HostTray &tray = r->host->tray();
        QTRY_VERIFY(window.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(r->root->home(), LumoApp::Home::login, 5000);
        QVERIFY(r->root->findChild<TrayBridge *>());
        MethodChannel *channel = &r->host->channel();

        // Signed out: nothing to offer, and the library refuses what it cannot do.
        QTRY_VERIFY(window.trayConnection().has_value());
        QVERIFY(!tray.connectAction()->isVisible());
        QCOMPARE(await(askLibrary(channel, "connect")),
                 QStringLiteral("tray_connect:Nothing to connect to"));
        // The action must match exactly: a number, a different capital letter, a null value and a
        // map are all refused with "tray_action". The "connect" above is a known action and fails
        // with "tray_connect" because of the state instead.
        for (const QVariant &bad : {QVariant(1), QVariant("Connect"), QVariant(),
                                    QVariant(QVariantMap{{"action", "connect"}})}) {
            QCOMPARE(await(askLibrary(channel, bad)),
                     QStringLiteral("tray_action:Unknown tray action"));
        }

        m_client.signIn(r->root);
        QTRY_COMPARE_WITH_TIMEOUT(tray.connectAction()->text(), QStringLiteral("Connect"), 5000);
        QTRY_VERIFY(tray.connectAction()->isEnabled());
        QCOMPARE(tray.locationAction()->text(), QStringLiteral("Location: Germany"));
        QCOMPARE(tray.shownIconState(), orvel::host::TrayIconState::disconnected);

        // Hidden to the tray, connected from its menu: told, with the location.
        window.close();
        QVERIFY(!window.isVisible());
        tray.connectAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::connected, 10000);
        QTRY_COMPARE(r->shown.size(), 1);
        QCOMPARE(r->shown[0].title, QStringLiteral("Connected"));
        QCOMPARE(r->shown[0].message, QStringLiteral("Location: Germany"));
        QVERIFY(!r->shown[0].warning);
        QTRY_COMPARE(tray.shownIconState(), orvel::host::TrayIconState::connected);
        QCOMPARE(tray.connectAction()->text(), QStringLiteral("Disconnect"));
        QCOMPARE(tray.statusAction()->text(), QStringLiteral("Status \u2014 Connected"));
        QVERIFY(!window.isVisible());

        // The user's disconnect from the tray: no bubble.
        tray.connectAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::idle, 10000);
        QTRY_COMPARE(tray.connectAction()->text(), QStringLiteral("Connect"));
        // The absence of a balloon cannot be polled for, so a late one gets 100 ms to arrive
        // before the count is checked. The same wait serves the other silent steps.
        QTest::qWait(100);
        QCOMPARE(r->shown.size(), 1);

        // Pressed in the window in front: the window shows it, the tray says nothing.
        toFront(window);
        QVERIFY(r->root->findChild<TrayBridge *>()->windowFront());
        auto *power = r->root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
        QVERIFY(power);
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::connected, 10000);
        QTRY_COMPARE(tray.shownIconState(), orvel::host::TrayIconState::connected);
        // The same button now disconnects. It is pressed only after the connected phase has been
        // seen, since its effect depends on the current phase.
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::idle, 10000);
        QTest::qWait(100);
        QCOMPARE(r->shown.size(), 1);

        // Switched off in the settings: the tray still connects, quietly; the switch is stored.
        r->root->findChild<QAbstractButton *>(QStringLiteral("open-settings"))->click();
        QPointer<OrvelSettingsPage> settings;
        // The page appears some time after the click, so the lookup is repeated until it finds
        // one. The inner parentheses make the assignment a deliberate condition.
        QTRY_VERIFY((settings = r->root->findChild<OrvelSettingsPage *>()));
        QVERIFY(settings->notificationsSwitch()->isChecked());
        settings->notificationsSwitch()->click();
        QVERIFY(!r->container->settingsController().state().notificationsEnabled);
        // Opens and parses the file anew on each poll. A missing file, half-written JSON or an
        // absent key all compare unequal to false, so this holds only once the switch has been
        // written out explicitly as off.
        const auto stored = [this] {
            QFile config(m_client.dataFolder() + "/config.json");
            return config.open(QIODevice::ReadOnly) &&
                   QJsonDocument::fromJson(config.readAll())["settings_notifications"] ==
                       QJsonValue(false);
        };
        QTRY_VERIFY(stored());
        // The same hidden tray connection that produced the first balloon. With the count still at
        // 1, the switch is what kept it quiet.
        window.close();
        tray.connectAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::connected, 10000);
        QTest::qWait(100);
        QCOMPARE(r->shown.size(), 1);
        tray.connectAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(r->phase(), VlessPhase::idle, 10000);

        m_client.settle(*r->container);
    }

    // The core dies twice: the reconnect and the loss are told even with the window in front,
    // in the interface language; the icon shows the failure.
    void automaticChangesAreToldInFront() {
        // Set before start(), so that the script is in place for the first connection.
        QVERIFY(orvel::testing::ClientFixture::setCoreScript(
            "tun off\nstart-delay 30\ndie-after 1200 1\n"));
        auto r = start();
        HostWindow &window = r->window();
        QTRY_VERIFY(window.isVisible());
        m_client.signIn(r->root);
        await(r->container->preferencesController().setLocale(QStringLiteral("ru")));
        const DesktopStrings ru(QStringLiteral("ru"));
        // The Russian label shows that the menu has been given a report in the new language. The
        // enabled check after it makes sure there is something to connect to before the power
        // button is pressed.
        QTRY_COMPARE_WITH_TIMEOUT(r->host->tray().connectAction()->text(), ru.text("connect"),
                                  5000);
        QTRY_VERIFY_WITH_TIMEOUT(r->host->tray().connectAction()->isEnabled(), 5000);
        toFront(window);
        r->root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"))->click();
        // Exactly three balloons: reconnecting, reconnected, lost. The first successful connection
        // was pressed in front and must not add a fourth.
        QTRY_COMPARE_WITH_TIMEOUT(r->shown.size(), 3, 15000);
        QCOMPARE(r->shown[0].title, ru.text("reconnecting"));
        QCOMPARE(r->shown[1].title, ru.text("notifyReconnected"));
        QCOMPARE(r->shown[1].message, ru.text("trayLocation") + ": Germany");
        QCOMPARE(r->shown[2].title, ru.text("notifyLost"));
        // The error key doubles as the key of the message text: "coreFailed" is looked up here and
        // compared as the controller's raw error below.
        QCOMPARE(r->shown[2].message, ru.text("coreFailed"));
        QVERIFY(r->shown[2].warning);
        QTRY_COMPARE(r->host->tray().shownIconState(), orvel::host::TrayIconState::failed);
        QCOMPARE(r->container->vlessController().state().error, QStringLiteral("coreFailed"));
        m_client.settle(*r->container);
    }

    // An update is told once per version, and only while the window is not in front (the
    // overlay shows it there).
    void anUpdateIsToldOnceWhileHidden() {
        auto r = start();
        HostWindow &window = r->window();
        QTRY_VERIFY(window.isVisible());
        m_client.signIn(r->root);
        window.close();
        dev::DevUpdate offer;
        offer.latestVersion = QStringLiteral("9.1.0");
        offer.installer = QByteArray(1024, 'x');
        m_client.service->setUpdate(offer);
        AppUpdateService &updates = r->container->appUpdateService();
        await(updates.checkForUpdate());
        QTRY_COMPARE(r->shown.size(), 1);
        QCOMPARE(r->shown[0].title, QStringLiteral("Update available"));
        QCOMPARE(r->shown[0].message, QStringLiteral("A new version is ready to install: 9.1.0"));
        // Version 9.1.0 is offered again while the window is still hidden, so only the memory of
        // the told version can keep this check silent. The count is verified further down,
        // together with the next case.
        await(updates.checkForUpdate());
        // A version not told before, so here it is the window in front that has to suppress the
        // balloon.
        offer.latestVersion = QStringLiteral("9.2.0");
        m_client.service->setUpdate(offer);
        toFront(window);
        await(updates.checkForUpdate());
        QTest::qWait(100);
        // Covers both silent checks at once and names the unexpected balloon on failure. Calling
        // last() is valid because the list was already seen to hold one entry.
        QVERIFY2(r->shown.size() == 1, qPrintable(r->shown.last().title + r->shown.last().message));
        m_client.service->setUpdate(dev::DevUpdate{});
        await(updates.checkForUpdate());
        m_client.settle(*r->container);
    }
};

// Creates the application object that initTestCase uses through qApp, then runs the slots. The moc
// output is included after it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TrayBridgeTest)
#include "test_tray_bridge.moc"
