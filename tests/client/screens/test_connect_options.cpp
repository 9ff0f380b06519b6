// The connect options as the product runs them: the real container and root screen against the
// development service and the stand-in core, with the tunnel probes on loopback.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/screens/desktop_strings.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/settings/session_start.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {

// Stands in for the system's notification: the test says when the network changed.
class ScriptedNetworkChanges final : public NetworkChangeSource {
public:
    // Reports success every time, so the tests cover what follows a change and not a source that
    // fails to start.
    bool start() override {
        ++starts;
        m_started = true;
        return true;
    }
    void stop() override { m_started = false; }
    bool isStarted() const override { return m_started; }
    // Emits whether or not the source is started; deciding if a change matters is left to whoever
    // listens.
    void change() { emit changed(); }
    int starts = 0;

private:
    bool m_started = false;
};

// Reads the server from the request the service received, not from the client's state. The result
// is empty when there was no connect request or the body has no serverId.
QString serverOfLastConnect(dev::DevService &service) {
    const QList<dev::DevRequest> requests = service.requests(dev::Endpoint::Connect);
    if (requests.isEmpty()) {
        return {};
    }
    return QString::fromStdString(
        ordered_json::parse(requests.last().body.toStdString()).value("serverId", std::string()));
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    // A file that is missing or cannot be opened gives empty bytes, so callers can compare or
    // search the result without a separate check.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class ConnectOptionsTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;

    // The frame is a plain member and owns the root screen as its child. If a test stops early,
    // the frame's destructor still removes the screen, and the container, declared before the
    // window in each test, is still there.
    struct Window {
        QWidget frame;
        LumoApp *root = nullptr;
        Window(AppContainer &container, const QString &language) {
            frame.resize(380, 660);
            root = new LumoApp(container, productScreens(), &frame);
            // Set before the frame is shown, so the wording does not depend on the language of the
            // machine that runs the test.
            root->setSystemLocale(QLocale(language));
            root->setGeometry(0, 0, 380, 660);
            frame.show();
        }
        template <typename T> T *child(const char *name) const {
            return root->findChild<T *>(QString::fromLatin1(name));
        }
    };

    // Signs in once and stores what the next start finds.
    void prepareStart(AutoConnectRules rules, const QString &selected = QString(),
                      const QString &language = QStringLiteral("en")) {
        // A separate container that ends with this function. The one a test builds afterwards must
        // find its state on disk and in the store, as a second run of the program would.
        AppContainer first(m_client.overrides());
        QVERIFY(await(first.authController().login(kClientEmail, kClientPassword)));
        // The stored preferences must be loaded before any are changed below.
        await(awaitDone(first.preferencesReady()));
        QTRY_COMPARE_WITH_TIMEOUT(first.vpnServers().state().servers.size(), 2, 5000);
        // An empty id leaves no selection stored, which is the case where the first server has to
        // be chosen.
        if (!selected.isEmpty()) {
            await(first.vpnServers().selectServer(selected));
        }
        await(first.settingsController().updateAutoConnect(rules));
        await(first.preferencesController().setLocale(language));
        // Lets the writes above finish before the container goes out of scope; the next start
        // depends on them.
        m_client.settle(first);
    }

    QString autostartFile() const {
        return m_client.configFolder() + QStringLiteral("/autostart/orvel-vpn.desktop");
    }

    AutoConnectRules storedRules() const {
        // The rules are JSON text inside a JSON file, hence the two parses. The file is read
        // afresh on each call, so a polled check sees a write as soon as it lands. The key must
        // exist, since a missing one throws.
        const ordered_json config = ordered_json::parse(
            readFile(m_client.dataFolder() + QStringLiteral("/config.json")).toStdString());
        return AutoConnectRules::fromJson(
            ordered_json::parse(config.at("settings_auto_connect").get<std::string>()));
    }

    // Turns a completion into a task, the form in which the tests here pass their work to the
    // await helper.
    static QCoro::Task<> awaitDone(Completion<> completion) { co_await completion; }

    // A flag the shown pages fetched over the network must have arrived before the flag cache
    // goes, or its request is left suspended.
    void endShown(AppContainer &container, Window &window) {
        orvel::testing::pump(400ms);
        m_client.settle(container);
        // Deleting the screen here takes it out of its frame, so the frame does not delete it
        // again. It has to happen while the container is still alive, and after the wait and the
        // settling above.
        delete window.root;
    }

    static OrvelSettingsPage *shownSettings(Window &window) {
        // During a slide the page being left can still exist under the same name, so visibility
        // decides which one is returned. Null means none is shown yet.
        for (auto *page :
             window.root->findChildren<OrvelSettingsPage *>(QStringLiteral("settings-page"))) {
            if (page->isVisible()) {
                return page;
            }
        }
        return nullptr;
    }

    // The settings page, scrolled to the connect options, once its slide has ended.
    OrvelSettingsPage *openSettings(Window &window) {
        // The checking macros leave the enclosing function with a bare return, which does not
        // compile in a function that returns a pointer. Inside the lambda a failed check ends only
        // the lambda.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(window.root->home(), LumoApp::Home::shell, 5000);
            window.child<QAbstractButton>("open-settings")->click();
            QTRY_VERIFY(shownSettings(window));
        }();
        OrvelSettingsPage *page = shownSettings(window);
        // A failed check above lands here with no page. The null is passed on, and the caller has
        // to test for it.
        if (page) {
            orvel::testing::pump(350ms);
            // Synthetic clicks go to a position, so the switches are brought into view first.
            page->scrollArea()->ensureWidgetVisible(page->reconnectOnNetworkChangeSwitch());
        }
        return page;
    }

