#include "client/core/errors.h"
#include "client/core/prefs.h"
#include "client/tunnel/vless_profile.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace orvel;
using orvel::testing::await;

namespace {

const QString kUuid = QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");
const QString kPbk = QStringLiteral("yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc");

// A link to edge.example:443 with the given query (no leading "?").
QString link(const QString &query) {
    QString text = QStringLiteral("vless://%1@edge.example:443").arg(kUuid);
    if (!query.isEmpty()) {
        text += QStringLiteral("?") + query;
    }
    return text;
}

QString reality(const QString &extra) {
    return link(QStringLiteral("security=reality&pbk=%1").arg(kPbk) + extra);
}

// The expected outbound: the start every one shares, then the members given.
QString outbound(const QString &rest, const QString &server = QStringLiteral("edge.example"),
                 const QString &uuid = kUuid) {
    return QStringLiteral(R"({"type":"vless","tag":"proxy","server":"%1","server_port":443,)"
                          R"("uuid":"%2")")
               .arg(server, uuid) +
           rest + QStringLiteral("}");
}

QString realityTls(const QString &utls, const QString &sid) {
    return QStringLiteral(R"(,"tls":{"enabled":true,"server_name":"edge.example",%1)"
                          R"("reality":{"enabled":true,"public_key":"%2","short_id":"%3"}})")
        .arg(utls, kPbk, sid);
}

QString pretty(const ordered_json &json) {
    return QString::fromStdString(json.dump(2));
}

QString pretty(const QString &jsonText) {
    return pretty(ordered_json::parse(jsonText.toStdString()));
}

// The key of the failure of parse, or "<accepted>".
QString refusalOf(const QString &text) {
    try {
        VlessProfile::parse(text);
        return QStringLiteral("<accepted>");
    } catch (const FormatError &e) {
        return e.message();
    }
}

QByteArray readBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<unreadable>");
    }
    return file.readAll();
}

void writeBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString storedProfiles(const std::shared_ptr<PrefsStore> &store) {
    return store->getString(VlessProfilesController::kStoreKey).value_or(QStringLiteral("<none>"));
}

} // namespace

class VlessProfileTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString appData() const { return m_root.filePath(QStringLiteral("roaming")); }
    QString configPath() const { return appData() + QStringLiteral("/OrvelVPN/config.json"); }

    // A config.json whose `vless_profiles` holds the given JSON value.
    void storeProfilesValue(const ordered_json &value) {
        ordered_json file = ordered_json::object();
        file["vless_profiles"] = value;
        writeBytes(configPath(), QByteArray::fromStdString(file.dump(2)));
    }

