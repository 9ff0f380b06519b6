/*
 * Checks how the settings records turn stored text into values and back, and how they compare,
 * copy and map names. The table-driven reading tests send raw bytes through readAs, which decodes
 * them with the repository's own decoder, builds one record and writes it out again as compact
 * JSON, so a whole record is judged by one text comparison. The remaining tests call the records
 * and the name helpers directly. Test functions share only the constant texts at the top, so they
 * can run alone or in any order.
 */
#include "client/core/errors.h"
#include "client/settings/auto_connect_rules.h"
#include "client/settings/preferences_state.h"
#include "client/settings/protocol_config.h"
#include "client/settings/reserve_route.h"
#include "client/settings/settings_repository.h"
#include "client/settings/settings_state.h"
#include "client/settings/split_tunnel_config.h"

#include <QTest>

using namespace orvel;

namespace {

// Expected texts are compared byte for byte, so key order, spacing and explicit nulls here must
// match what toJson writes. A record that gains a field or changes a default needs its text here
// changed too, and many rows below depend on it.
const QByteArray defaultSplit =
    "{\"mode\":\"allTraffic\",\"type\":\"exclude\",\"packages\":[],\"domains\":[]}";
const QByteArray defaultProtocol = "{\"protocol\":\"wireGuard\",\"mtu\":1280,\"keepalive\":25,"
                                   "\"dnsOption\":\"cloudflare\",\"customDns\":[\"1.1.1.1\","
                                   "\"1.0.0.1\"]}";
const QByteArray defaultAuto =
    "{\"connectOnLaunch\":false,\"connectOnBoot\":false,\"reconnectOnNetworkChange\":true}";
const QByteArray defaultPrefs =
    "{\"autoServerSwitch\":true,\"hapticsEnabled\":true,\"localeCode\":null,"
    "\"privacyPolicyAccepted\":false,\"onboardingCompleted\":false,\"autoReconnect\":false}";
// Stands in for a thrown TypeError in an expected column. It cannot be mistaken for a record's
// text, because those begin with a brace.
const QByteArray typeError = "TypeError";

// Reads a stored text the way the repository does and gives the record's compact JSON text, or
// "TypeError". Anything else thrown escapes and fails the test.
template <typename Record> QByteArray readAs(const QByteArray &stored) {
    try {
        // The decoder yields nothing when the text is not a JSON object. That case takes the
        // default record in the next step, so unreadable text and an object with no known keys end
        // the same way.
        const auto object = SettingsRepository::_decode(QString::fromUtf8(stored));
        const Record record = object ? Record::fromJson(*object) : Record{};
        // Writing the record out again shows every field it serializes, so a row about one field
        // also proves that the others kept their defaults.
        return toJsonText(record.toJson()).toUtf8();
    } catch (const TypeError &) {
        return typeError;
    }
}

// Picks the record type at run time, since a data table can carry a name but not a template
// argument. The argument count keeps this overload apart from the template.
QByteArray readAs(const QString &record, const QByteArray &stored) {
    if (record == QLatin1String("split")) {
        return readAs<SplitTunnelConfig>(stored);
    }
    if (record == QLatin1String("protocol")) {
        return readAs<ProtocolConfig>(stored);
    }
    if (record == QLatin1String("auto")) {
        return readAs<AutoConnectRules>(stored);
    }
    // Any other name lands here, so a misspelt record name in a row is read as preferences rather
    // than reported.
    return readAs<PreferencesState>(stored);
}

// Builds lists inside lists: nested(2, "1") gives [[1]]. An empty inner text leaves an empty list
// at the centre.
QByteArray nested(int depth, const QByteArray &inner) {
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot without that ending, which then runs once per row.
class SettingsRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reading_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("expected");
        // Converts the record name to QString because QFETCH needs the value's type to match the
        // column's declared type exactly.
        const auto row = [](const char *name, const char *record, const QByteArray &stored,
                            const QByteArray &expected) {
            QTest::newRow(name) << QString::fromLatin1(record) << stored << expected;
        };

        row("split: only mode", "split", "{\"mode\":\"selectedApps\"}",
            "{\"mode\":\"selectedApps\",\"type\":\"exclude\",\"packages\":[],\"domains\":[]}");
        // Backslashes are escaped twice, once for C++ and once for JSON: four in the source are
        // two in the stored text and one in the path.
        row("split: all fields", "split",
            "{\"mode\":\"selectedApps\",\"type\":\"include\",\"packages\":[\"C:\\\\A\\\\a.exe\","
            "\"b.exe\"],\"domains\":[\"example.com\"]}",
            "{\"mode\":\"selectedApps\",\"type\":\"include\",\"packages\":[\"C:\\\\A\\\\a.exe\","
            "\"b.exe\"],\"domains\":[\"example.com\"]}");
        row("split: names are case-sensitive", "split",
            "{\"mode\":\"SelectedApps\",\"type\":\"Include\"}", defaultSplit);
        // For the split record a mode or type that is not text falls back to its default. The
        // protocol record is stricter: a number for its protocol is a type error.
        row("split: non-text enumerations read as defaults", "split",
            "{\"mode\":1,\"type\":[\"include\"]}", defaultSplit);
        // Elements that are not text are passed over one by one, and the rest keep the order of
        // first appearance. The second "a.exe" adds nothing, which leaves "a.exe" and then
        // "/usr/bin/b".
        row("split: element rubbish skipped, duplicates kept once", "split",
            "{\"packages\":[1,null,\"a.exe\",{\"x\":1},\"/usr/bin/b\",\"a.exe\",true],"
            "\"domains\":[false,\"x.org\",[\"y.org\"]]}",
            "{\"mode\":\"allTraffic\",\"type\":\"exclude\",\"packages\":[\"a.exe\","
            "\"/usr/bin/b\"],\"domains\":[\"x.org\"]}");
        // Leniency covers the elements, not the container: a single text in place of a list
        // rejects the whole record.
        row("split: packages not a list", "split", "{\"packages\":\"a.exe\"}", typeError);
        row("split: domains not a list", "split", "{\"domains\":{\"a\":1}}", typeError);
        // A null field reads like a missing one, even where another wrong type, such as an object
        // for domains, is an error.
        row("split: nulls are absent", "split",
            "{\"mode\":null,\"type\":null,\"packages\":null,\"domains\":null}", defaultSplit);
        row("split: not json", "split", "mode=selectedApps", defaultSplit);
        row("split: not an object", "split", "[\"selectedApps\"]", defaultSplit);

        row("protocol: unknown dns option", "protocol", "{\"dnsOption\":\"quad9\"}",
            defaultProtocol);
        // Fractions are cut toward zero, so -3.9 becomes -3 and not -4. A negative keepalive is
        // kept as it is.
        row("protocol: numbers truncated", "protocol",
            "{\"protocol\":\"ikev2\",\"mtu\":1400.7,\"keepalive\":-3.9}",
            "{\"protocol\":\"ikev2\",\"mtu\":1400,\"keepalive\":-3,\"dnsOption\":\"cloudflare\","
            "\"customDns\":[\"1.1.1.1\",\"1.0.0.1\"]}");
        // Values outside the 32-bit signed range stop at its nearest end. Both signs are covered:
        // 1e300 gives 2147483647, and the large negative number gives -2147483648.
        row("protocol: numbers held to range", "protocol",
            "{\"mtu\":1e300,\"keepalive\":-18446744073709551615}",
            "{\"protocol\":\"wireGuard\",\"mtu\":2147483647,\"keepalive\":-2147483648,"
            "\"dnsOption\":\"cloudflare\",\"customDns\":[\"1.1.1.1\",\"1.0.0.1\"]}");
        // This number is the largest unsigned 64-bit value. A plain narrowing cast would turn it
        // into -1, so the expected 2147483647 shows that the range is checked before the
        // conversion.
        row("protocol: huge unsigned held to range", "protocol", "{\"mtu\":18446744073709551615}",
            "{\"protocol\":\"wireGuard\",\"mtu\":2147483647,\"keepalive\":25,"
            "\"dnsOption\":\"cloudflare\",\"customDns\":[\"1.1.1.1\",\"1.0.0.1\"]}");
        // An unknown name is still text, so it gives the default protocol. Only a value of another
        // JSON type is an error.
        row("protocol: unknown protocol name", "protocol", "{\"protocol\":\"OpenVpn\"}",
            defaultProtocol);
        row("protocol: mtu as text", "protocol", "{\"mtu\":\"1400\"}", typeError);
        row("protocol: keepalive as boolean", "protocol", "{\"keepalive\":true}", typeError);
        row("protocol: protocol as number", "protocol", "{\"protocol\":3}", typeError);
        row("protocol: dns option as boolean", "protocol", "{\"dnsOption\":false}", typeError);
        row("protocol: empty custom texts dropped", "protocol",
            "{\"dnsOption\":\"custom\",\"customDns\":[\"\",\"9.9.9.9\"]}",
            "{\"protocol\":\"wireGuard\",\"mtu\":1280,\"keepalive\":25,\"dnsOption\":\"custom\","
            "\"customDns\":[\"9.9.9.9\"]}");
        // A list that is present but has no elements is kept. Only an absent or null list brings
        // in the two default addresses.
        row("protocol: empty custom list stays empty", "protocol",
            "{\"dnsOption\":\"custom\",\"customDns\":[]}",
            "{\"protocol\":\"wireGuard\",\"mtu\":1280,\"keepalive\":25,\"dnsOption\":\"custom\","
            "\"customDns\":[]}");
        // Unlike packages and domains, one element that is not text rejects the whole record, even
        // though the first address is good.
        row("protocol: custom element not text", "protocol", "{\"customDns\":[\"1.1.1.1\",5]}",
            typeError);
        row("protocol: custom list as text", "protocol", "{\"customDns\":\"1.1.1.1\"}", typeError);

        row("auto: one field", "auto", "{\"connectOnBoot\":true}",
            "{\"connectOnLaunch\":false,\"connectOnBoot\":true,\"reconnectOnNetworkChange\":"
            "true}");
        row("auto: text flag", "auto", "{\"connectOnLaunch\":\"yes\"}", typeError);
        // Flags accept only JSON booleans. Zero is not taken as false, nor is the text "false" in
        // the preferences row further down.
        row("auto: number flag", "auto", "{\"reconnectOnNetworkChange\":0}", typeError);

        // A language other than the supported ones becomes "en", while null stays null. A stored
        // choice and no choice therefore remain distinct.
        row("prefs: other language reads as en", "prefs", "{\"localeCode\":\"de\"}",
            "{\"autoServerSwitch\":true,\"hapticsEnabled\":true,\"localeCode\":\"en\","
            "\"privacyPolicyAccepted\":false,\"onboardingCompleted\":false,\"autoReconnect\":"
            "false}");
        row("prefs: ru stays", "prefs", "{\"localeCode\":\"ru\",\"onboardingCompleted\":true}",
            "{\"autoServerSwitch\":true,\"hapticsEnabled\":true,\"localeCode\":\"ru\","
            "\"privacyPolicyAccepted\":false,\"onboardingCompleted\":true,\"autoReconnect\":"
            "false}");
        row("prefs: null locale is nothing", "prefs", "{\"localeCode\":null}", defaultPrefs);
        row("prefs: locale as number", "prefs", "{\"localeCode\":5}", typeError);
        row("prefs: text flag", "prefs", "{\"hapticsEnabled\":\"false\"}", typeError);
        row("prefs: not json", "prefs", "{\"localeCode\":", defaultPrefs);
    }

