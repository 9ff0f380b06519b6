#include "client/core/errors.h"
#include "client/tunnel/vless_config.h"

#include "orvel/build_config.h"
#include "support/build_paths.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace orvel;

namespace {

// Goes into the profile links and, through @UUID@, into the expected documents, so both sides
// always agree.
const QString kUuid = QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");
const QString kPbk = QStringLiteral("yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc");

// The host is written with a capital letter and the link has no sni, so the expected server_name
// "edge.example" shows that the host is lower-cased and stands in for the missing name.
VlessProfile realityProfile() {
    return VlessProfile::parse(
        QStringLiteral("vless://%1@Edge.example:443?security=reality&pbk=%2&sid=ab12&fp=chrome"
                       "&flow=xtls-rprx-vision&type=tcp#Frankfurt")
            .arg(kUuid, kPbk));
}

// Server, sni and host are three different names, so a mix-up between the address, the TLS name
// and the Host header would show. The link has no flow and no fp, and the expected outbound has
// neither a flow nor a utls member.
VlessProfile websocketProfile() {
    return VlessProfile::parse(
        QStringLiteral("vless://%1@edge.example:8443?security=tls&sni=front.example&type=ws"
                       "&path=/tunnel&host=cdn.example")
            .arg(kUuid));
}

// Expected documents name the values that come from elsewhere by placeholders.
ordered_json expectedDocument(QString text) {
    // The text is taken by value because replace() changes it in place. The two DNS-over-HTTPS
    // names come from the build settings, so the table holds whatever they are set to.
    text.replace(QStringLiteral("@UUID@"), kUuid)
        .replace(QStringLiteral("@PBK@"), kPbk)
        .replace(QStringLiteral("@DOH_PRIMARY@"), QString::fromUtf8(build::kDohPrimary))
        .replace(QStringLiteral("@DOH_SECONDARY@"), QString::fromUtf8(build::kDohSecondary));
    return ordered_json::parse(text.toStdString());
}

// The first line where the two documents differ (member order included), or nothing.
QString firstDifference(const ordered_json &actual, const ordered_json &expected) {
    // Indented output puts each member and array element on a line of its own, so a mismatch is
    // narrowed down to one value. ordered_json keeps members in the order they were added, which
    // is why a different order also counts as a difference.
    const QStringList got = QString::fromStdString(actual.dump(2)).split('\n');
    const QStringList want = QString::fromStdString(expected.dump(2)).split('\n');
    // Runs to the end of the longer text. If it stopped at the shorter one, extra lines at the end
    // would go unnoticed; here they are compared with "<end>".
    for (qsizetype i = 0; i < std::max(got.size(), want.size()); ++i) {
        const QString a = i < got.size() ? got[i] : QStringLiteral("<end>");
        const QString b = i < want.size() ? want[i] : QStringLiteral("<end>");
        if (a != b) {
            // Numbers start at 1 and count lines of the indented output, not of the raw text in
            // the table. Both values go into one arg() call, so a percent sign followed by a digit
            // in the first cannot be taken for a placeholder.
            return QStringLiteral("line %1:\n  actual:   %2\n  expected: %3")
                .arg(i + 1)
                .arg(a.trimmed(), b.trimmed());
        }
    }
    return QString();
}

// Works on a copy, so the full expected document can still be used by the caller. Erasing leaves
// the order of the other members as it was.
ordered_json withoutTunDnsMembers(ordered_json document) {
    document["inbounds"][0].erase("dns_mode");
    document["inbounds"][0].erase("dns_address");
    return document;
}

// Takes the mode and type by name so that table rows can hold plain strings.
SplitTunnelConfig splitTunnel(const QString &mode, const QString &type, const QStringList &packages,
                              const QStringList &domains) {
    return SplitTunnelConfig{.mode = splitTunnelModeFromName(mode),
                             .type = splitTunnelTypeFromName(type),
                             .selectedPackages = TextSet(packages),
                             .domains = TextSet(domains)};
}

// An empty table cell means that the caller gives no value, which is how a row asks for the
// builder's default.
std::optional<QString> optionalText(const QString &text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Holds the members without the braces around them: each row that uses it adds the opening brace
// before and the bind address with the closing brace after. The split falls there because the bind
// address must be the last member.
const char *const kRealityOutboundStart = R"(
    "type": "vless", "tag": "proxy", "server": "203.0.113.10", "server_port": 443,
    "uuid": "@UUID@", "flow": "xtls-rprx-vision",
    "tls": {"enabled": true, "server_name": "edge.example",
            "utls": {"enabled": true, "fingerprint": "chrome"},
            "reality": {"enabled": true, "public_key": "@PBK@", "short_id": "ab12"}},
    "connect_timeout": "8s", "tcp_keep_alive": "30s", "tcp_keep_alive_interval": "15s")";

} // namespace