private slots:
    void init() {
        QVERIFY(m_root.isValid());
        QDir(appData()).removeRecursively();
        qputenv("APPDATA", appData().toUtf8());
        qunsetenv("LOCALAPPDATA");
    }

    void acceptedLinks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("reality, empty fp and sid: no utls, empty short id")
            << reality("&sid=&fp=") << outbound(realityTls(QString(), QString()));
        QTest::newRow("reality without fp: chrome fingerprint")
            << reality("&sid=0123456789abcdef")
            << outbound(realityTls(R"("utls":{"enabled":true,"fingerprint":"chrome"},)",
                                   "0123456789abcdef"));
        QTest::newRow("reality with fp, sid of one byte, raw type, vision")
            << reality("&sid=A1&fp=firefox&type=raw&flow=xtls-rprx-vision")
            << outbound(R"(,"flow":"xtls-rprx-vision")" +
                        realityTls(R"("utls":{"enabled":true,"fingerprint":"firefox"},)", "A1"));
        QTest::newRow("tls without fp: no utls") << link("security=tls")
                                                 << outbound(R"(,"tls":{"enabled":true,)"
                                                             R"("server_name":"edge.example"})");
        QTest::newRow("tls: sni first, alpn pieces kept, fp")
            << link("security=tls&sni=front.example&serverName=other.example&alpn=h2,,http/1.1"
                    "&fp=safari")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"front.example",)"
                        R"("alpn":["h2","","http/1.1"],)"
                        R"("utls":{"enabled":true,"fingerprint":"safari"}})");
        QTest::newRow("tls: serverName without sni; empty alpn left out")
            << link("security=tls&serverName=other.example&alpn=")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"other.example"})");
        QTest::newRow("tls: an empty sni falls back to the host, not to serverName")
            << link("security=tls&sni=&serverName=other.example")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"edge.example"})");
        QTest::newRow("plain tcp with every harmless parameter")
            << link("type=tcp&encryption=none&headerType=none&security=none&flow="
                    "&allowInsecure=0&insecure=false&spx=%2F&packetEncoding=xudp") +
                   QStringLiteral("#Frankfurt 1")
            << outbound(R"(,"packet_encoding":"xudp")");
        QTest::newRow("empty encryption and headerType, path /, packetaddr")
            << QStringLiteral("vless://%1@edge.example:443/?encryption=&headerType="
                              "&packetEncoding=packetaddr")
                   .arg(kUuid)
            << outbound(R"(,"packet_encoding":"packetaddr")");
        QTest::newRow("ws without path: /")
            << link("type=ws&security=tls")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"edge.example"},)"
                        R"("transport":{"type":"ws","path":"/"})");
        QTest::newRow("ws with an empty path: /, empty host: no headers")
            << link("type=ws&path=&host=") << outbound(R"(,"transport":{"type":"ws","path":"/"})");
        QTest::newRow("ws path decoded, host header")
            << link("type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example")
            << outbound(R"(,"transport":{"type":"ws","path":"/ws?ed=2048",)"
                        R"("headers":{"Host":"cdn.example"}})");
        QTest::newRow("ws host from authority when host is absent")
            << link("type=ws&authority=auth.example&path=/a")
            << outbound(R"(,"transport":{"type":"ws","path":"/a",)"
                        R"("headers":{"Host":"auth.example"}})");
        QTest::newRow("ws: an empty host still wins over authority")
            << link("type=ws&host=&authority=auth.example")
            << outbound(R"(,"transport":{"type":"ws","path":"/"})");
        QTest::newRow("httpupgrade with an empty path keeps it empty")
            << link("type=httpupgrade&path=")
            << outbound(R"(,"transport":{"type":"httpupgrade","path":""})");
        QTest::newRow("httpupgrade without path: /, host text")
            << link("type=httpupgrade&host=up.example")
            << outbound(R"(,"transport":{"type":"httpupgrade","path":"/","host":"up.example"})");
        QTest::newRow("httpupgrade with an empty host keeps it")
            << link("type=httpupgrade&host=")
            << outbound(R"(,"transport":{"type":"httpupgrade","path":"/","host":""})");
        QTest::newRow("http: host as a list, plus as a space, %2B as a plus")
            << link("type=http&path=/a+b%2Bc&authority=h.example")
            << outbound(R"(,"transport":{"type":"http","path":"/a b+c","host":["h.example"]})");
        QTest::newRow("grpc over tls with a service name")
            << link("type=grpc&serviceName=tun") + QStringLiteral("&security=tls&alpn=h2")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"edge.example","alpn":["h2"]},)"
                        R"("transport":{"type":"grpc","service_name":"tun"})");
        QTest::newRow("grpc without service name")
            << link("type=grpc") << outbound(R"(,"transport":{"type":"grpc","service_name":""})");
        QTest::newRow("parameter names decoded before they are checked")
            << link("%73ecurity=tls&fp")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"edge.example"})");
        QTest::newRow("escaped UTF-8 and a leading BOM decode as written")
            << link("type=ws&path=%EF%BB%BF/%D0%BF%E2%82%AC")
            << outbound(
                   QStringLiteral(R"(,"transport":{"type":"ws","path":"\uFEFF/\u043F\u20AC"})"));
        QTest::newRow("empty query pieces are skipped")
            << link("&&security=tls&")
            << outbound(R"(,"tls":{"enabled":true,"server_name":"edge.example"})");
        QTest::newRow("host in lower case, UUID as written")
            << QStringLiteral("VLESS://A3482E88-686A-4A58-8126-99C9DF64B7BF@Edge.EXAMPLE:443")
            << outbound(QString(), QStringLiteral("edge.example"),
                        QStringLiteral("A3482E88-686A-4A58-8126-99C9DF64B7BF"));
        QTest::newRow("IPv6 host without brackets")
            << QStringLiteral("vless://%1@[2001:DB8::1]:443?security=tls").arg(kUuid)
            << outbound(R"(,"tls":{"enabled":true,"server_name":"2001:db8::1"})",
                        QStringLiteral("2001:db8::1"));
        QTest::newRow("IPv4 host") << QStringLiteral("vless://%1@203.0.113.10:443").arg(kUuid)
                                   << outbound(QString(), QStringLiteral("203.0.113.10"));
        QTest::newRow("international host name in its ASCII form")
            << QStringLiteral("vless://%1@b\u00fccher.example:443").arg(kUuid)
            << outbound(QString(), QStringLiteral("xn--bcher-kva.example"));
    }

    void acceptedLinks() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const VlessProfile profile = VlessProfile::parse(text);
        QCOMPARE(pretty(profile.outbound()), pretty(expected));
        QCOMPARE(profile.host(),
                 QString::fromStdString(
                     ordered_json::parse(expected.toStdString()).at("server").get<std::string>()));
        QCOMPARE(profile.link(), text);
    }

    void refusedLinks_data() {
        QTest::addColumn<QString>("text");

        const QString uuid = kUuid;
        QTest::newRow("empty") << QString();
        QTest::newRow("only blanks") << QStringLiteral(" \t\n ");
        QTest::newRow("wrong scheme") << QStringLiteral("vmess://%1@edge.example:443").arg(uuid);
        QTest::newRow("https") << QStringLiteral("https://%1@edge.example:443").arg(uuid);
        QTest::newRow("no port") << QStringLiteral("vless://%1@edge.example").arg(uuid);
        QTest::newRow("empty port") << QStringLiteral("vless://%1@edge.example:").arg(uuid);
        QTest::newRow("port 0") << QStringLiteral("vless://%1@edge.example:0").arg(uuid);
        QTest::newRow("port 65536") << QStringLiteral("vless://%1@edge.example:65536").arg(uuid);
        QTest::newRow("negative port") << QStringLiteral("vless://%1@edge.example:-1").arg(uuid);
        QTest::newRow("empty host") << QStringLiteral("vless://%1@:443").arg(uuid);
        QTest::newRow("no authority") << QStringLiteral("vless:%1@edge.example:443").arg(uuid);
        QTest::newRow("host with a blank") << QStringLiteral("vless://%1@ed ge:443").arg(uuid);
        QTest::newRow("IPv6 host with a zone")
            << QStringLiteral("vless://%1@[fe80::1%25eth0]:443").arg(uuid);
        QTest::newRow("IPv6 host with a zone of broken UTF-8")
            << QString::fromUtf8("vless://%1@[2002::b:d%\xf4\xff\xff\xff"
                                 "2581]:844")
                   .arg(uuid);
        QTest::newRow("two at signs") << QStringLiteral("vless://%1@x@edge.example:443").arg(uuid);
        QTest::newRow("no user") << QStringLiteral("vless://edge.example:443");
        QTest::newRow("user not a UUID") << QStringLiteral("vless://user@edge.example:443");
        QTest::newRow("UUID with a password")
            << QStringLiteral("vless://%1:secret@edge.example:443").arg(uuid);
        QTest::newRow("UUID without dashes")
            << QStringLiteral("vless://%1@edge.example:443").arg(QString(uuid).remove('-'));
        QTest::newRow("UUID percent-encoded")
            << QStringLiteral("vless://%61") + uuid.mid(1) + QStringLiteral("@edge.example:443");
        QTest::newRow("path") << QStringLiteral("vless://%1@edge.example:443/x").arg(uuid);
        QTest::newRow("path //") << QStringLiteral("vless://%1@edge.example:443//").arg(uuid);
        QTest::newRow("unknown parameter") << link("security=tls&mux=1");
        QTest::newRow("parameter name in the wrong case") << link("SNI=a.example");
        QTest::newRow("empty parameter name") << link("=tls");
        QTest::newRow("repeated parameter") << link("sni=a.example&sni=a.example");
        QTest::newRow("repeated after decoding") << link("sni=a.example&%73ni=b.example");
        QTest::newRow("encryption other than none") << link("encryption=aes-128-gcm");
        QTest::newRow("encryption None") << link("encryption=None");
        QTest::newRow("headerType http") << link("headerType=http");
        QTest::newRow("empty security") << link("security=");
        QTest::newRow("security xtls") << link("security=xtls");
        QTest::newRow("empty type") << link("type=");
        QTest::newRow("type kcp") << link("type=kcp");
        QTest::newRow("type WS") << link("type=WS");
        QTest::newRow("unknown flow") << link("security=tls&flow=xtls-rprx-direct");
        QTest::newRow("flow with ws") << link("security=tls&type=ws&flow=xtls-rprx-vision");
        QTest::newRow("flow without security") << link("flow=xtls-rprx-vision");
        QTest::newRow("flow with security none") << link("security=none&flow=xtls-rprx-vision");
        QTest::newRow("allowInsecure 1") << link("security=tls&allowInsecure=1");
        QTest::newRow("allowInsecure true") << link("security=tls&allowInsecure=true");
        QTest::newRow("insecure 1") << link("security=tls&insecure=1");
        QTest::newRow("insecure true") << link("security=tls&insecure=true");
        QTest::newRow("packetEncoding empty") << link("packetEncoding=");
        QTest::newRow("packetEncoding none") << link("packetEncoding=none");
        QTest::newRow("reality without pbk") << link("security=reality");
        QTest::newRow("reality pbk of 42") << link("security=reality&pbk=" + kPbk.left(42));
        QTest::newRow("reality pbk of 44") << link("security=reality&pbk=" + kPbk + "A");
        QTest::newRow("reality pbk with +") << link("security=reality&pbk=" + kPbk.left(42) + "+");
        QTest::newRow("reality pbk with a trailing line feed")
            << link("security=reality&pbk=" + kPbk + "%0A");
        QTest::newRow("reality sid of 17") << reality("&sid=0123456789abcdef0");
        QTest::newRow("reality sid of 18") << reality("&sid=0123456789abcdef01");
        QTest::newRow("reality sid odd length") << reality("&sid=abc");
        QTest::newRow("reality sid not hex") << reality("&sid=zz");
        QTest::newRow("reality sid with a trailing line feed") << reality("&sid=ab%0A");
        QTest::newRow("escape that is not UTF-8 in a value")
            << link("security=tls&sni=a%C3.example");
        QTest::newRow("lone continuation byte in a path") << link("type=ws&path=/%80");
        QTest::newRow("escape that is not UTF-8 in an ignored value") << link("spx=%FF");
        QTest::newRow("reality with ws") << reality("&type=ws");
        QTest::newRow("reality with grpc") << reality("&type=grpc");
        QTest::newRow("truncated scheme") << QStringLiteral("vles");
        QTest::newRow("truncated after scheme") << QStringLiteral("vless://");
        QTest::newRow("truncated after user") << QStringLiteral("vless://%1@").arg(uuid);
        QTest::newRow("truncated in the UUID") << QStringLiteral("vless://a3482e88-686a-4a58");
        QTest::newRow("truncated in a parameter value") << link("security=real");
        QTest::newRow("truncated in a parameter name") << link("security=tls&fl");
        QTest::newRow("truncated pbk") << link("security=reality&pbk=" + kPbk.left(20));

        // Huge: a link with a million bytes of parameters, and a huge user part.
        QString many = link(QStringLiteral("security=tls"));
        for (int i = 0; i < 100000; ++i) {
            many += QStringLiteral("&sp%1=1").arg(i);
        }
        QTest::newRow("huge: 100000 unknown parameters") << many;
        QTest::newRow("huge: repeated parameter at the end")
            << link(QStringLiteral("path=") + QString(1 << 20, 'a') + "&path=/");
        QTest::newRow("huge user part")
            << QStringLiteral("vless://%1@edge.example:443").arg(QString(1 << 20, 'f'));

        // Binary: bytes of every value, with and without a valid beginning.
        QRandomGenerator random(20261222);
        for (int round = 0; round < 4; ++round) {
            QByteArray bytes(4096, '\0');
            for (char &byte : bytes) {
                byte = static_cast<char>(random.bounded(256));
            }
            QTest::addRow("binary %d", round) << QString::fromLatin1(bytes);
            QTest::addRow("binary after a scheme %d", round)
                << QStringLiteral("vless://") + QString::fromLatin1(bytes);
        }
        QTest::newRow("NUL in the host")
            << QStringLiteral("vless://%1@edge").arg(uuid) + QChar(0) + QStringLiteral(":443");
        QTest::newRow("NUL in the UUID")
            << QStringLiteral("vless://%1").arg(uuid.left(8)) + QChar(0) +
                   QStringLiteral("%1@edge.example:443").arg(uuid.mid(8));
    }

    void refusedLinks() {
        QFETCH(QString, text);
        QCOMPARE(refusalOf(text), QStringLiteral("invalidVless"));
    }

    void refusalNeverQuotesTheLink() {
        try {
            VlessProfile::parse(link("security=tls&mux=1"));
            QFAIL("accepted");
        } catch (const std::exception &e) {
            QVERIFY(!QString::fromUtf8(e.what()).contains(kUuid));
        }
    }

    void idIsUrlSafeBase64OfTheTrimmedLink() {
        // The fragment's bytes give both '+' and '/' in standard Base64, and 1 byte of padding.
        QString text = reality(QStringLiteral("&sid=")) + QStringLiteral("#\u00ff\u00fe>?");
        while (text.toUtf8().size() % 3 == 0) {
            text += QLatin1Char('x');
        }
        const QByteArray utf8 = text.toUtf8();
        const QByteArray standard = utf8.toBase64();
        QVERIFY(standard.contains('+') || standard.contains('/'));
        QVERIFY(standard.endsWith('='));

        const VlessProfile profile = VlessProfile::parse(QStringLiteral("  \t") + text + "\r\n ");
        QCOMPARE(profile.link(), text);
        const QString id = profile.id();
        QVERIFY(!id.contains('+') && !id.contains('/'));
        QVERIFY(id.endsWith('='));
        QCOMPARE(QByteArray::fromBase64(id.toLatin1(), QByteArray::Base64UrlEncoding), utf8);
        QCOMPARE(id, VlessProfile::parse(text).id());
        QCOMPARE(profile, VlessProfile::parse(text));
        QVERIFY(profile.id() != VlessProfile::parse(text + "x").id());
    }

    void storedProfilesRoundTripThroughTheSettingsFile() {
        const VlessProfile first = VlessProfile::parse(reality(QStringLiteral("&sid=ab")));
        const VlessProfile second = VlessProfile::parse(link(QStringLiteral("type=ws")));
        {
            auto store = await(PrefsStore::create());
            VlessProfilesController controller(store);
            QCOMPARE(controller.state(), VlessProfiles{});
            QList<std::pair<VlessProfiles, VlessProfiles>> published;
            connect(&controller, &VlessProfilesController::stateChanged, this,
                    [&](const VlessProfiles &previous, const VlessProfiles &next) {
                        published.append({previous, next});
                    });

            await(controller.setProfile(first));
            await(controller.setProfile(second));
            const VlessProfiles expected{.links = {second}, .selected = second.id()};
            QCOMPARE(controller.state(), expected);
            QCOMPARE(published.size(), 2);
            QCOMPARE(published[0].first, VlessProfiles{});
            QCOMPARE(published[0].second,
                     (VlessProfiles{.links = {first}, .selected = first.id()}));
            QCOMPARE(published[1].first, published[0].second);
            QCOMPARE(published[1].second, expected);
            QCOMPARE(storedProfiles(store), QStringLiteral(R"({"links":["%1"],"selected":"%2"})")
                                                .arg(second.link(), second.id()));
        }
        {
            auto store = await(PrefsStore::create());
            VlessProfilesController controller(store);
            QCOMPARE(controller.state(),
                     (VlessProfiles{.links = {second}, .selected = second.id()}));
            await(controller.clear());
            QCOMPARE(controller.state(), VlessProfiles{});
        }
        auto store = await(PrefsStore::create());
        // Cleared, not removed.
        QCOMPARE(storedProfiles(store), QStringLiteral(R"({"links":[],"selected":null})"));
        QCOMPARE(VlessProfilesController(store).state(), VlessProfiles{});
    }

    void storedSelectionIsTakenAsItIs() {
        const QString text = link(QStringLiteral("security=tls"));
        storeProfilesValue(QStringLiteral(R"({"links":["%1","  %1 "],"selected":"not-an-id"})")
                               .arg(text)
                               .toStdString());
        auto store = await(PrefsStore::create());
        VlessProfilesController controller(store);
        QCOMPARE(controller.state().links.size(), size_t(2));
        QCOMPARE(controller.state().links[1].link(), text);
        QCOMPARE(controller.state().selected, QStringLiteral("not-an-id"));

        storeProfilesValue(QStringLiteral(R"({"links":[]})").toStdString());
        auto noSelection = await(PrefsStore::create());
        QCOMPARE(VlessProfilesController(noSelection).state(), VlessProfiles{});
    }

    void malformedStoredProfilesFailCreation_data() {
        QTest::addColumn<QByteArray>("value"); // the JSON value stored under vless_profiles
        QTest::addColumn<QString>("failure");

        // The stored value is a JSON text; bytes above 0x7f become the characters of Latin-1.
        const auto asText = [](const QByteArray &text) {
            return QByteArray::fromStdString(
                ordered_json(QString::fromLatin1(text).toStdString()).dump());
        };
        const QByteArray good = link(QStringLiteral("security=tls")).toUtf8();
        QTest::newRow("truncated JSON")
            << asText("{\"links\":[\"" + good.left(20)) << QStringLiteral("TypeError");
        QTest::newRow("empty text") << asText("") << QStringLiteral("TypeError");
        QTest::newRow("not JSON") << asText("vless profiles") << QStringLiteral("TypeError");
        QTest::newRow("array") << asText("[\"" + good + "\"]") << QStringLiteral("TypeError");
        QTest::newRow("no links") << asText("{\"selected\":null}") << QStringLiteral("TypeError");
        QTest::newRow("links a text")
            << asText("{\"links\":\"" + good + "\"}") << QStringLiteral("TypeError");
        QTest::newRow("link a number") << asText("{\"links\":[1]}") << QStringLiteral("TypeError");
        QTest::newRow("link null") << asText("{\"links\":[null]}") << QStringLiteral("TypeError");
        QTest::newRow("selected a number")
            << asText("{\"links\":[],\"selected\":7}") << QStringLiteral("TypeError");
        QTest::newRow("selected an object")
            << asText("{\"links\":[],\"selected\":{}}") << QStringLiteral("TypeError");
        QTest::newRow("a link that no longer parses")
            << asText("{\"links\":[\"" + good + "&mux=1\"]}") << QStringLiteral("invalidVless");
        QTest::newRow("binary text") << asText(QByteArray("\x7b\x00\xff\xfe\x01\"links\"", 12))
                                     << QStringLiteral("TypeError");
        QTest::newRow("huge text")
            << asText("{\"links\":[\"" + QByteArray(1 << 20, 'x')) << QStringLiteral("TypeError");
        QTest::newRow("a boolean, not a text") << QByteArray("true") << QStringLiteral("TypeError");
        QTest::newRow("an object, not a text")
            << QByteArray("{\"links\":[]}") << QStringLiteral("TypeError");
    }

    void malformedStoredProfilesFailCreation() {
        QFETCH(QByteArray, value);
        QFETCH(QString, failure);
        storeProfilesValue(ordered_json::parse(value.toStdString()));
        const QByteArray before = readBytes(configPath());
        auto store = await(PrefsStore::create());

        QString outcome = QStringLiteral("<created>");
        QString text;
        try {
            VlessProfilesController controller(store);
        } catch (const FormatError &e) {
            outcome = e.message();
            text = e.message();
        } catch (const TypeError &e) {
            outcome = QStringLiteral("TypeError");
            text = e.message();
        }
        QCOMPARE(outcome, failure);
        QVERIFY(!text.contains(kUuid));
        QVERIFY(!text.contains(QStringLiteral("edge.example")));
        // Left as it was.
        QCOMPARE(readBytes(configPath()), before);
    }

    void failedSaveKeepsTheNewStateAndPublishesNothing() {
        auto store = await(PrefsStore::create());
        VlessProfilesController controller(store);
        int published = 0;
        connect(&controller, &VlessProfilesController::stateChanged, this, [&] { ++published; });
        // A folder where the write's temporary file must go makes the write fail.
        QVERIFY(QDir().mkpath(configPath() + QStringLiteral(".tmp")));

        const VlessProfile profile = VlessProfile::parse(link(QStringLiteral("type=grpc")));
        bool failed = false;
        try {
            await(controller.setProfile(profile));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(controller.state(), (VlessProfiles{.links = {profile}, .selected = profile.id()}));
        QCOMPARE(published, 0);

        // The next successful save carries it to the disk and is published.
        QVERIFY(QDir(configPath() + QStringLiteral(".tmp")).removeRecursively());
        await(controller.setProfile(profile));
        QCOMPARE(published, 1);
        auto reread = await(PrefsStore::create());
        QCOMPARE(VlessProfilesController(reread).state(), controller.state());
    }

    void disposedControllerSavesButPublishesNothing() {
        auto store = await(PrefsStore::create());
        VlessProfilesController controller(store);
        int published = 0;
        connect(&controller, &VlessProfilesController::stateChanged, this, [&] { ++published; });
        controller.dispose();
        const VlessProfile profile = VlessProfile::parse(link(QString()));
        await(controller.setProfile(profile));
        QCOMPARE(published, 0);
        QCOMPARE(storedProfiles(store), QStringLiteral(R"({"links":["%1"],"selected":"%2"})")
                                            .arg(profile.link(), profile.id()));
    }
};

QTEST_GUILESS_MAIN(VlessProfileTest)
#include "test_vless_profile.moc"