    void reading() {
        QFETCH(QString, record);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, expected);
        QCOMPARE(readAs(record, stored), expected);
    }

    // Every reader over inputs no writer of ours produces: each ends in the defaults (text that
    // is not a JSON object) or a type error, never anything else.
    void malformedInputs_data() {
        // One stored text is fed to all four readers, so each row carries one expected result per
        // record.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("split");
        QTest::addColumn<QByteArray>("protocol");
        QTest::addColumn<QByteArray>("autoConnect");
        QTest::addColumn<QByteArray>("prefs");
        const auto allDefaults = [](const char *name, const QByteArray &stored) {
            QTest::newRow(name) << stored << defaultSplit << defaultProtocol << defaultAuto
                                << defaultPrefs;
        };
        allDefaults("empty", "");
        allDefaults("truncated object", "{\"mode\":\"selectedApps\",\"packages\":[\"a");
        allDefaults("truncated escape", "{\"mode\":\"\\u00");
        // The length is given because the first byte is zero. Built from the plain literal, the
        // array would end there and hold nothing.
        allDefaults("binary", QByteArray("\x00\x01\xff\xfe\x80{}", 7));
        // This is valid JSON, but the value is a text that happens to contain braces. It is not
        // decoded a second time.
        allDefaults("text", "\"{}\"");
        // The exponent is far beyond what a double can hold. The result must still be the defaults
        // and not some other exception, which readAs would let through.
        allDefaults("number", "1e999999");
        // A parser or destructor that recurses once per level could exhaust the stack at this
        // depth, so the row also checks that the process survives.
        allDefaults("deep nesting", nested(200000, ""));
        allDefaults("deep unterminated nesting", QByteArray(200000, '{'));
        allDefaults("huge text", "\"" + QByteArray(1024 * 1024, 'x') + "\"");
        // Content after a complete object makes the whole text unreadable. The first object is not
        // used on its own.
        allDefaults("two objects", "{}{}");
        // This text does decode, so the records themselves ignore the unknown key.
        allDefaults("unrelated object", "{\"zzz\":[1,2,3]}");

        // Each reader looks only at its own keys in this shared object. The split record fails
        // because of packages and domains, since its wrong mode and type alone would read as
        // defaults.
        QTest::newRow("every field of the wrong type")
            << QByteArray("{\"mode\":[],\"type\":{},\"packages\":{},\"domains\":1,"
                          "\"protocol\":[],\"mtu\":{},\"keepalive\":\"x\",\"dnsOption\":1,"
                          "\"customDns\":{},\"connectOnLaunch\":\"x\",\"connectOnBoot\":1,"
                          "\"reconnectOnNetworkChange\":[],\"autoServerSwitch\":1,"
                          "\"hapticsEnabled\":\"\",\"localeCode\":[],"
                          "\"privacyPolicyAccepted\":{},\"onboardingCompleted\":0,"
                          "\"autoReconnect\":\"true\"}")
            << typeError << typeError << typeError << typeError;
        // The outer value is an object, yet the depth makes the decoder give nothing for the whole
        // text. All four records are therefore defaults, including those whose fields hold the
        // wrong type.
        QTest::newRow("deep nesting inside fields")
            << QByteArray("{\"packages\":" + nested(100000, "\"a\"") +
                          ",\"customDns\":" + nested(100000, "\"a\"") +
                          ",\"connectOnBoot\":" + nested(100000, "") + "}")
            << defaultSplit << defaultProtocol << defaultAuto << defaultPrefs;
        // At 500 levels the text decodes and the field rules apply. The only element of packages
        // is itself a list and is skipped, which leaves the default split. The same shape in
        // customDns is an error, as is a list for connectOnBoot. Preferences has no key here and
        // stays at its defaults.
        QTest::newRow("nesting within the limit inside fields")
            << QByteArray("{\"packages\":" + nested(500, "\"a\"") + ",\"customDns\":" +
                          nested(500, "\"a\"") + ",\"connectOnBoot\":" + nested(500, "") + "}")
            << defaultSplit << typeError << typeError << defaultPrefs;

        QByteArray manyPackages = "{\"packages\":[";
        // Writes p0 to p9999 twice over, 20000 elements in all. Item 10000 is p0 again, so the
        // whole second half consists of duplicates.
        for (int i = 0; i < 20000; ++i) {
            manyPackages += (i ? ",\"p" : "\"p") + QByteArray::number(i % 10000) + "\"";
        }
        manyPackages += "]}";
        QByteArray expectedSplit = "{\"mode\":\"allTraffic\",\"type\":\"exclude\",\"packages\":[";
        // The first half in its original order is what must remain. The size also makes a slow
        // duplicate search noticeable.
        for (int i = 0; i < 10000; ++i) {
            expectedSplit += (i ? ",\"p" : "\"p") + QByteArray::number(i) + "\"";
        }
        expectedSplit += "],\"domains\":[]}";
        QTest::newRow("huge list with duplicates")
            << manyPackages << expectedSplit << defaultProtocol << defaultAuto << defaultPrefs;
    }

    void malformedInputs() {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, split);
        QFETCH(QByteArray, protocol);
        QFETCH(QByteArray, autoConnect);
        QFETCH(QByteArray, prefs);
        // A failing QCOMPARE leaves the function at once, so a mismatch in one record hides the
        // results of those after it in the same row.
        QCOMPARE(readAs<SplitTunnelConfig>(stored), split);
        QCOMPARE(readAs<ProtocolConfig>(stored), protocol);
        QCOMPARE(readAs<AutoConnectRules>(stored), autoConnect);
        QCOMPARE(readAs<PreferencesState>(stored), prefs);
    }

    // Calls fromJson without the decoder, which would turn these values into defaults before a
    // record saw them. At this level a top-level null is an error too, although a null field
    // counts as absent.
    void notAnObjectIsATypeError() {
        for (const char *text : {"[]", "1", "\"x\"", "null", "true"}) {
            const ordered_json json = ordered_json::parse(text);
            QVERIFY_THROWS_EXCEPTION(TypeError, SplitTunnelConfig::fromJson(json));
            QVERIFY_THROWS_EXCEPTION(TypeError, ProtocolConfig::fromJson(json));
            QVERIFY_THROWS_EXCEPTION(TypeError, AutoConnectRules::fromJson(json));
            QVERIFY_THROWS_EXCEPTION(TypeError, PreferencesState::fromJson(json));
        }
    }

    void roundTrips() {
        // The packages and domains are deliberately not in alphabetical order, so a set that
        // sorted its contents would fail the order checks below.
        const SplitTunnelConfig split{
            .mode = SplitTunnelMode::selectedApps,
            .type = SplitTunnelType::include,
            .selectedPackages = TextSet{QStringLiteral("C:\\Program Files\\Z\\z.exe"),
                                        QStringLiteral("a.exe"), QStringLiteral("/opt/m/m")},
            .domains = TextSet{QStringLiteral("b.example"), QStringLiteral("a.example")},
        };
        const QString splitText = toJsonText(split.toJson());
        // The decoder's result is used without a check, which is valid only because toJson
        // produced an object.
        const SplitTunnelConfig splitBack =
            SplitTunnelConfig::fromJson(*SettingsRepository::_decode(splitText));
        // Equality of the sets ignores order, so this comparison alone would pass on reordered
        // elements. The comparisons of values() close that gap.
        QCOMPARE(splitBack, split);
        // Order survives, not only membership.
        QCOMPARE(splitBack.selectedPackages.values(), split.selectedPackages.values());
        QCOMPARE(splitBack.domains.values(), split.domains.values());
        QCOMPARE(toJsonText(splitBack.toJson()), splitText);

        const ProtocolConfig protocol{.protocol = VpnProtocol::openVpn,
                                      .mtu = 1420,
                                      .keepalive = 10,
                                      .dnsOption = VpnDnsOption::custom,
                                      .customDns = {QStringLiteral("9.9.9.9")}};
        // This trip skips the text stage and passes the JSON value straight across.
        QCOMPARE(ProtocolConfig::fromJson(protocol.toJson()), protocol);
        // Fixes the stored form itself. A key renamed in both toJson and fromJson would survive
        // the round trip but make existing settings unreadable.
        QCOMPARE(toJsonText(protocol.toJson()),
                 QStringLiteral("{\"protocol\":\"openVpn\",\"mtu\":1420,\"keepalive\":10,"
                                "\"dnsOption\":\"custom\",\"customDns\":[\"9.9.9.9\"]}"));

        // Both given flags are the opposite of their defaults, so a flag lost on the way would
        // come back different. The omitted connectOnBoot keeps its default.
        const AutoConnectRules rules{.connectOnLaunch = true, .reconnectOnNetworkChange = false};
        QCOMPARE(AutoConnectRules::fromJson(rules.toJson()), rules);

        const PreferencesState prefs{.hapticsEnabled = false,
                                     .localeCode = QStringLiteral("ru"),
                                     .privacyPolicyAccepted = true,
                                     .autoReconnect = true};
        QCOMPARE(PreferencesState::fromJson(prefs.toJson()), prefs);
        // The default has no locale, so this covers writing nothing as null and reading it back as
        // nothing.
        QCOMPARE(PreferencesState::fromJson(PreferencesState{}.toJson()), PreferencesState{});
        QCOMPARE(toJsonText(PreferencesState{}.toJson()).toUtf8(), defaultPrefs);

        // Non-ASCII texts survive the trip.
        const SplitTunnelConfig unicode{.selectedPackages = TextSet{QStringLiteral(
                                            "C:\\Users\\\u0418\u0432\u0430\u043d\\app.exe")}};
        // Goes through text, unlike the protocol trip, because encoding problems can only appear
        // once the value is written out and parsed.
        QCOMPARE(
            SplitTunnelConfig::fromJson(*SettingsRepository::_decode(toJsonText(unicode.toJson()))),
            unicode);
    }

    void equality() {
        const SplitTunnelConfig ab{.selectedPackages =
                                       TextSet{QStringLiteral("a"), QStringLiteral("b")}};
        const SplitTunnelConfig ba{.selectedPackages =
                                       TextSet{QStringLiteral("b"), QStringLiteral("a")}};
        // Packages compare as a set: the same members in another order are equal. The checks that
        // follow change one thing at a time to show that type, members and domains each count.
        QCOMPARE(ab, ba);
        QVERIFY(!(ab == ab.copyWith({.type = SplitTunnelType::include})));
        QVERIFY(!(ab == SplitTunnelConfig{.selectedPackages = TextSet{QStringLiteral("a")}}));
        QVERIFY(!(ab == ab.copyWith({.domains = TextSet{QStringLiteral("a")}})));

        // The DNS list is a list: order matters.
        const ProtocolConfig one{.customDns = {QStringLiteral("1"), QStringLiteral("2")}};
        // The list is wrapped in an explicit QStringList so that the two texts form one given
        // value. Order counts here because the first and second DNS servers are distinct
        // positions.
        QVERIFY(!(one == one.copyWith({.customDns = QStringList{QStringLiteral("2"),
                                                                QStringLiteral("1")}})));

        // The whole state compares through the records it contains, so a change in one member must
        // make two states unequal.
        SettingsState state;
        QCOMPARE(state, SettingsState{});
        QVERIFY(!(state ==
                  state.copyWith({.reserveRoutes = ReserveRouteSet{ReserveRoute::websocket}})));
        QVERIFY(!(state == state.copyWith({.accentSeed = QStringLiteral("mint")})));
        // The order-blind comparison of packages carries upward: states holding ab and ba are
        // equal.
        QCOMPARE(state.copyWith({.splitTunnel = ba}), state.copyWith({.splitTunnel = ab}));
    }

    void copyWithKeepsWhatIsNotGiven() {
        // Both fields differ from their defaults. If copyWith started from a fresh record instead
        // of this one, the checks below would see the defaults return.
        const PreferencesState ru{.localeCode = QStringLiteral("ru"), .autoReconnect = true};
        QCOMPARE(ru.copyWith({.hapticsEnabled = false}).localeCode, QStringLiteral("ru"));
        // Given as nothing clears it; not given keeps it.
        QCOMPARE(ru.copyWith({.localeCode = std::optional<QString>{}}).localeCode, std::nullopt);
        // Clearing the locale must not disturb its neighbours, so autoReconnect is still true.
        QCOMPARE(ru.copyWith({.localeCode = std::optional<QString>{}}).autoReconnect, true);

        const SplitTunnelConfig split{.type = SplitTunnelType::include,
                                      .domains = TextSet{QStringLiteral("x.org")}};
        const SplitTunnelConfig on = split.copyWith({.mode = SplitTunnelMode::selectedApps});
        QCOMPARE(on.type, SplitTunnelType::include);
        QCOMPARE(on.domains, split.domains);
        // Selecting apps as the mode is enough to enable split tunnelling, even though this record
        // lists no packages.
        QVERIFY(on.isEnabled());

        const ProtocolConfig p = ProtocolConfig{}.copyWith({.mtu = 1500});
        QCOMPARE(p.mtu, 1500);
        // Changing the MTU leaves the DNS list at its default, which is not empty.
        QCOMPARE(p.customDns, ProtocolConfig{}.customDns);
    }

    void dnsServers_data() {
        // The option travels through the table as an int and is cast back in dnsServers(), so each
        // row must hold the value of a real enumerator.
        QTest::addColumn<int>("option");
        QTest::addColumn<QStringList>("custom");
        QTest::addColumn<QStringList>("expected");
        const QStringList mine{QStringLiteral("10.0.0.53")};
        // A custom address is supplied to the fixed options as well, to show that it does not
        // replace or join their own pair.
        QTest::newRow("cloudflare ignores custom")
            << int(VpnDnsOption::cloudflare) << mine
            << QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};
        QTest::newRow("google") << int(VpnDnsOption::google) << mine
                                << QStringList{QStringLiteral("8.8.8.8"),
                                               QStringLiteral("8.8.4.4")};
        QTest::newRow("custom") << int(VpnDnsOption::custom) << mine << mine;
        // An empty custom list gives an empty result and does not fall back to the Cloudflare
        // pair.
        QTest::newRow("custom empty means automatic")
            << int(VpnDnsOption::custom) << QStringList() << QStringList();
    }

    void dnsServers() {
        QFETCH(int, option);
        QFETCH(QStringList, custom);
        QFETCH(QStringList, expected);
        const ProtocolConfig config{.dnsOption = static_cast<VpnDnsOption>(option),
                                    .customDns = custom};
        QCOMPARE(config.dnsServers(), expected);
    }

    void names() {
        // A missing name gives the default protocol, just as an unknown one does. Matching is
        // exact, so "IKEV2" is unknown too and gives wireGuard.
        QCOMPARE(protocolFromName(std::nullopt), VpnProtocol::wireGuard);
        QCOMPARE(protocolFromName(QStringLiteral("ikev2")), VpnProtocol::ikev2);
        QCOMPARE(protocolFromName(QStringLiteral("openVpn")), VpnProtocol::openVpn);
        QCOMPARE(protocolFromName(QStringLiteral("IKEV2")), VpnProtocol::wireGuard);
        QCOMPARE(dnsOptionFromName(std::nullopt), VpnDnsOption::cloudflare);
        QCOMPARE(dnsOptionFromName(QStringLiteral("google")), VpnDnsOption::google);
        QCOMPARE(dnsOptionFromName(QStringLiteral("custom")), VpnDnsOption::custom);
        QCOMPARE(dnsOptionFromName(QStringLiteral("")), VpnDnsOption::cloudflare);
        // Checks that toName and protocolFromName undo each other. A new protocol must be added to
        // this list by hand to be covered.
        for (VpnProtocol p : {VpnProtocol::wireGuard, VpnProtocol::openVpn, VpnProtocol::ikev2}) {
            QCOMPARE(protocolFromName(toName(p)), p);
        }

        QCOMPARE(reserveRouteFromName(QStringLiteral("reality")), ReserveRoute::reality);
        QCOMPARE(reserveRouteFromName(QStringLiteral("websocket")), ReserveRoute::websocket);
        // Route names have no default: an unknown one gives nothing, and the caller has to handle
        // that. Protocol and DNS names differ in this, as they always yield a value.
        QCOMPARE(reserveRouteFromName(QStringLiteral("WebSocket")), std::nullopt);
        QCOMPARE(reserveRouteLabel(ReserveRoute::reality), QStringLiteral("TCP / REALITY"));
        QCOMPARE(reserveRouteLabel(ReserveRoute::websocket), QStringLiteral("WebSocket / TLS"));
        QCOMPARE(reserveRouteKey(ReserveRoute::websocket),
                 QStringLiteral("settings_reserve_route_websocket"));

        // Windows and Unix style absolute paths both count, and the answer comes from the text
        // alone. A bare file name does not count.
        QVERIFY(isExecutablePath(QStringLiteral("C:\\x\\a.exe")));
        QVERIFY(isExecutablePath(QStringLiteral("/usr/bin/a")));
        QVERIFY(!isExecutablePath(QStringLiteral("a.exe")));
    }

    void supportedLocales_data() {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<std::optional<QString>>("expected");
        const auto text = [](const char *s) { return std::optional<QString>(QString(s)); };
        // No code stays no code. Only a code that is present but unsupported is replaced with
        // "en".
        QTest::newRow("nothing") << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("ru") << text("ru") << text("ru");
        QTest::newRow("en") << text("en") << text("en");
        // Locale codes are case-sensitive as well, so "RU" is treated like any unsupported
        // language.
        QTest::newRow("RU") << text("RU") << text("en");
        QTest::newRow("de") << text("de") << text("en");
        QTest::newRow("empty") << text("") << text("en");
    }

    void supportedLocales() {
        QFETCH(std::optional<QString>, code);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(supportedLocale(code), expected);
    }
};

// Supplies main with a QCoreApplication, so the tests need no display. The .moc include after it
// is required because a class with Q_OBJECT is defined in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(SettingsRecordsTest)
#include "test_settings_records.moc"
