/*
 * Tests how SettingsController and PreferencesController restore, publish and save their state,
 * using a real config.json in a temporary folder. A test prepares the file, runs changes through a
 * controller, then reads the raw record back or builds a second controller on the same folder and
 * compares the two. Setters replace and publish the state at once and return a task that finishes
 * with the save, so a test can look at the state before awaiting it. StoreFolder points APPDATA at
 * its own folder for the whole process, so a store must be opened while its folder is the latest
 * one created.
 */
#include "client/core/errors.h"
#include "client/settings/preferences_controller.h"
#include "client/settings/settings_controller.h"
#include "settings_test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvel;
using namespace orvel::testing;

namespace {

// Every change a controller publishes, as (previous, next) pairs.
template <typename Controller, typename State> struct Changes {
    // Kept in order of publication, so tests can check both the number of changes and what each
    // one replaced.
    std::vector<std::pair<State, State>> seen;
    // The connection captures this and is not cut when the recorder is destroyed. The recorder
    // must therefore not be copied or moved, and the controller must publish nothing after it is
    // gone. Declare it after the controller and keep both in the same scope.
    explicit Changes(Controller *controller) {
        QObject::connect(controller, &Controller::stateChanged,
                         [this](const State &previous, const State &next) {
                             seen.emplace_back(previous, next);
                         });
    }
};
using SettingsChanges = Changes<SettingsController, SettingsState>;
using PreferencesChanges = Changes<PreferencesController, PreferencesState>;

// Each call runs PrefsStore::create() again, which lets a test build a second controller and
// compare it with the first through the file.
std::shared_ptr<SettingsRepository> repositoryOn(const StoreFolder &dir) {
    return std::make_shared<SettingsRepository>(dir.open());
}

// The completion is already done when the controller receives it. Tests of a slow store create an
// empty one instead and complete it later.
Completion<std::shared_ptr<PrefsStore>> readyStore(const StoreFolder &dir) {
    return Completion<std::shared_ptr<PrefsStore>>::completed(dir.open());
}

// The record is JSON text held inside a JSON string, so comparisons with it are exact, key order
// included. It reads "<absent>" when the key is missing.
QString storedPreferences(const StoreFolder &dir) {
    return textAt(dir.readConfigJson(), "settings.preferences");
}

} // namespace

class SettingsControllersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // No file is written beforehand, so every value here comes from the state's own defaults; the
    // two servers follow from the Cloudflare option.
    void defaultsWithNothingStored() {
        StoreFolder dir;
        SettingsController controller(repositoryOn(dir));
        QCOMPARE(controller.state(), SettingsState{});
        QCOMPARE(controller.state().protocol.dnsOption, VpnDnsOption::cloudflare);
        QCOMPARE(controller.state().protocol.dnsServers(),
                 (QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")}));
        QCOMPARE(controller.state().splitTunnel.mode, SplitTunnelMode::allTraffic);
        QCOMPARE(controller.state().splitTunnel.type, SplitTunnelType::exclude);
        QVERIFY(controller.state().reserveRoutes.empty());
        QCOMPARE(controller.state().accentSeed, QStringLiteral("lavender"));
    }

    // Structured records are stored as JSON text within strings, hence the double escaping, while
    // switches and the accent are plain values. Fields left out of a record, such as mtu, keep
    // their defaults, and so does the expected state built from named fields.
    void restoresEveryStoredValue() {
        StoreFolder dir;
        dir.writeConfig(
            "{\"settings_protocol\":\"{\\\"protocol\\\":\\\"ikev2\\\",\\\"dnsOption\\\":"
            "\\\"custom\\\",\\\"customDns\\\":[\\\"9.9.9.9\\\"]}\","
            "\"settings_split_tunnel\":\"{\\\"mode\\\":\\\"selectedApps\\\",\\\"type\\\":"
            "\\\"include\\\",\\\"packages\\\":[\\\"/usr/bin/a\\\"],\\\"domains\\\":"
            "[\\\"x.org\\\"]}\","
            "\"settings_auto_connect\":\"{\\\"connectOnBoot\\\":true}\","
            "\"settings_battery_saver\":true,\"settings_network_quality\":false,"
            "\"settings_accent\":\"mint\",\"settings_reserve_route_reality\":true}");
        SettingsController controller(repositoryOn(dir));
        const SettingsState expected{
            .protocol = {.protocol = VpnProtocol::ikev2,
                         .dnsOption = VpnDnsOption::custom,
                         .customDns = {QStringLiteral("9.9.9.9")}},
            .splitTunnel = {.mode = SplitTunnelMode::selectedApps,
                            .type = SplitTunnelType::include,
                            .selectedPackages = TextSet{QStringLiteral("/usr/bin/a")},
                            .domains = TextSet{QStringLiteral("x.org")}},
            .autoConnect = {.connectOnBoot = true},
            .batterySaverEnabled = true,
            .networkQualityMonitoring = false,
            .accentSeed = QStringLiteral("mint"),
            .reserveRoutes = {ReserveRoute::reality},
        };
        QCOMPARE(controller.state(), expected);
    }

    void typeErrorOnRestoreKeepsAllDefaults_data() {
        QTest::addColumn<QByteArray>("config");
        // A good routing record sits beside the bad value each time: it must not be applied.
        const QByteArray good =
            "\"settings_split_tunnel\":\"{\\\"mode\\\":\\\"selectedApps\\\"}\",";
        // good ends with a comma, so each row only adds its bad value and the closing brace. Here
        // the wrong type sits inside the nested record; in the battery saver row it is a top-level
        // value.
        QTest::newRow("mtu as text")
            << "{" + good + "\"settings_protocol\":\"{\\\"mtu\\\":\\\"big\\\"}\"}";
        QTest::newRow("battery saver as text")
            << "{" + good + "\"settings_battery_saver\":\"yes\"}";
        QTest::newRow("reserve route as number")
            << "{" + good + "\"settings_reserve_route_websocket\":1}";
        QTest::newRow("accent as boolean") << "{" + good + "\"settings_accent\":false}";
        QTest::newRow("custom dns element not text")
            << "{" + good + "\"settings_protocol\":\"{\\\"customDns\\\":[1]}\"}";
    }

    // Restoring is all or nothing for these records: one value of the wrong type leaves the whole
    // state at its defaults and yields a single report.
    void typeErrorOnRestoreKeepsAllDefaults() {
        QFETCH(QByteArray, config);
        StoreFolder dir;
        dir.writeConfig(config);
        // The trap has to exist before the controller, because restoring happens during
        // construction.
        UnhandledErrorTrap trap;
        SettingsController controller(repositoryOn(dir));
        QCOMPARE(controller.state(), SettingsState{});
        QCOMPARE(trap.reports().size(), 1);
        QVERIFY2(trap.reports().first().contains(QStringLiteral("SettingsController")),
                 qPrintable(trap.reports().first()));
        // Nothing is rewritten until the user changes a setting, and then only that record.
        QCOMPARE(dir.readConfig(), config);
        // In memory the split tunnel is at its default, but the save writes only the reserve
        // route. The record on disk therefore survives a failed restore.
        await(controller.setReserveRoute(ReserveRoute::reality, true));
        const ordered_json onDisk = dir.readConfigJson();
        QCOMPARE(textAt(onDisk, "settings_split_tunnel"),
                 QStringLiteral("{\"mode\":\"selectedApps\"}"));
        QCOMPARE(textAt(onDisk, "settings_reserve_route_reality"), QStringLiteral("true"));
    }

    // The notifications switch has a key of its own; a bad value there costs nothing else.
    void notificationsAreStoredOnTheirOwnKey() {
        StoreFolder dir;
        {
            // The controller lives in its own block, so the later checks rest on the file and not
            // on a live object.
            SettingsController controller(repositoryOn(dir));
            QCOMPARE(controller.state().notificationsEnabled, true);
            await(controller.setNotificationsEnabled(false));
            QCOMPARE(controller.state().notificationsEnabled, false);
        }
        const ordered_json onDisk = dir.readConfigJson();
        QCOMPARE(textAt(onDisk, "settings_notifications"), QStringLiteral("false"));
        // Only the changed setting reaches the file; values still at their defaults are not
        // written along with it.
        QCOMPARE(onDisk.size(), std::size_t(1));
        SettingsController again(repositoryOn(dir));
        QCOMPARE(again.state().notificationsEnabled, false);

        StoreFolder bad;
        bad.writeConfig("{\"settings_split_tunnel\":\"{\\\"mode\\\":\\\"selectedApps\\\"}\","
                        "\"settings_notifications\":\"off\"}");
        UnhandledErrorTrap trap;
        SettingsController controller(repositoryOn(bad));
        QCOMPARE(controller.state().notificationsEnabled, true);
        // The neighbouring record is applied although the notifications value is bad, unlike the
        // all-or-nothing restore above. The bad value is still reported once.
        QCOMPARE(controller.state().splitTunnel.mode, SplitTunnelMode::selectedApps);
        QCOMPARE(trap.reports().size(), 1);
    }

    void changesReplaceStateBeforeSaving() {
        StoreFolder dir;
        SettingsController controller(repositoryOn(dir));
        SettingsChanges changes(&controller);

        // Not awaited yet: the checks that follow must see the new state while the save is still
        // pending.
        auto dns = controller.setCustomDns({});
        // Replaced and published at once, before the save has been awaited.
        QCOMPARE(changes.seen.size(), std::size_t(1));
        QCOMPARE(changes.seen[0].first, SettingsState{});
        QCOMPARE(changes.seen[0].second, controller.state());
        // Setting custom servers also switches the option to custom. An empty list stays empty and
        // does not fall back to the default servers.
        QCOMPARE(controller.state().protocol.dnsOption, VpnDnsOption::custom);
        QVERIFY(controller.state().protocol.dnsServers().isEmpty());
        await(std::move(dns));
        // The whole protocol record is written, with defaults for the fields nobody touched.
        QCOMPARE(textAt(dir.readConfigJson(), "settings_protocol"),
                 QStringLiteral("{\"protocol\":\"wireGuard\",\"mtu\":1280,\"keepalive\":25,"
                                "\"dnsOption\":\"custom\",\"customDns\":[]}"));

        // Replaces the whole split tunnel record, so mode goes to its default. The two calls after
        // it change just the packages and just the mode, and on collects the result of all three.
        await(controller.updateSplitTunnel(
            {.type = SplitTunnelType::include, .domains = TextSet{QStringLiteral("x.org")}}));
        await(controller.setSelectedPackages(TextSet{QStringLiteral("C:\\a\\a.exe")}));
        await(controller.toggleSplitTunnel(true));
        const SplitTunnelConfig on{.mode = SplitTunnelMode::selectedApps,
                                   .type = SplitTunnelType::include,
                                   .selectedPackages = TextSet{QStringLiteral("C:\\a\\a.exe")},
                                   .domains = TextSet{QStringLiteral("x.org")}};
        QCOMPARE(controller.state().splitTunnel, on);
        // Switching off changes only the mode; type, packages and domains are kept for the next
        // time it is switched on.
        await(controller.toggleSplitTunnel(false));
        QCOMPARE(controller.state().splitTunnel,
                 on.copyWith({.mode = SplitTunnelMode::allTraffic}));

        await(controller.setReserveRoute(ReserveRoute::websocket, true));
        await(controller.setReserveRoute(ReserveRoute::reality, true));
        await(controller.setReserveRoute(ReserveRoute::websocket, false));
        QCOMPARE(controller.state().reserveRoutes, ReserveRouteSet{ReserveRoute::reality});

        // A fresh controller on the same file sees exactly what was last published.
        SettingsController reread(repositoryOn(dir));
        QCOMPARE(reread.state(), controller.state());
        // One change from the DNS call, three that build up the split tunnel, one that switches it
        // off and three for the reserve routes: 1 + 3 + 1 + 3 = 8.
        QCOMPARE(changes.seen.size(), std::size_t(8));
    }

    // Setting a record equal to the current one is not skipped: it is published with equal
    // previous and next states, and its key appears in the file.
    void equalRecordIsSavedAgainAndPublished() {
        StoreFolder dir;
        SettingsController controller(repositoryOn(dir));
        SettingsChanges changes(&controller);
        await(controller.updateSplitTunnel(controller.state().splitTunnel));
        QCOMPARE(changes.seen.size(), std::size_t(1));
        QCOMPARE(changes.seen[0].first, changes.seen[0].second);
        QVERIFY(dir.readConfigJson().contains("settings_split_tunnel"));
    }

    // All three changes start before any is awaited, so their saves can overlap. The file must
    // still end with the last state: packages from the second call, and the mode back at its
    // default from the third.
    void quickChangesEndWithTheLastState() {
        StoreFolder dir;
        SettingsController controller(repositoryOn(dir));
        auto first = controller.toggleSplitTunnel(true);
        auto second = controller.setSelectedPackages(TextSet{QStringLiteral("b.exe")});
        auto third = controller.toggleSplitTunnel(false);
        await(std::move(first));
        await(std::move(second));
        await(std::move(third));
        SettingsController reread(repositoryOn(dir));
        QCOMPARE(reread.state().splitTunnel,
                 (SplitTunnelConfig{.selectedPackages = TextSet{QStringLiteral("b.exe")}}));
    }

    void failedSaveKeepsNewState() {
        StoreFolder dir;
        SettingsController controller(repositoryOn(dir));
        SettingsChanges changes(&controller);
        // blockWrites() first removes config.json and returns false if it is not there, so the
        // file must exist by the time the store is open.
        QVERIFY(dir.blockWrites());
        // The error reaches the caller through the task, but the new value is neither rolled back
        // nor withheld from listeners.
        QVERIFY(!failureOf(controller.setReserveRoute(ReserveRoute::websocket, true)).isEmpty());
        QVERIFY(!failureOf(controller.toggleSplitTunnel(true)).isEmpty());
        QCOMPARE(controller.state().reserveRoutes, ReserveRouteSet{ReserveRoute::websocket});
        QVERIFY(controller.state().splitTunnel.isEnabled());
        QCOMPARE(changes.seen.size(), std::size_t(2));
        // The next successful write carries the earlier changes too.
        QVERIFY(dir.unblockWrites());
        // This call touches only the DNS servers, yet the reread state also has the route and the
        // split tunnel whose own saves failed.
        QCOMPARE(failureOf(controller.setCustomDns({QStringLiteral("9.9.9.9")})), QString());
        SettingsController reread(repositoryOn(dir));
        QCOMPARE(reread.state(), controller.state());
    }

    // With a null repository the setters still change the state, and their tasks succeed because
    // there is nothing to save to.
    void withoutRepositoryChangesStayInMemory() {
        SettingsController controller(nullptr);
        QVERIFY(!controller.hasRepository());
        QCOMPARE(controller.state(), SettingsState{});
        QCOMPARE(failureOf(controller.setReserveRoute(ReserveRoute::reality, true)), QString());
        QCOMPARE(failureOf(controller.setCustomDns({QStringLiteral("10.0.0.1")})), QString());
        QCOMPARE(controller.state().reserveRoutes, ReserveRouteSet{ReserveRoute::reality});
        QCOMPARE(controller.state().protocol.dnsServers(), QStringList{QStringLiteral("10.0.0.1")});
    }

    void preferencesRestore() {
        StoreFolder dir;
        dir.writeConfig("{\"settings.preferences\":\"{\\\"localeCode\\\":\\\"de\\\","
                        "\\\"hapticsEnabled\\\":false,\\\"onboardingCompleted\\\":true}\"}");
        // The stored "de" comes back as "en": a language code that is not accepted falls back to
        // English. The other two fields are taken as stored.
        const PreferencesState expected{.hapticsEnabled = false,
                                        .localeCode = QStringLiteral("en"),
                                        .onboardingCompleted = true};
        // A store that is already there: the record is in place as soon as the controller is.
        PreferencesController immediate(readyStore(dir));
        // Checked without running an event loop, so the restore must have finished within the
        // constructor.
        QVERIFY(immediate.ready().isDone());
        QCOMPARE(immediate.state(), expected);

        // A store still loading: defaults first, then the stored record is published.
        Completion<std::shared_ptr<PrefsStore>> store;
        PreferencesController controller(store);
        PreferencesChanges changes(&controller);
        QCOMPARE(controller.state(), PreferencesState{});
        QVERIFY(!controller.ready().isDone());
        // The controller took its completion earlier, so completing this one has to reach it.
        // ready() is awaited before the restored state is checked.
        store.complete(dir.open());
        await(waitFor(controller.ready()));
        QCOMPARE(controller.state(), expected);
        // The whole record arrives as one change from the defaults, not as one change per field.
        QCOMPARE(changes.seen.size(), std::size_t(1));
        QCOMPARE(changes.seen[0].first, PreferencesState{});
    }

    void unreadablePreferencesGiveDefaults_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::newRow("not json") << QByteArray("{\"settings.preferences\":\"{locale\"}");
        QTest::newRow("not an object") << QByteArray("{\"settings.preferences\":\"[true]\"}");
        // The locale here is valid, but the wrong type beside it discards the entire record, so
        // "ru" must not show up in the state.
        QTest::newRow("wrong field type")
            << QByteArray("{\"settings.preferences\":\"{\\\"localeCode\\\":\\\"ru\\\","
                          "\\\"hapticsEnabled\\\":\\\"no\\\"}\"}");
        // The value is a JSON object where a string holding JSON is expected.
        QTest::newRow("record not a text") << QByteArray("{\"settings.preferences\":{}}");
        QTest::newRow("absent") << QByteArray("{}");
    }

    // Unlike SettingsController, this one falls back to defaults without reporting an error, and
    // ready() still succeeds. The file stays byte for byte as it was, so starting up does not
    // overwrite a record that could not be read.
    void unreadablePreferencesGiveDefaults() {
        QFETCH(QByteArray, config);
        StoreFolder dir;
        dir.writeConfig(config);
        UnhandledErrorTrap trap;
        PreferencesController controller(readyStore(dir));
        await(waitFor(controller.ready()));
        QCOMPARE(controller.state(), PreferencesState{});
        QVERIFY(trap.reports().isEmpty());
        QCOMPARE(dir.readConfig(), config);
    }

    void setLocalePersists() {
        StoreFolder dir;
        PreferencesController controller(readyStore(dir));
        await(waitFor(controller.ready()));
        PreferencesChanges changes(&controller);
        auto task = controller.setLocale(QStringLiteral("ru"));
        // Visible before the task is awaited, and published exactly once.
        QCOMPARE(controller.state().localeCode, QStringLiteral("ru"));
        QCOMPARE(changes.seen.size(), std::size_t(1));
        await(std::move(task));
        QCOMPARE(storedPreferences(dir),
                 QStringLiteral("{\"autoServerSwitch\":true,\"hapticsEnabled\":true,"
                                "\"localeCode\":\"ru\",\"privacyPolicyAccepted\":false,"
                                "\"onboardingCompleted\":false,\"autoReconnect\":false}"));
        // Codes are matched with regard to case: "RU" is not "ru" and falls back to "en".
        await(controller.setLocale(QStringLiteral("RU")));
        QCOMPARE(controller.state().localeCode, QStringLiteral("en"));
        // Clearing the locale is a value of its own: it is stored as null, not dropped from the
        // record and not turned into "en".
        await(controller.setLocale(std::nullopt));
        QCOMPARE(controller.state().localeCode, std::nullopt);
        QVERIFY(storedPreferences(dir).contains(QStringLiteral("\"localeCode\":null")));
    }

    void preferencesFailedSaveKeepsNewState() {
        StoreFolder dir;
        PreferencesController controller(readyStore(dir));
        await(waitFor(controller.ready()));
        QVERIFY(dir.blockWrites());
        // As with the other controller, a failed write is reported to the caller while the chosen
        // locale stays in effect.
        QVERIFY(!failureOf(controller.setLocale(QStringLiteral("ru"))).isEmpty());
        QCOMPARE(controller.state().localeCode, QStringLiteral("ru"));
    }

    // When the store cannot be opened, its error comes out of both ready() and the setter with the
    // message intact. The locale still changes in memory.
    void failedStoreFailsEveryPreferenceOperation() {
        auto store = Completion<std::shared_ptr<PrefsStore>>::failed(
            std::make_exception_ptr(FormatError(QStringLiteral("config.json is broken"))));
        PreferencesController controller(store);
        QCOMPARE(failureOf(waitFor(controller.ready())), QStringLiteral("config.json is broken"));
        QCOMPARE(failureOf(controller.setLocale(QStringLiteral("ru"))),
                 QStringLiteral("config.json is broken"));
        QCOMPARE(controller.state().localeCode, QStringLiteral("ru"));
    }

    // The choice made during loading has to win over the stored "en", while the accepted privacy
    // policy, which the user did not touch, must come from the file. Saving before the record is
    // read would lose that value.
    void localeChosenWhileStoreLoadsWinsAndKeepsCarriedValues() {
        StoreFolder dir;
        dir.writeConfig("{\"settings.preferences\":\"{\\\"localeCode\\\":\\\"en\\\","
                        "\\\"privacyPolicyAccepted\\\":true}\"}");
        Completion<std::shared_ptr<PrefsStore>> store;
        PreferencesController controller(store);
        // The state changes at once although the store is not there; the task can finish only
        // after the store is completed below.
        auto task = controller.setLocale(QStringLiteral("ru"));
        QCOMPARE(controller.state().localeCode, QStringLiteral("ru"));
        QVERIFY(!controller.ready().isDone());
        store.complete(dir.open());
        await(std::move(task));
        QCOMPARE(controller.state(), (PreferencesState{.localeCode = QStringLiteral("ru"),
                                                       .privacyPolicyAccepted = true}));
        // Confirms that the merged record was saved, not just held in memory.
        PreferencesController reread(readyStore(dir));
        await(waitFor(reread.ready()));
        QCOMPARE(reread.state(), controller.state());
    }

    void destroyedBeforeStoreIsReady() {
        StoreFolder dir;
        dir.writeConfig("{\"settings.preferences\":\"{\\\"localeCode\\\":\\\"ru\\\"}\"}");
        Completion<std::shared_ptr<PrefsStore>> store;
        Completion<> ready;
        {
            PreferencesController controller(store);
            // This copy outlives the controller and shows how its startup ended.
            ready = controller.ready();
        }
        // The store arrives after the controller is gone. Its continuation must not touch the
        // destroyed object, and ready must still complete without an error so that nobody waits
        // forever.
        store.complete(dir.open());
        QCOMPARE(failureOf(waitFor(ready)), QString());
    }

private:
    // Wraps a completion in a task, the type failureOf() takes. The completion is passed by value,
    // so the coroutine keeps its own copy while suspended.
    static QCoro::Task<> waitFor(Completion<> done) { co_await done; }
};

QTEST_GUILESS_MAIN(SettingsControllersTest)
#include "test_settings_controllers.moc"
