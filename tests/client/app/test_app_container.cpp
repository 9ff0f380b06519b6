/*
 * Drives a whole AppContainer against a local development service and a fake core program, from
 * the first creation of its objects to the order of their disposal. init() builds the data folder,
 * service, window channel, flag cache and secret store, and overrides() hands them to the
 * container, which must not outlive them. The preference store loads asynchronously: until it is
 * ready, some entries work without it and are replaced later, while others throw. Tests that let
 * the container start up end with settle(), so that no background step is still waiting when the
 * container is destroyed.
 */
#include "client/app/app_container.h"
#include "client/core/errors.h"
#include "client/locations/flag_cache_service.h"
#include "support/build_paths.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;

namespace {

const QString kEmail = QStringLiteral("user@orvel.example");
const QString kPassword = QStringLiteral("correct horse");

// await() is given a task, so this wraps a bare completion in one. The parameter is taken by value
// and lives in the coroutine frame, which keeps it valid while the coroutine is suspended.
QCoro::Task<> awaitDone(Completion<> completion) {
    co_await completion;
}

QCoro::Task<std::shared_ptr<PrefsStore>> awaitStore(Completion<std::shared_ptr<PrefsStore>> c) {
    std::shared_ptr<PrefsStore> store = co_await c;
    co_return store;
}

// The text of whatever `run` throws, or the empty text.
template <typename F> QString failureOf(F &&run) {
    try {
        run();
    } catch (...) {
        // Reducing an exception to its text lets a test compare failures that arrive by different
        // routes. An empty result stands for "nothing was thrown".
        return describeError(std::current_exception());
    }
    return {};
}

// A settings file holding one key with a text value.
QByteArray configWith(const std::string &key, const std::string &value) {
    // The value stays a string inside the outer object. Callers pass dumped JSON, so the file
    // holds JSON within JSON, for example {"vless_profiles":"{\"links\":5}"}.
    return QByteArray::fromStdString(ordered_json{{key, value}}.dump());
}

template <typename T> QString taskFailureOf(QCoro::Task<T> task) {
    // Capturing by reference is enough because failureOf runs the lambda before it returns.
    return failureOf([&] { await(std::move(task)); });
}

// A screen stack that only counts what it is asked to do.
class CountingNavigator : public Navigator {
public:
    // Starts at 1 for the first screen, which pop() refuses to remove: one push makes 2, one pop
    // goes back to 1, and the next pop returns false.
    int depth = 1;
    int popsUntilFirst = 0;
    Completion<QVariant> push(QWidget *, NavigatorRouteKind) override {
        ++depth;
        return {};
    }
    bool pop(QVariant) override {
        if (depth <= 1) {
            return false;
        }
        --depth;
        return true;
    }
    void popUntilFirst() override {
        ++popsUntilFirst;
        depth = 1;
    }
};

} // namespace

