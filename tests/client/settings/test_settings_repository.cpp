/*
 * Pins down how settings travel between typed values and the JSON configuration on disk, and how
 * bad input is treated on the way. A test makes a StoreFolder, opens a store from it and hands
 * that to a SettingsRepository; where stored input matters, the raw configuration is written
 * before the store is opened. The saving tests await the returned tasks, then inspect the file or
 * read it through a second repository. Together the tests draw a line between record text that
 * can't be parsed, which gives defaults, and a value of the wrong type, which throws TypeError.
 */
#include "client/core/errors.h"
#include "client/settings/settings_repository.h"
#include "settings_test_support.h"

#include <QTest>

using namespace orvel;
using namespace orvel::testing;

class SettingsRepositoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Nothing is written before opening, so each value here comes from a fallback. Network quality
    // defaults to true and battery saver to false, so an absent flag can't simply be read as
    // false.
    void absentKeysGiveDefaults() {
        StoreFolder dir;
        SettingsRepository repository(dir.open());
        QCOMPARE(repository.loadProtocol(), ProtocolConfig{});
        QCOMPARE(repository.loadProtocol().dnsServers(),
                 (QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")}));
        QCOMPARE(repository.loadSplitTunnel(), SplitTunnelConfig{});
        QCOMPARE(repository.loadAutoConnect(), AutoConnectRules{});
        QCOMPARE(repository.loadBatterySaver(), false);
        QCOMPARE(repository.loadNetworkQuality(), true);
        // An absent accent is nullopt, not a default name, so a caller can tell that none was
        // stored.
        QCOMPARE(repository.loadAccent(), std::nullopt);
        QVERIFY(repository.loadReserveRoutes().empty());
    }

    void storedValuesAreRead() {
        StoreFolder dir;
        // The three records are JSON texts stored inside the outer JSON, hence the doubled
        // escaping. The accent and the flags are direct values.
        dir.writeConfig(
            "{\"settings_protocol\":\"{\\\"dnsOption\\\":\\\"google\\\",\\\"mtu\\\":1400.7}\","
            "\"settings_split_tunnel\":\"{\\\"mode\\\":\\\"selectedApps\\\"}\","
            "\"settings_auto_connect\":\"{\\\"connectOnLaunch\\\":true}\","
            "\"settings_accent\":\"mint\",\"settings_network_quality\":false,"
            "\"settings_battery_saver\":true,\"settings_reserve_route_reality\":false,"
            "\"settings_reserve_route_websocket\":true}");
        SettingsRepository repository(dir.open());
        const ProtocolConfig protocol = repository.loadProtocol();
        QCOMPARE(protocol.dnsOption, VpnDnsOption::google);
        // The fraction is cut off, not rounded: 1400.7 loads as 1400, where rounding would give
        // 1401.
        QCOMPARE(protocol.mtu, 1400);
        // The record holds the mode alone. Comparing the whole struct also proves that fields
        // missing from a record keep their defaults.
        QCOMPARE(repository.loadSplitTunnel(),
                 SplitTunnelConfig{.mode = SplitTunnelMode::selectedApps});
        QCOMPARE(repository.loadAutoConnect().connectOnLaunch, true);
        QCOMPARE(repository.loadAccent(), QStringLiteral("mint"));
        QCOMPARE(repository.loadNetworkQuality(), false);
        QCOMPARE(repository.loadBatterySaver(), true);
        // The set holds just the routes stored as true, so reality, stored as false, is left out.
        QCOMPARE(repository.loadReserveRoutes(), ReserveRouteSet{ReserveRoute::websocket});
    }

    void unreadableRecordTextsGiveDefaults() {
        StoreFolder dir;
        // The protocol record breaks off after a key, and the split tunnel record is valid JSON
        // but a list where an object is needed. Both count as unreadable and give defaults, not a
        // TypeError.
        dir.writeConfig("{\"settings_protocol\":\"{\\\"mtu\\\":\","
                        "\"settings_split_tunnel\":\"[\\\"selectedApps\\\"]\","
                        "\"settings_auto_connect\":\"\"}");
        SettingsRepository repository(dir.open());
        QCOMPARE(repository.loadProtocol(), ProtocolConfig{});
        QCOMPARE(repository.loadSplitTunnel(), SplitTunnelConfig{});
        QCOMPARE(repository.loadAutoConnect(), AutoConnectRules{});
    }

    // The rows cover two depths: a stored value that has the wrong type itself, and a record that
    // parses but holds a field of the wrong type. Both must throw, unlike text that doesn't parse
    // at all.
    void wrongTypesFail_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("load");
        QTest::newRow("battery saver as text")
            << QByteArray("{\"settings_battery_saver\":\"true\"}") << QStringLiteral("battery");
        QTest::newRow("network quality as number")
            << QByteArray("{\"settings_network_quality\":1}") << QStringLiteral("quality");
        QTest::newRow("accent as boolean")
            << QByteArray("{\"settings_accent\":true}") << QStringLiteral("accent");
        QTest::newRow("reserve route as text")
            << QByteArray("{\"settings_reserve_route_websocket\":\"true\"}")
            << QStringLiteral("routes");
        // The mtu inside would be a number as required. The row fails because the record is a
        // nested object and not a text that holds one.
        QTest::newRow("protocol record not a text")
            << QByteArray("{\"settings_protocol\":{\"mtu\":1}}") << QStringLiteral("protocol");
        QTest::newRow("protocol field of the wrong type")
            << QByteArray("{\"settings_protocol\":\"{\\\"mtu\\\":\\\"x\\\"}\"}")
            << QStringLiteral("protocol");
        QTest::newRow("split record not a text")
            << QByteArray("{\"settings_split_tunnel\":false}") << QStringLiteral("split");
        QTest::newRow("split packages not a list")
            << QByteArray("{\"settings_split_tunnel\":\"{\\\"packages\\\":1}\"}")
            << QStringLiteral("split");
        QTest::newRow("auto-connect flag as text")
            << QByteArray("{\"settings_auto_connect\":\"{\\\"connectOnBoot\\\":\\\"no\\\"}\"}")
            << QStringLiteral("auto");
    }

    void wrongTypesFail() {
        QFETCH(QByteArray, config);
        QFETCH(QString, load);
        StoreFolder dir;
        dir.writeConfig(config);
        SettingsRepository repository(dir.open());
        // Turns the row's name into one call that the throw check can wrap. Names without a branch
        // end in loadAutoConnect, so a new kind of row needs its own branch or it tests the wrong
        // loader.
        const auto run = [&] {
            if (load == QLatin1String("battery")) {
                repository.loadBatterySaver();
            } else if (load == QLatin1String("quality")) {
                repository.loadNetworkQuality();
            } else if (load == QLatin1String("accent")) {
                repository.loadAccent();
            } else if (load == QLatin1String("routes")) {
                repository.loadReserveRoutes();
            } else if (load == QLatin1String("protocol")) {
                repository.loadProtocol();
            } else if (load == QLatin1String("split")) {
                repository.loadSplitTunnel();
            } else {
                repository.loadAutoConnect();
            }
        };
        // Opening the store happens outside this check, so a wrong type must go unnoticed there
        // and throw on the load.
        QVERIFY_THROWS_EXCEPTION(TypeError, run());
        // Compares the bytes: a failed load must neither repair nor drop what the user had stored.
        QCOMPARE(dir.readConfig(), config);
    }

    void savesWriteCompactRecordsAndReadBack() {
        StoreFolder dir;
        SettingsRepository repository(dir.open());
        // Neither set is in alphabetical order, so a save that sorted them would show. The
        // backslashes test the escaping inside the nested JSON.
        const SplitTunnelConfig split{
            .mode = SplitTunnelMode::selectedApps,
            .type = SplitTunnelType::include,
            .selectedPackages = TextSet{QStringLiteral("C:\\b\\b.exe"), QStringLiteral("a.exe")},
            .domains = TextSet{QStringLiteral("z.example"), QStringLiteral("a.example")}};
        // An empty custom list must stay empty after reading back. Falling back to the default
        // servers here would override the user's choice.
        const ProtocolConfig protocol{.dnsOption = VpnDnsOption::custom, .customDns = {}};
        await(repository.saveSplitTunnel(split));
        await(repository.saveProtocol(protocol));
        await(repository.saveReserveRoute(ReserveRoute::reality, true));

        const ordered_json onDisk = dir.readConfigJson();
        // The comparison is on the exact text, so key order and the lack of spaces are part of the
        // format. The field selectedPackages is stored under the name "packages".
        QCOMPARE(textAt(onDisk, "settings_split_tunnel"),
                 QStringLiteral("{\"mode\":\"selectedApps\",\"type\":\"include\",\"packages\":"
                                "[\"C:\\\\b\\\\b.exe\",\"a.exe\"],\"domains\":[\"z.example\","
                                "\"a.example\"]}"));
        // Fields left at their defaults are written too, here mtu 1280 and keepalive 25.
        QCOMPARE(textAt(onDisk, "settings_protocol"),
                 QStringLiteral("{\"protocol\":\"wireGuard\",\"mtu\":1280,\"keepalive\":25,"
                                "\"dnsOption\":\"custom\",\"customDns\":[]}"));
        QCOMPARE(textAt(onDisk, "settings_reserve_route_reality"), QStringLiteral("true"));

        // A second store opened on the same folder has to take its values from disk, not from what
        // the first repository remembers.
        SettingsRepository reread(dir.open());
        const SplitTunnelConfig back = reread.loadSplitTunnel();
        QCOMPARE(back, split);
        // Compares the values themselves, so their order must survive as well, whatever TextSet's
        // own equality looks at.
        QCOMPARE(back.selectedPackages.values(), split.selectedPackages.values());
        QCOMPARE(reread.loadProtocol(), protocol);
        QVERIFY(reread.loadProtocol().dnsServers().isEmpty());
        QCOMPARE(reread.loadReserveRoutes(), ReserveRouteSet{ReserveRoute::reality});
    }

    void saveFailureReachesTheCaller() {
        StoreFolder dir;
        SettingsRepository repository(dir.open());
        QVERIFY(dir.blockWrites());
        // An empty text from failureOf means success, so these lines demand that the returned task
        // carries the write error to whoever awaits it.
        QVERIFY(!failureOf(repository.saveReserveRoute(ReserveRoute::websocket, true)).isEmpty());
        QVERIFY(!failureOf(repository.saveSplitTunnel(SplitTunnelConfig{})).isEmpty());
        QVERIFY(dir.unblockWrites());
        // The same repository must work again once writes are possible: an earlier failure doesn't
        // block later saves.
        QCOMPARE(failureOf(repository.saveProtocol(ProtocolConfig{})), QString());
        // The save of this route reported a failure, yet its value stays in effect for later loads
        // from the same repository.
        QCOMPARE(repository.loadReserveRoutes(), ReserveRouteSet{ReserveRoute::websocket});
    }
};

QTEST_GUILESS_MAIN(SettingsRepositoryTest)
#include "test_settings_repository.moc"