// Table-driven tests of the document builder and of isIpAddressLiteral(). Rows give the inputs as
// strings and lists, and the helpers above turn them into the builder's types.
class VlessConfigTest : public QObject {
    Q_OBJECT

private slots:
    // Expected documents are written out in full instead of as fragments, so a member that
    // appears, vanishes or moves fails the rows it affects. A deliberate change to the builder's
    // common part has to be made in all of them.
    void documents_data() {
        QTest::addColumn<QString>("profile"); // "reality" or "ws"
        QTest::addColumn<QStringList>("dns");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("packages");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QString>("interfaceName"); // empty: none
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("stack"); // empty: none
        QTest::addColumn<QString>("expected");

        // Applications and a domain are selected, yet no process or domain rule may appear and
        // find_process stays false. The row also fixes the defaults: with no interface name or
        // stack given, they are "OrvelVPN" and "gvisor". The server's own address is excluded as a
        // /32, so that the core's connection to it is not routed back into the tunnel.
        QTest::newRow("all traffic ignores the selection")
            << "reality" << QStringList{"1.1.1.1", "1.0.0.1"} << "allTraffic"
            << "include" << QStringList{"C:\\Apps\\game.exe", "telegram.exe"}
            << QStringList{"example.com"} << QString()
            << "203.0.113.10" << QString() << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "https", "tag": "dns-proxy", "server": "1.1.1.1", "detour": "proxy",
       "tls": {"enabled": true, "server_name": "@DOH_PRIMARY@"}}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["203.0.113.10/32"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "gvisor"
  }],
  "outbounds": [
    {)" + QString(kRealityOutboundStart) + R"(,
     "inet4_bind_address": "0.0.0.0"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": false,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"}
    ],
    "final": "proxy"
  }
})");

        QTest::newRow("include with only domains") << "reality" << QStringList{"8.8.8.8", "8.8.4.4"}
                                                   << "selectedApps"
                                                   << "include" << QStringList{}
                                                   << QStringList{"example.com",
                                                                  "video.example.org"}
                                                   << "OrvelVPN-2"
                                                   << "203.0.113.10"
                                                   << "system" << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "https", "tag": "dns-proxy", "server": "8.8.8.8", "detour": "proxy",
       "tls": {"enabled": true, "server_name": "@DOH_SECONDARY@"}}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN-2",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["203.0.113.10/32"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "system"
  }],
  "outbounds": [
    {)" + QString(kRealityOutboundStart) + R"(,
     "inet4_bind_address": "0.0.0.0"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": false,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"},
      {"domain_suffix": ["example.com", "video.example.org"], "action": "route",
       "outbound": "proxy"}
    ],
    "final": "direct"
  }
})");

        QTest::newRow("exclude with paths, a name and a domain; custom DNS by IP")
            << "reality" << QStringList{"9.9.9.9"} << "selectedApps"
            << "exclude"
            << QStringList{"C:\\Program Files\\Game\\game.exe", "telegram.exe", "/usr/bin/curl"}
            << QStringList{"bank.example"} << QString()
            << "203.0.113.10" << QString() << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "udp", "tag": "dns-proxy", "server": "9.9.9.9", "detour": "proxy"}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["203.0.113.10/32"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "gvisor"
  }],
  "outbounds": [
    {)" + QString(kRealityOutboundStart) + R"(,
     "inet4_bind_address": "0.0.0.0"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": true,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"},
      {"process_path": ["C:\\Program Files\\Game\\game.exe", "/usr/bin/curl"],
       "action": "route", "outbound": "direct"},
      {"process_name": ["telegram.exe"], "action": "route", "outbound": "direct"},
      {"domain_suffix": ["bank.example"], "action": "route", "outbound": "direct"}
    ],
    "final": "proxy"
  }
})");

        // A resolver given by name must itself be looked up first. The domain_resolver member
        // hands that lookup to the bootstrap server, which is given by address; without it the
        // resolver would depend on itself.
        QTest::newRow("custom DNS by host name")
            << "reality" << QStringList{"dns.quad9.net"} << "allTraffic"
            << "exclude" << QStringList{} << QStringList{} << QString()
            << "203.0.113.10" << QString() << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "udp", "tag": "dns-proxy", "server": "dns.quad9.net", "detour": "proxy",
       "domain_resolver": "bootstrap"}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["203.0.113.10/32"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "gvisor"
  }],
  "outbounds": [
    {)" + QString(kRealityOutboundStart) + R"(,
     "inet4_bind_address": "0.0.0.0"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": false,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"}
    ],
    "final": "proxy"
  }
})");

        // No DNS choice must give the same servers as an explicit 1.1.1.1. An exclude choice with
        // nothing in it adds no rules, so the route section is the same as for all traffic.
        QTest::newRow("empty DNS list: automatic, as 1.1.1.1")
            << "reality" << QStringList{} << "selectedApps"
            << "exclude" << QStringList{} << QStringList{} << QString()
            << "203.0.113.10" << QString() << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "https", "tag": "dns-proxy", "server": "1.1.1.1", "detour": "proxy",
       "tls": {"enabled": true, "server_name": "@DOH_PRIMARY@"}}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["203.0.113.10/32"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "gvisor"
  }],
  "outbounds": [
    {)" + QString(kRealityOutboundStart) + R"(,
     "inet4_bind_address": "0.0.0.0"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": false,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"}
    ],
    "final": "proxy"
  }
})");

        // The address is given as 2001:DB8:0::10 and must appear in its normal form 2001:db8::10,
        // both as the server and in the excluded route, where the prefix is /128. An IPv6 server
        // also changes the last outbound member from inet4_bind_address to inet6_bind_address.
        QTest::newRow("IPv6 server, websocket profile")
            << "ws" << QStringList{"1.1.1.1"} << "allTraffic"
            << "exclude" << QStringList{} << QStringList{} << QString() << "2001:DB8:0::10"
            << "mixed" << QString(R"({
  "log": {"level": "info", "timestamp": false, "disabled": false},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "bootstrap", "server": "1.1.1.1"},
      {"type": "https", "tag": "dns-proxy", "server": "1.1.1.1", "detour": "proxy",
       "tls": {"enabled": true, "server_name": "@DOH_PRIMARY@"}}
    ],
    "rules": [], "final": "dns-proxy", "reverse_mapping": true, "strategy": "prefer_ipv4"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "OrvelVPN",
    "address": ["172.29.255.1/30", "fd8a:be77:10::1/126"], "mtu": 1400, "auto_route": true,
    "route_exclude_address": ["2001:db8::10/128"], "strict_route": true, "dns_mode": "hijack",
    "dns_address": ["172.29.255.2", "fd8a:be77:10::2"], "stack": "mixed"
  }],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "2001:db8::10", "server_port": 8443,
     "uuid": "@UUID@",
     "tls": {"enabled": true, "server_name": "front.example"},
     "transport": {"type": "ws", "path": "/tunnel", "headers": {"Host": "cdn.example"}},
     "connect_timeout": "8s", "tcp_keep_alive": "30s", "tcp_keep_alive_interval": "15s",
     "inet6_bind_address": "::"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "auto_detect_interface": true, "find_process": false,
    "default_domain_resolver": "dns-proxy",
    "rules": [
      {"inbound": ["tun-in"], "ip_cidr": ["172.29.255.2/32", "fd8a:be77:10::2/128"],
       "port": [53], "action": "hijack-dns"},
      {"action": "sniff", "timeout": "300ms"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"}
    ],
    "final": "proxy"
  }
})");
    }

    void documents() {
        QFETCH(QString, profile);
        QFETCH(QStringList, dns);
        QFETCH(QString, mode);
        QFETCH(QString, type);
        QFETCH(QStringList, packages);
        QFETCH(QStringList, domains);
        QFETCH(QString, interfaceName);
        QFETCH(QString, server);
        QFETCH(QString, stack);
        QFETCH(QString, expected);

        const VlessProfile vless = profile == "ws" ? websocketProfile() : realityProfile();
        // Taken before the first build. The builder puts the resolved address and the timeouts
        // into the outbound, and the comparison at the end shows that it does so on a copy and not
        // in the profile.
        const ordered_json outboundBefore = vless.outbound();
        // Only the core form varies between the two calls, so any other difference between them
        // comes from the builder.
        const auto build = [&](bool stockCore) {
            return buildVlessConfig(vless, dns, splitTunnel(mode, type, packages, domains),
                                    optionalText(interfaceName), QHostAddress(server),
                                    optionalText(stack), stockCore);
        };
        const ordered_json want = expectedDocument(expected);

        const QString product = firstDifference(build(false), want);
        // An empty text means no difference; otherwise the message names the first line that
        // differs, which is easier to read than two whole documents.
        QVERIFY2(product.isEmpty(), qPrintable(product));
        // A stock core gets the same document without the two TUN DNS members.
        const QString stock = firstDifference(build(true), withoutTunDnsMembers(want));
        QVERIFY2(stock.isEmpty(), qPrintable(stock));
        // The profile's own outbound is left as it was.
        QCOMPARE(vless.outbound().dump(), outboundBefore.dump());
    }

    // The last argument is left out in the first call and given as kStockCore in the second, so
    // equal texts show that the default follows the build setting.
    void defaultFormFollowsTheBuildSetting() {
        const auto config =
            buildVlessConfig(realityProfile(), {}, {}, std::nullopt,
                             QHostAddress(QStringLiteral("203.0.113.10")), std::nullopt);
        QCOMPARE(config.dump(), buildVlessConfig(realityProfile(), {}, {}, std::nullopt,
                                                 QHostAddress(QStringLiteral("203.0.113.10")),
                                                 std::nullopt, build::kStockCore)
                                    .dump());
        // The comparison above would also pass if the argument had no effect. This ties the form
        // to the setting: dns_mode is present exactly when the build is not for a stock core.
        QCOMPARE(config["inbounds"][0].contains("dns_mode"), !build::kStockCore);
    }

    // Every document of the table passes the stand-in core's `check`, which refuses what the
    // real core refuses (unknown members, wrong types, reality without uTLS, missing tags).
    void coreAcceptsTheDocuments_data() { documents_data(); }

    void coreAcceptsTheDocuments() {
        QFETCH(QString, profile);
        QFETCH(QStringList, dns);
        QFETCH(QString, mode);
        QFETCH(QString, type);
        QFETCH(QStringList, packages);
        QFETCH(QStringList, domains);
        QFETCH(QString, interfaceName);
        QFETCH(QString, server);
        QFETCH(QString, stack);

        const QString core = orvel::testing::fakeCorePath();
        QVERIFY2(QFile::exists(core), qPrintable(core + " is missing"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Both forms have to be accepted, and each gets its own file name in the row's temporary
        // folder.
        for (const bool stockCore : {false, true}) {
            const ordered_json config = buildVlessConfig(
                profile == "ws" ? websocketProfile() : realityProfile(), dns,
                splitTunnel(mode, type, packages, domains), optionalText(interfaceName),
                QHostAddress(server), optionalText(stack), stockCore);
            const QString path = dir.filePath(stockCore ? "stock.json" : "product.json");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(config.dump()));
            // Flushes the document to disk before the other process opens it.
            file.close();

            QProcess check;
            check.setProcessEnvironment([] {
                auto environment = QProcessEnvironment::systemEnvironment();
                environment.remove(QStringLiteral("ORVEL_FAKE_CORE_SCRIPT"));
                return environment;
            }());
            check.start(core, {QStringLiteral("check"), QStringLiteral("-c"), path});
            QVERIFY(check.waitForFinished(10000));
            const QString errors = QString::fromUtf8(check.readAllStandardError());
            // The exit code means something only after a normal exit, so a crash is ruled out
            // first. The program's error text becomes the failure message.
            QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0,
                     qPrintable(errors));
            // Success alone is not enough: a document that is accepted but draws a message on
            // standard error also fails.
            QCOMPARE(errors, QString());
        }
    }

    // Expected values are compact JSON text, so the comparison covers the order of members as well
    // as their values.
    void resolver_data() {
        QTest::addColumn<QStringList>("dns");
        QTest::addColumn<QString>("expected");

        // The first placeholder takes the server address and the second the TLS name that goes
        // with it.
        const QString doh =
            QStringLiteral(R"({"type":"https","tag":"dns-proxy","server":"%1","detour":"proxy",)"
                           R"("tls":{"enabled":true,"server_name":"%2"}})");
        const QString udp =
            QStringLiteral(R"({"type":"udp","tag":"dns-proxy","server":"%1","detour":"proxy"})");
        // The same as the plain UDP form with domain_resolver at the end, the mark of a server
        // that the builder takes for a name.
        const QString named = QStringLiteral(R"({"type":"udp","tag":"dns-proxy","server":"%1",)"
                                             R"("detour":"proxy","domain_resolver":"bootstrap"})");
        const QString primary = QString::fromUtf8(build::kDohPrimary);
        const QString secondary = QString::fromUtf8(build::kDohSecondary);

        QTest::newRow("1.0.0.1 over https")
            << QStringList{"1.0.0.1"} << doh.arg("1.0.0.1", primary);
        QTest::newRow("8.8.4.4 over https")
            << QStringList{"8.8.4.4", "8.8.8.8"} << doh.arg("8.8.4.4", secondary);
        QTest::newRow("only the first server counts")
            << QStringList{"9.9.9.9", "1.1.1.1"} << udp.arg("9.9.9.9");
        QTest::newRow("IPv6 resolver") << QStringList{"2620:fe::fe"} << udp.arg("2620:fe::fe");
        // Lenient parsers read 127.1 as 127.0.0.1. The builder must not, or it would leave out the
        // domain_resolver that a name needs.
        QTest::newRow("shorthand IPv4 is a name to the core")
            << QStringList{"127.1"} << named.arg("127.1");
        QTest::newRow("IPv4 with a leading zero is a name to the core")
            << QStringList{"09.9.9.9"} << named.arg("09.9.9.9");
        // 256 does not fit into an octet, so the text is handled as a name and not refused.
        QTest::newRow("octet out of range") << QStringList{"9.9.9.256"} << named.arg("9.9.9.256");
    }

    void resolver() {
        QFETCH(QStringList, dns);
        QFETCH(QString, expected);
        const ordered_json config =
            buildVlessConfig(realityProfile(), dns, {}, std::nullopt,
                             QHostAddress(QStringLiteral("203.0.113.10")), std::nullopt);
        // Index 0 is the bootstrap server, the same in every document; index 1 is the one that
        // depends on the DNS list.
        QCOMPARE(QString::fromStdString(config["dns"]["servers"][1].dump()), expected);
    }

    // The last column serves two purposes: "direct" or "proxy" is the final outbound of a built
    // document, and any other text is the key of the expected error.
    void splitSelection_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("packages");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QString>("outcome"); // the final outbound, or the error key

        // Including nothing would leave no traffic for the tunnel, so this choice is refused with
        // an error instead of being built.
        QTest::newRow("include, nothing selected")
            << "selectedApps"
            << "include" << QStringList{} << QStringList{} << "splitSelectionEmpty";
        // One application is enough to make an include choice valid; domains may stay empty.
        QTest::newRow("include, only applications")
            << "selectedApps"
            << "include" << QStringList{"firefox"} << QStringList{} << "direct";
        // Excluding nothing is a valid choice that sends everything through the tunnel.
        QTest::newRow("exclude, nothing selected")
            << "selectedApps"
            << "exclude" << QStringList{} << QStringList{} << "proxy";
        // The same empty include choice is accepted here, because the selection does not count in
        // all-traffic mode.
        QTest::newRow("all traffic, include, nothing selected")
            << "allTraffic"
            << "include" << QStringList{} << QStringList{} << "proxy";
    }

    void splitSelection() {
        QFETCH(QString, mode);
        QFETCH(QString, type);
        QFETCH(QStringList, packages);
        QFETCH(QStringList, domains);
        QFETCH(QString, outcome);
        QString result;
        // Both outcomes end up in one string for a single comparison. Only FormatError is caught,
        // so an exception of another type still fails the test.
        try {
            const ordered_json config = buildVlessConfig(
                realityProfile(), {}, splitTunnel(mode, type, packages, domains), std::nullopt,
                QHostAddress(QStringLiteral("203.0.113.10")), std::nullopt);
            result = QString::fromStdString(config["route"]["final"].get<std::string>());
        } catch (const FormatError &e) {
            result = e.message();
        }
        QCOMPARE(result, outcome);
    }

    void nullServerAddressIsRefused() {
        // A default-constructed QHostAddress is null. It is reported as std::invalid_argument and
        // not as the FormatError used for a bad selection.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument,
            buildVlessConfig(realityProfile(), {}, {}, std::nullopt, QHostAddress(), std::nullopt));
    }

    // The rows draw a strict line: four full decimal parts or a plain IPv6 address count, and the
    // shorter or decorated forms that some parsers accept do not.
    void ipAddressLiterals_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("literal");
        QTest::newRow("IPv4") << "1.1.1.1" << true;
        QTest::newRow("IPv4 zero") << "0.0.0.0" << true;
        QTest::newRow("IPv4 top") << "255.255.255.255" << true;
        QTest::newRow("IPv6") << "2001:db8::1" << true;
        QTest::newRow("IPv6 loopback") << "::1" << true;
        // The mixed notation, with an IPv4 address in the last 32 bits, is still an IPv6 literal.
        QTest::newRow("IPv4-mapped IPv6") << "::ffff:1.2.3.4" << true;
        QTest::newRow("name") << "dns.google" << false;
        QTest::newRow("empty") << "" << false;
        // Classic address parsers take a single number or three parts as shortened IPv4 addresses,
        // so these rows guard against a switch to such a parser.
        QTest::newRow("one number") << "1" << false;
        QTest::newRow("three parts") << "1.2.3" << false;
        QTest::newRow("five parts") << "1.2.3.4.5" << false;
        // Blanks are not trimmed, neither in front here nor at the end in the IPv6 row below.
        QTest::newRow("leading blank") << " 1.2.3.4" << false;
        QTest::newRow("hexadecimal") << "0x7f.0.0.1" << false;
        // Brackets belong to the way an IPv6 address is written in a URL, not to the address
        // itself.
        QTest::newRow("bracketed IPv6") << "[::1]" << false;
        QTest::newRow("IPv6 with a blank") << "::1 " << false;
        QTest::newRow("with a port") << "9.9.9.9:53" << false;
    }

    void ipAddressLiterals() {
        QFETCH(QString, text);
        QFETCH(bool, literal);
        QCOMPARE(isIpAddressLiteral(text), literal);
    }
};

// No window system is needed. The QCoreApplication it creates is enough for the child processes
// started above.
QTEST_GUILESS_MAIN(VlessConfigTest)
#include "test_vless_config.moc"