// Qt Test calls init() and cleanup() around every test and every data row, so each one starts with
// new fixtures. The container itself is a local of each test and is gone before cleanup() runs.
class AppContainerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Plays the API, the flag server and the update server. It counts requests per endpoint, which
    // lets a test prove that a request was not sent.
    std::unique_ptr<dev::DevService> m_service;
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<FlagCacheService> m_flags;
    std::shared_ptr<MemoryProtectedStore> m_secrets;
    // Arguments of the tray updates in order of arrival; the last one is what the tray currently
    // shows.
    QList<QVariantMap> m_trayCalls;
    // Grows by one for each tunnel that is started.
    QList<QVariant> m_guarded;
    // Names of the container's entries in the order in which they were disposed of, filled by the
    // callback set in overrides().
    QStringList m_disposed;

    // The application finds the same folder through APPDATA, which init() points at m_dir.
    QString dataFolder() const { return m_dir->filePath(QStringLiteral("OrvelVPN")); }

    // Has to run before the container is built, because the store is loaded from this file. The
    // folder does not exist yet in a new temporary directory.
    void writeConfig(const QByteArray &text) {
        QDir().mkpath(dataFolder());
        QFile file(dataFolder() + QStringLiteral("/config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QByteArray readConfig() const {
        QFile file(dataFolder() + QStringLiteral("/config.json"));
        // A file that cannot be opened reads as empty bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QSslConfiguration trustingSsl() const {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // The service presents a certificate of its own authority, so that authority is added to
        // the system's defaults. The flag and update clients take a whole configuration, while the
        // container takes just the certificate.
        ssl.addCaCertificate(m_service->caCertificate());
        return ssl;
    }

    // The channel and the flag cache are passed as raw pointers and the callback captures this
    // object, so the fixtures keep ownership and have to live longer than the container.
    AppContainer::Overrides overrides() {
        AppContainer::Overrides o;
        o.apiBase = m_service->apiBaseUrl();
        o.trustedCaCertificates = {m_service->caCertificate()};
        o.protectedStore = m_secrets;
        o.authTimings.refreshInterval = 60s;
        o.vlessTimings.retryDelay = 50ms;
        SingBoxEnvironment env;
        // The fake core takes its behaviour from the script that init() names in
        // ORVEL_FAKE_CORE_SCRIPT.
        env.corePath = orvel::testing::fakeCorePath();
        env.dataDirectory = QDir(dataFolder());
        env.channel = m_channel.get();
        o.engineEnvironment = env;
        o.engineTimings.startedTimeout = 5s;
        o.engineTimings.stopTimeout = 3s;
        // The engine and the window share one channel, so process guarding and tray updates arrive
        // at the same handler.
        o.windowChannel = m_channel.get();
        AppUpdateService::Options update = AppUpdateService::defaultOptions();
        update.serviceUrl = m_service->baseUrl();
        update.sslConfiguration = trustingSsl();
        update.updateRoot = m_dir->filePath(QStringLiteral("update"));
        update.observeLifecycle = false;
        // An unexpected quit is reported as a test failure instead of ending the test process.
        update.quit = [](int) { QFAIL("the application must not quit"); };
        o.appUpdate = update;
        o.flagCache = m_flags.get();
        o.disposed = [this](const QString &entry) { m_disposed.append(entry); };
        return o;
    }

    // Lets every started background step end, so nothing is left suspended.
    void settle(AppContainer &container) {
        // Sign-in comes first because the steps waited for below can follow from it. The final
        // pump gives events that are already queued a chance to run.
        await(awaitDone(container.authReady()));
        QTRY_VERIFY_WITH_TIMEOUT(m_flags->runningCodes().isEmpty(), 5000);
        // This wait belongs to the engine class and not to one instance, so work left over here
        // would reach into the next test.
        await(awaitDone(SingBoxEngine::failureLogIdle()));
        orvel::testing::pump(50ms);
    }

    void settleUpdates(AppContainer &container) {
        // isChecking is also false before the check has begun. Without the request count the wait
        // could end at once, with the check still to come.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->requestCount(dev::Endpoint::Update) >= 1 &&
                                     !container.appUpdateService().state().isChecking,
                                 5000);
        await(awaitDone(container.appUpdateService().restoreDismissal()));
    }

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Set before anything asks for the data folder. With LOCALAPPDATA removed, the user's real
        // folder cannot be picked up through it.
        qputenv("APPDATA", m_dir->path().toUtf8());
        qunsetenv("LOCALAPPDATA");
        QFile script(m_dir->filePath(QStringLiteral("core-script.txt")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("start-delay 50\n");
        // Closed explicitly so that the script is complete on disk before a core process reads it.
        script.close();
        qputenv("ORVEL_FAKE_CORE_SCRIPT", script.fileName().toUtf8());

        m_service = std::make_unique<dev::DevService>();
        m_service->start();
        m_service->addAccount({.email = kEmail,
                               .password = kPassword,
                               .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30)});
        m_service->addServer({.id = QStringLiteral("de-1"),
                              .countryCode = QStringLiteral("de"),
                              .countryName = QStringLiteral("Germany")});
        // This server is tied to a reserve route. It is loaded with the other one but stays out of
        // the visible list until that route is enabled in the settings.
        m_service->addServer({.id = QStringLiteral("reserve-1"),
                              .countryCode = QStringLiteral("nl"),
                              .countryName = QStringLiteral("Netherlands"),
                              .reserveRoute = QStringLiteral("reality")});

        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        // One test object serves all tests, so what the previous test recorded has to be dropped.
        m_trayCalls.clear();
        m_guarded.clear();
        m_channel->setMethodCallHandler([this](const QString &method, const QVariant &argument) {
            if (method == QLatin1String("updateTrayStatus")) {
                m_trayCalls.append(argument.toMap());
                return MethodResult::success();
            }
            if (method == QLatin1String("guardVpnProcess")) {
                m_guarded.append(argument);
                return MethodResult::success();
            }
            // Any other method gets the answer a platform side without a handler for it would
            // give.
            return MethodResult::notImplemented();
        });

        FlagCacheService::Options flagOptions;
        flagOptions.flagBase = m_service->flagBaseUrl();
        flagOptions.dataFolder = [this] { return QDir(dataFolder()); };
        flagOptions.sslConfiguration = trustingSsl();
        m_flags = std::make_unique<FlagCacheService>(flagOptions);
        m_secrets = std::make_shared<MemoryProtectedStore>();
        m_disposed.clear();
    }

    void cleanup() {
        // The clients go before the service they talk to, and the folder goes last because the
        // others may have files in it.
        m_flags.reset();
        m_channel.reset();
        m_service.reset();
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
        qunsetenv("APPDATA");
        m_dir.reset();
    }

    void everyEntryIsCreatedOnceAndKept() {
        AppContainer container(overrides());
        // vlessProfiles() and vpnServers() throw until the store has loaded, so the getters are
        // compared only after that.
        await(awaitDone(container.preferencesReady()));

        // Each getter is called twice and must hand out the same object. Two instances of a
        // controller would hold separate states.
        QCOMPARE(container.accessRepository().get(), container.accessRepository().get());
        QCOMPARE(&container.authController(), &container.authController());
        QVERIFY(container.settingsRepository() != nullptr);
        QCOMPARE(container.settingsRepository().get(), container.settingsRepository().get());
        QCOMPARE(&container.settingsController(), &container.settingsController());
        QCOMPARE(&container.preferencesController(), &container.preferencesController());
        QCOMPARE(&container.vlessProfiles(), &container.vlessProfiles());
        QCOMPARE(&container.vlessEngineFactory(), &container.vlessEngineFactory());
        QCOMPARE(&container.vlessController(), &container.vlessController());
        QCOMPARE(&container.vpnServers(), &container.vpnServers());
        QCOMPARE(&container.windowsTrayService(), &container.windowsTrayService());
        QCOMPARE(&container.appUpdateService(), &container.appUpdateService());
        QCOMPARE(&container.navigatorKey(), &container.navigatorKey());
        QCOMPARE(container.prefsStore().value.get(), container.prefsStore().value.get());
        // The container's gates are those of its controllers, so waiting on either is the same.
        QCOMPARE(container.authReady(), container.authController().ready());
        QCOMPARE(container.preferencesReady(), container.preferencesController().ready());

        // Asking for the update service above set off a check, which has to end before the
        // container goes away.
        settleUpdates(container);
        settle(container);
    }

    void settingsRepositoryFollowsTheStore() {
        const ordered_json split = {{"mode", "selectedApps"}, {"packages", {"/usr/bin/curl"}}};
        writeConfig(configWith("settings_split_tunnel", split.dump()));
        AppContainer container(overrides());
        // The spies are attached before the event loop runs again, so they see every signal of the
        // load.
        QSignalSpy storeChanges(&container, &AppContainer::prefsStoreChanged);
        QSignalSpy repositoryChanges(&container, &AppContainer::settingsRepositoryChanged);
        QSignalSpy controllerChanges(&container, &AppContainer::settingsControllerChanged);

        QVERIFY(container.prefsStore().isLoading());
        QCOMPARE(container.settingsRepository(), nullptr);
        // Before the store is ready this controller already works, with default settings and
        // nowhere to save them.
        SettingsController *early = &container.settingsController();
        QVERIFY(!early->hasRepository());
        QCOMPARE(early->state(), SettingsState());
        // The profiles and the server list have no such provisional form and refuse instead.
        QCOMPARE(failureOf([&] { container.vlessProfiles(); }),
                 QString::fromUtf8(StoreNotReady().what()));
        QCOMPARE(failureOf([&] { container.vpnServers(); }),
                 QString::fromUtf8(StoreNotReady().what()));
        // Turns null when the controller is deleted. The plain pointer must not be used after the
        // wait below.
        QPointer<SettingsController> earlyRef(early);

        const std::shared_ptr<PrefsStore> store =
            await(awaitStore(container.prefsStoreCompletion()));
        QVERIFY(container.prefsStore().isReady());
        QCOMPARE(container.prefsStore().value, store);
        QCOMPARE(storeChanges.count(), 1);
        QCOMPARE(repositoryChanges.count(), 1);
        QVERIFY(container.settingsRepository() != nullptr);
        QCOMPARE(container.settingsRepository()->store(), store);

        // The old controller is gone and observers were handed the new one, restored from the file.
        QCOMPARE(controllerChanges.count(), 1);
        QVERIFY(earlyRef.isNull());
        SettingsController *restored = &container.settingsController();
        // The signal carries the new controller, so an observer can switch over without asking the
        // container.
        QCOMPARE(controllerChanges.at(0).at(0).value<SettingsController *>(), restored);
        QVERIFY(restored->hasRepository());
        QCOMPARE(restored->state().splitTunnel.mode, SplitTunnelMode::selectedApps);
        QCOMPARE(restored->state().splitTunnel.selectedPackages,
                 TextSet{QStringLiteral("/usr/bin/curl")});

        // A change now reaches the file.
        await(restored->setReserveRoute(ReserveRoute::websocket, true));
        // The awaited call ends after the save, so the file can be read straight away.
        QVERIFY(readConfig().contains("settings_reserve_route_websocket"));
        // Saving a setting changes the contents of the store but does not produce a new
        // repository.
        QCOMPARE(repositoryChanges.count(), 1);
        settle(container);
    }

    // The rows are cut-off JSON, valid JSON that is not an object, and no text at all. A missing
    // file is a different case: tests that write no settings get a ready store.
    void brokenConfigFailsThePreferenceGate_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << QByteArray("{\"settings\": ");
        QTest::newRow("an array") << QByteArray("[1, 2]");
        QTest::newRow("empty file") << QByteArray("");
    }

    void brokenConfigFailsThePreferenceGate() {
        QFETCH(QByteArray, text);
        writeConfig(text);
        AppContainer container(overrides());
        QSignalSpy repositoryChanges(&container, &AppContainer::settingsRepositoryChanged);
        // Creates the provisional controller, which has to stay without a repository when the load
        // fails.
        container.settingsController();

        // This text is the reference for the rest of the test: the store's completion, its
        // recorded error and the getters must all report the same cause.
        const QString gate = taskFailureOf(awaitDone(container.preferencesReady()));
        QVERIFY(!gate.isEmpty());
        QCOMPARE(taskFailureOf(awaitStore(container.prefsStoreCompletion())), gate);
        QVERIFY(container.prefsStore().isFailed());
        QCOMPARE(describeError(container.prefsStore().error), gate);

        // Nothing follows a failed store, and the file is left as it was.
        QCOMPARE(container.settingsRepository(), nullptr);
        QVERIFY(!container.settingsController().hasRepository());
        QCOMPARE(repositoryChanges.count(), 0);
        // While loading, these getters report that the store is not ready; after a failure they
        // pass on its cause.
        QCOMPARE(failureOf([&] { container.vlessProfiles(); }), gate);
        QCOMPARE(failureOf([&] { container.vpnServers(); }), gate);
        // Writing defaults over a damaged file would destroy settings that could still be rescued
        // by hand.
        QCOMPARE(readConfig(), text);
        settle(container);
    }

    void unreadableProfilesFailEveryRequest() {
        // The file itself is valid, so the preference gate opens. Only the profiles fail, because
        // "links" is a number instead of a list.
        const QByteArray text = configWith("vless_profiles", ordered_json{{"links", 5}}.dump());
        writeConfig(text);
        AppContainer container(overrides());
        await(awaitDone(container.preferencesReady()));

        std::exception_ptr first;
        try {
            container.vlessProfiles();
        } catch (...) {
            first = std::current_exception();
        }
        QVERIFY(first);
        std::exception_ptr second;
        try {
            container.vlessProfiles();
        } catch (...) {
            second = std::current_exception();
        }
        // Exception pointers are equal only when they refer to the same exception object. The
        // failure is therefore kept and thrown again, not produced anew by a second attempt to
        // load.
        QVERIFY(first == second);

        // The connection controller still exists (the tray needs it) but cannot connect.
        VlessController &vless = container.vlessController();
        // Signed in first, so that a missing session cannot be the reason for the failed
        // connection.
        QVERIFY(await(container.authController().login(kEmail, kPassword)));
        // The call returns normally; the failure shows up in the controller's state.
        await(vless.connectServer(QStringLiteral("de-1"), {}, {}));
        QCOMPARE(vless.state().phase, VlessPhase::idle);
        QVERIFY(vless.state().error.has_value());
        // The attempt stops before the service is asked for a connection.
        QCOMPARE(m_service->requestCount(dev::Endpoint::Connect), 0);
        QCOMPARE(readConfig(), text);
        settle(container);
    }

    void navigatorHandleReachesTheAttachedNavigator() {
        AppContainer container(overrides());
        NavigatorHandle &handle = container.navigatorKey();
        // Before the screens attach a navigator nothing happens.
        QVERIFY(!handle.pop());
        // There is no result to check; the call just has to get through with no navigator
        // attached.
        handle.popUntilFirst();

        CountingNavigator first;
        CountingNavigator second;
        handle.attach(&first);
        // Pushed on the navigator directly, which brings its depth to 2. The first pop through the
        // handle succeeds and the second is refused at depth 1.
        first.push(nullptr, NavigatorRouteKind::dialog);
        QVERIFY(handle.pop());
        QVERIFY(!handle.pop());
        handle.attach(&second);
        // A navigator that was replaced cannot detach its successor.
        handle.detach(&first);
        QCOMPARE(handle.navigator(), &second);
        handle.popUntilFirst();
        QCOMPARE(second.popsUntilFirst, 1);
        QCOMPARE(first.popsUntilFirst, 0);
        // Detaching the attached navigator does clear the handle. Both navigators are destroyed
        // before the container, so the handle has to let go of them by then.
        handle.detach(&second);
        QCOMPARE(handle.navigator(), nullptr);
    }

    // Follows one user from start-up to sign-out. The container lives in an inner block so that
    // the order of disposal can be checked once it is gone.
    void signInConnectDisconnectSignOut() {
        // Declared outside the block to keep the repository alive after the container, for the
        // last check.
        std::shared_ptr<HttpAccessRepository> api;
        {
            AppContainer container(overrides());
            // What the root screen does at start-up.
            container.windowsTrayService();
            // Creating the tray service is enough to send a first status, before any connection
            // exists.
            QTRY_COMPARE(m_trayCalls.size(), 1);
            QCOMPARE(m_trayCalls.last().value("connected").toBool(), false);
            await(awaitDone(container.preferencesReady()));
            await(awaitDone(container.authReady()));
            QVERIFY(!container.authController().state().isAuthenticated());

            // Obtained before the login, so the servers that arrive afterwards show that the
            // controller follows the sign-in by itself.
            VpnServersController &servers = container.vpnServers();
            QSignalSpy visibleChanges(&container, &AppContainer::visibleVpnServersChanged);
            QVERIFY(await(container.authController().login(kEmail, kPassword)));
            QTRY_COMPARE(servers.state().servers.size(), 2);
            // Two servers are loaded, but the one on the reserve route is hidden.
            QCOMPARE(container.visibleVpnServers().servers.size(), 1);
            QCOMPARE(container.visibleVpnServers().servers[0].id, QStringLiteral("de-1"));
            QVERIFY(visibleChanges.count() >= 1);

            // Enabling the backup route shows it.
            const int before = visibleChanges.count();
            await(container.settingsController().setReserveRoute(ReserveRoute::reality, true));
            // One change of the setting gives exactly one notification.
            QCOMPARE(visibleChanges.count(), before + 1);
            QCOMPARE(container.visibleVpnServers().servers.size(), 2);

            // Split tunnelling for one program skips the tunnel verification.
            SplitTunnelConfig split;
            split.mode = SplitTunnelMode::selectedApps;
            split.selectedPackages = TextSet{QStringLiteral("/usr/bin/curl")};
            await(container.settingsController().updateSplitTunnel(split));
            // A copy, so the connection below uses one consistent set of settings.
            const SettingsState settings = container.settingsController().state();

            VlessController &vless = container.vlessController();
            await(vless.connectServer(servers.state().selectedServer()->id, settings.splitTunnel,
                                      settings.protocol.dnsServers()));
            QCOMPARE(vless.state().phase, VlessPhase::connected);
            QCOMPARE(m_guarded.size(), 1);
            QCOMPARE(m_service->requestCount(dev::Endpoint::Connect), 1);
            // Connecting stored the link it received from the service.
            QCOMPARE(container.vlessProfiles().state().links.size(), 1u);
            QTRY_COMPARE(m_trayCalls.last().value("connected").toBool(), true);
            QCOMPARE(m_trayCalls.last().value("statusText").toString(),
                     QStringLiteral("Status — Connected"));

            // The settings controller was replaced when the store became ready; the new one is
            // followed: a DNS change ends the tunnel without an error.
            await(container.settingsController().setCustomDns({QStringLiteral("9.9.9.9")}));
            // The awaited call covers just the change of the setting; the tunnel ends some time
            // later, hence the repeated check.
            QTRY_COMPARE(vless.state().phase, VlessPhase::idle);
            QCOMPARE(vless.state().error, std::nullopt);
            QTRY_COMPARE(m_trayCalls.last().value("connected").toBool(), false);

            // Read again because the earlier copy still holds the old DNS servers.
            const SettingsState changed = container.settingsController().state();
            await(vless.connectServer(servers.state().selectedServer()->id, changed.splitTunnel,
                                      changed.protocol.dnsServers()));
            QCOMPARE(vless.state().phase, VlessPhase::connected);
            // The second tunnel was registered for guarding in its own right.
            QCOMPARE(m_guarded.size(), 2);
            await(vless.disconnect());
            QCOMPARE(vless.state().phase, VlessPhase::idle);
            QCOMPARE(vless.state().error, std::nullopt);
            QTRY_COMPARE(m_trayCalls.last().value("statusText").toString(),
                         QStringLiteral("Status — Disconnected"));

            QVERIFY(await(container.authController().logout()));
            // Signing out empties the server list and the stored profiles as a consequence, not as
            // part of the awaited call.
            QTRY_VERIFY(servers.state().servers.isEmpty());
            QTRY_VERIFY(container.vlessProfiles().state().links.empty());
            QVERIFY(container.visibleVpnServers().servers.isEmpty());
            // Parsed twice because the profiles are kept as JSON text inside the settings file.
            // The check repeats because the file may be written after the list in memory has been
            // emptied.
            QTRY_VERIFY(ordered_json::parse(ordered_json::parse(readConfig().toStdString())
                                                .at("vless_profiles")
                                                .get<std::string>())
                            .at("links")
                            .empty());

            api = container.accessRepository();
            settle(container);
        }

        // Users go before what they use; the API client is closed last of all.
        auto position = [this](const char *entry) {
            return m_disposed.indexOf(QString::fromUtf8(entry));
        };
        // indexOf gives -1 for an absent name, and -1 would pass as "earlier" in the comparisons
        // below, so presence is checked first.
        for (const char *entry :
             {"windowsTrayService", "vlessController", "vpnServers", "vlessProfiles",
              "settingsController", "authController", "accessRepository"}) {
            QVERIFY2(position(entry) >= 0, entry);
        }
        // The tray shows the state of the connection, and the connection depends on the settings
        // and the sign-in, so each has to go before what it relies on.
        QVERIFY(position("windowsTrayService") < position("vlessController"));
        QVERIFY(position("vlessController") < position("authController"));
        QVERIFY(position("vpnServers") < position("authController"));
        QVERIFY(position("vlessController") < position("settingsController"));
        QCOMPARE(m_disposed.last(), QStringLiteral("accessRepository"));
        // A set drops duplicates, so equal sizes mean that no entry was disposed of twice.
        QCOMPARE(m_disposed.size(), QSet<QString>(m_disposed.begin(), m_disposed.end()).size());

        // Counted beforehand to show that the closed client refuses the login by itself and sends
        // nothing to the service.
        const int logins = m_service->requestCount(dev::Endpoint::Login);
        QCOMPARE(taskFailureOf(api->login(kEmail, kPassword, {})),
                 QStringLiteral("accessUnavailable"));
        QCOMPARE(m_service->requestCount(dev::Endpoint::Login), logins);
    }
};

QTEST_MAIN(AppContainerTest)
#include "test_app_container.moc"