private slots:
    void initTestCase() {
        // The theme belongs to the application, so it is installed once, before any test builds a
        // window.
        installOrvelVpnTheme(*qApp);
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }

    // Each test, and each data row, gets a freshly started fixture, so request counts begin again
    // for every row.
    void init() { m_client.start(); }
    void cleanup() { m_client.stop(); }

    void connectAtLaunch_data() {
        QTest::addColumn<bool>("connectOnLaunch");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("expected");
        // The stored choice is nl-1 and not the list's first server, so a launch that ignored the
        // selection would connect to de-1 and fail this row.
        QTest::newRow("on, stored selection")
            << true << QStringLiteral("nl-1") << QStringLiteral("nl-1");
        QTest::newRow("on, no selection: the first") << true << QString() << QStringLiteral("de-1");
        // An empty expected server means that no connect may happen, even though a selection is
        // stored.
        QTest::newRow("off") << false << QStringLiteral("nl-1") << QString();
    }

    void connectAtLaunch() {
        QFETCH(bool, connectOnLaunch);
        QFETCH(QString, selected);
        QFETCH(QString, expected);
        prepareStart(AutoConnectRules{}.copyWith({.connectOnLaunch = connectOnLaunch}), selected);
        // Taken after the preparing run, so the comparisons below count only what this start
        // sends.
        const int connectsBefore = m_client.service->requestCount(dev::Endpoint::Connect);

        AppContainer container(m_client.overrides());
        Window window(container, QStringLiteral("en"));
        QTRY_COMPARE_WITH_TIMEOUT(window.root->home(), LumoApp::Home::shell, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        if (expected.isEmpty()) {
            // Something that must not happen cannot be polled for. The pause gives an unwanted
            // connect time to show itself before the checks.
            QTest::qWait(200);
            QCOMPARE(container.vlessController().state().phase, VlessPhase::idle);
            QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), connectsBefore);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase,
                                      VlessPhase::connected, 10000);
            QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), connectsBefore + 1);
            QCOMPARE(serverOfLastConnect(*m_client.service), expected);
            // Once: a later reload of the list or a disconnect does not connect again.
            await(container.vlessController().disconnect());
            // Loading the list is what could set off the launch connect, so it is repeated here
            // with the tunnel down.
            await(container.vpnServers().loadServers());
            QTest::qWait(100);
            QCOMPARE(container.vlessController().state().phase, VlessPhase::idle);
            QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), connectsBefore + 1);
        }
        // Holds in all three rows: the launch connect is either used up or was never wanted, and
        // nothing is left waiting.
        QVERIFY(!container.autoConnect().launchPending());
        endShown(container, window);
    }

    void aUserWhoConnectsFirstIsNotConnectedAgain() {
        prepareStart(AutoConnectRules{}.copyWith({.connectOnLaunch = true}));
        AppContainer container(m_client.overrides());
        // The user's own connect starts before the list arrives.
        await(awaitDone(container.preferencesReady()));
        // Called for its effect alone. The launch rule has to be in place before the user's own
        // connect starts, or there would be nothing for that connect to cancel.
        container.autoConnect();
        // A QCoro task runs at once up to its first suspension, so the connect is already under
        // way here although nobody awaits it yet.
        QCoro::Task<> own = container.vlessController().connectServer(
            QStringLiteral("nl-1"), container.settingsController().state().splitTunnel,
            container.settingsController().state().protocol.dnsServers());
        // Checked before the task is awaited: the start of the user's connect is enough to drop
        // the launch connect, whatever its outcome.
        QVERIFY(!container.autoConnect().launchPending());
        await(std::move(own));
        // The arrival of the list is the moment a pending launch would act. The stored rule is on,
        // so the single request counted below shows that the cancelled launch stayed cancelled.
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        QCOMPARE(container.vlessController().state().phase, VlessPhase::connected);
        QCOMPARE(serverOfLastConnect(*m_client.service), QStringLiteral("nl-1"));
        QTest::qWait(100);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 1);
        await(container.vlessController().disconnect());
        m_client.settle(container);
    }

    void aNetworkChangeRechecksTheTunnelAndReconnectsOnce() {
        AppContainer::Overrides overrides = m_client.overrides();
        ScriptedNetworkChanges *network = nullptr;
        // The container owns the source; the test keeps a bare pointer to fire changes, valid as
        // long as the container lives. It is filled when the factory runs, which is checked below
        // before its first use.
        overrides.networkChanges = [&network]() -> std::unique_ptr<NetworkChangeSource> {
            auto source = std::make_unique<ScriptedNetworkChanges>();
            network = source.get();
            return source;
        };
        // Shortened so that the waits below can be brief: a change is acted on after 50 ms, and a
        // failing tunnel check gives up within a few seconds.
        overrides.autoConnectTimings.networkSettle = 50ms;
        overrides.engineTimings.tunnelRetryPause = 20ms;
        overrides.engineTimings.firstTunnelTimeout = 1s;
        overrides.engineTimings.secondTunnelTimeout = 1s;
        AppContainer container(overrides);
        AutoConnectService &options = container.autoConnect();
        QVERIFY(network);
        VlessController &vless = container.vlessController();
        QVERIFY(await(container.authController().login(kClientEmail, kClientPassword)));
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        // Nothing is watched until the tunnel is up.
        QVERIFY(!options.watchingNetwork());
        const SettingsState settings = container.settingsController().state();
        await(vless.connectServer(QStringLiteral("de-1"), settings.splitTunnel,
                                  settings.protocol.dnsServers()));
        QCOMPARE(vless.state().phase, VlessPhase::connected);
        QVERIFY(options.watchingNetwork());

        // A change after which the tunnel still works: looked at, left alone.
        network->change();
        // Well past the 50 ms settle time, so the look at the tunnel has begun, and an unneeded
        // reconnect would show in the phase or the count.
        QTest::qWait(400);
        QCOMPARE(vless.state().phase, VlessPhase::connected);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 1);

        // A burst of changes after which nothing gets through: one look, one reconnect, whose own
        // check passes again.
        QList<VlessPhase> phases;
        connect(&vless, &VlessController::stateChanged, this,
                [&](const VlessConnection &, const VlessConnection &next) {
                    phases.append(next.phase);
                    if (next.phase == VlessPhase::disconnecting) {
                        // The probe recovers exactly when the old tunnel is taken down. Any
                        // earlier and the recheck would pass with no reconnect; any later and the
                        // new tunnel would fail its own check.
                        m_client.setProbeStatus(200);
                    }
                });
        m_client.setProbeStatus(503);
        // Three changes in a row fall within one 50 ms settle time and must be treated as one.
        network->change();
        network->change();
        network->change();
        // Connecting is waited for first. The phase is still connected at this point, so the next
        // check alone would pass before anything had happened.
        QTRY_VERIFY_WITH_TIMEOUT(phases.contains(VlessPhase::connecting), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(vless.state().phase, VlessPhase::connected, 10000);
        // One request from the first connect and one from the reconnect; a reconnect for each
        // change would have made four.
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 2);
        QCOMPARE(phases.count(VlessPhase::disconnecting), 1);
        QCOMPARE(vless.state().error, std::nullopt);
        // The failure log is written in the background, so it is read only after that writer is
        // idle.
        await(awaitDone(SingBoxEngine::failureLogIdle()));
        const QByteArray log = readFile(m_client.dataFolder() + QStringLiteral("/vpn-error.txt"));
        QVERIFY2(log.contains("recheck coreTunnelTraffic (1)"), log.constData());
        // The second entry shows that one failed probe is not enough: the check is repeated before
        // the tunnel is given up.
        QVERIFY2(log.contains("recheck coreTunnelTraffic (2)"), log.constData());

        // The reconnected tunnel gets its own reconnect after the next change.
        m_client.setProbeStatus(503);
        // Without this the connecting phase of the first round would satisfy the wait below at
        // once. The handler above is still attached and sets the probe back to 200 again.
        phases.clear();
        network->change();
        QTRY_VERIFY_WITH_TIMEOUT(phases.contains(VlessPhase::connecting), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(vless.state().phase, VlessPhase::connected, 10000);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 3);

        // Off: no more watching; on again while connected: watching.
        await(options.setReconnectOnNetworkChange(false));
        // The switch takes effect on the running tunnel; no disconnect is needed for the watching
        // to end.
        QVERIFY(!options.watchingNetwork());
        QCOMPARE(storedRules().reconnectOnNetworkChange, false);
        await(options.setReconnectOnNetworkChange(true));
        QVERIFY(options.watchingNetwork());
        // A disconnect stops it, and a change that arrives late does nothing.
        network->change();
        await(vless.disconnect());
        QVERIFY(!options.watchingNetwork());
        QTest::qWait(200);
        QCOMPARE(vless.state().phase, VlessPhase::idle);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 3);
        m_client.settle(container);
    }

    void startWithTheSessionFromTheSettingsPage_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("ru") << QStringLiteral("ru");
    }

    void startWithTheSessionFromTheSettingsPage() {
        QFETCH(QString, language);
        // The expected wording comes from the same table the screens use, so both rows check that
        // each text lands on the right control in that language.
        const DesktopStrings strings = DesktopStrings::forLanguage(language);
        prepareStart(AutoConnectRules{}, QString(), language);
        AppContainer container(m_client.overrides());
        Window window(container, language);
        OrvelSettingsPage *page = openSettings(window);
        QVERIFY(page);
        OrvelSwitch *boot = page->connectOnBootSwitch();
        QCOMPARE(boot->objectName(), QStringLiteral("connect-on-boot"));
        QCOMPARE(boot->accessibleName(), strings.text(QStringLiteral("connectOnBoot")));
        QCOMPARE(page->connectOnLaunchSwitch()->accessibleName(),
                 strings.text(QStringLiteral("connectOnLaunch")));
        QCOMPARE(page->reconnectOnNetworkChangeSwitch()->accessibleName(),
                 strings.text(QStringLiteral("reconnectOnNetworkChange")));
        // The defaults of the stored rules.
        QVERIFY(!page->connectOnLaunchSwitch()->isChecked());
        QVERIFY(!boot->isChecked());
        QVERIFY(page->reconnectOnNetworkChangeSwitch()->isChecked());
        m_client.shot(window.frame, QStringLiteral("settings-connect-options-") + language);

        // With the keyboard: focus, then Space.
        boot->setFocus(Qt::TabFocusReason);
        QTest::keyClick(boot, Qt::Key_Space);
        // The entry is made in response to the key press, so the file is polled for and not
        // expected at once.
        QTRY_VERIFY(QFile::exists(autostartFile()));
        QVERIFY(boot->isChecked());
        const QString program = SessionStartEntry().programPath();
        // The path must stand in quotes, so that a folder name with a space stays one argument. On
        // failure the file's content is printed.
        QVERIFY2(readFile(autostartFile()).contains("Exec=\"" + program.toUtf8() + "\"\n"),
                 readFile(autostartFile()).constData());
        QTRY_COMPARE(storedRules().connectOnBoot, true);

        // The same key turns it off again: the file must go, and the stored rule must follow it.
        QTest::keyClick(boot, Qt::Key_Space);
        QTRY_VERIFY(!QFile::exists(autostartFile()));
        QTRY_COMPARE(storedRules().connectOnBoot, false);
        QVERIFY(!boot->isChecked());

        // A folder that cannot be made: the switch stays off and says why.
        QDir(m_client.configFolder() + QStringLiteral("/autostart")).removeRecursively();
        QDir().mkpath(m_client.configFolder());
        {
            // A plain file now has the folder's name, so the folder cannot be created, whatever
            // rights the test runs with. The inner block closes the file before the key press.
            QFile blocker(m_client.configFolder() + QStringLiteral("/autostart"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QTest::keyClick(boot, Qt::Key_Space);
        OrvelNavigator *navigator = window.root->navigator();
        QTRY_COMPARE(navigator->snackBarText(), strings.text(QStringLiteral("sessionStartFailed")));
        QVERIFY(!boot->isChecked());
        // The rule must not be stored as on when the entry could not be written; otherwise the
        // page would promise a start that never comes.
        QCOMPARE(container.settingsController().state().autoConnect.connectOnBoot, false);
        m_client.shot(window.frame, QStringLiteral("settings-session-start-failed-") + language);

        // The other two only store their rule.
        QTest::mouseClick(page->connectOnLaunchSwitch(), Qt::LeftButton);
        QTRY_COMPARE(storedRules().connectOnLaunch, true);
        QTest::mouseClick(page->reconnectOnNetworkChangeSwitch(), Qt::LeftButton);
        QTRY_COMPARE(storedRules().reconnectOnNetworkChange, false);
        endShown(container, window);
    }

    void theEntryIsCheckedAtStart_data() {
        // An empty entry stands for no file at all. The other two columns give the expected rule
        // and whether the entry must end up pointing at this program.
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("rewritten");
        // Removed outside the program: the setting follows what is there.
        QTest::newRow("absent") << QByteArray() << false << false;
        // Written by a copy elsewhere: it now starts this one.
        QTest::newRow("another copy")
            << QByteArray("[Desktop Entry]\nExec=\"/old/OrvelVPN\"\n") << true << true;
    }

    void theEntryIsCheckedAtStart() {
        QFETCH(QByteArray, entry);
        QFETCH(bool, stored);
        QFETCH(bool, rewritten);
        // Both rows begin with the rule stored as on, so what differs afterwards comes from the
        // entry found on disk.
        prepareStart(AutoConnectRules{}.copyWith({.connectOnBoot = true}));
        if (!entry.isEmpty()) {
            QDir().mkpath(m_client.configFolder() + QStringLiteral("/autostart"));
            QFile file(autostartFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(entry);
        }
        AppContainer container(m_client.overrides());
        Window window(container, QStringLiteral("en"));
        QTRY_COMPARE_WITH_TIMEOUT(window.root->home(), LumoApp::Home::shell, 5000);
        // In the first row the rule has to change from on to off after the start; in the second it
        // has to stay on.
        QTRY_COMPARE(storedRules().connectOnBoot, stored);
        // For the absent entry this expects a state other than current: the program gives way to
        // the removal and does not put the entry back.
        QCOMPARE(SessionStartEntry().state() == SessionStartEntry::State::current, rewritten);
        endShown(container, window);
    }
};

// Supplies main with a QApplication. The moc include has to follow the classes, as both Q_OBJECT
// code and its signals and slots live in this source file.
QTEST_MAIN(ConnectOptionsTest)
#include "test_connect_options.moc"
