/*
 * Feeds literal log lines to the functions that interpret them and compares what comes back, so no
 * core, adapter or network is needed. The classifiers take one line and return an optional, and
 * their tests are tables of line and expected result. VlessTransportFailures instead remembers
 * earlier lines between observe() calls, so its tests build a new tracker per row and hand in
 * lines in time order, with the time as an argument. The closing tests push damaged and very long
 * input through the same functions and limit both what they may find and how long they may take.
 */
#include "client/tunnel/vpn_startup.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;

namespace {

// The start-up failure lines the core prints, in its own format.
const QString kTunFatal = QStringLiteral(
    "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: ");

// Maps an empty optional to a visible marker, so a table row can expect "no match" in the same
// string column and a failed comparison prints readable text on both sides. The marker must never
// become a real key.
QString orNone(const std::optional<QString> &value) {
    return value.value_or(QStringLiteral("<none>"));
}

// A proxy connection failing towards the server, as the core reports it.
QString dialFailure(quint32 id, const QString &endpoint, const QString &error) {
    return QStringLiteral("ERROR[0031] [%1 5.0s] connection: open connection to 142.250.74.46:443 "
                          "using outbound/vless[proxy]: dial tcp %2: %3")
        .arg(id)
        .arg(endpoint, error);
}

} // namespace

// Qt Test calls the private slots in declaration order and, where a slot has a partner ending in
// _data, runs the partner first and then the slot once per row. The pairing is by name, so
// renaming one of the two leaves the test without its rows.
class TestVpnStartup : public QObject {
    Q_OBJECT

private slots:
    void startupError_data();
    void startupError();
    void adapterError_data();
    void adapterError();
    void adapterOperation_data();
    void adapterOperation();
    void errorCode_data();
    void errorCode();
    void startedAndErrorLines();
    void trafficError_data();
    void trafficError();

    void stallNeedsThreeConnectionsWithinWindow_data();
    void stallNeedsThreeConnectionsWithinWindow();
    void stallRefreshesRepeatedIdAndLatches();
    void stallIgnoresOtherFailures_data();
    void stallIgnoresOtherFailures();
    void stallMatchesIpv6EndpointAndCustomTimings();

    void malformedLinesNeverCrash_data();
    void malformedLinesNeverCrash();
    void longBlankRunsStayLinear();
};

// Each row pairs a line with the message key it must give. Several lines contain phrases of more
// than one cause, so the table also fixes the order in which the causes are tried.
void TestVpnStartup::startupError_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("key");

    QTest::newRow("not elevated") << kTunFatal + "Access is denied."
                                  << "coreAdmin";
    QTest::newRow("ipv6 dns denied") << kTunFatal + "set ipv6 dns: Access is denied."
                                     << "coreAdmin";
    // This line has neither "configure tun interface" nor a "start inbound" step directly after
    // "start service", so the denial has to be found without the usual prefix.
    QTest::newRow("filter engine denied")
        << "FATAL[0000] start service: post-start inbound/tun[tun-in]: starting TUN interface: "
           "FwpmEngineOpen0: Access is denied."
        << "coreAdmin";
    // Windows words its system messages in the user's language, so the Russian text needs its own
    // match beside the English one.
    QTest::newRow("russian denied") << kTunFatal + "Отказано в доступе."
                                    << "coreAdmin";
    // Case must be ignored for Cyrillic letters too; folding ASCII alone would miss this row.
    QTest::newRow("russian denied upper case") << kTunFatal + "ОТКАЗАНО В ДОСТУПЕ."
                                               << "coreAdmin";
    // Names no inbound at all, so the words about elevation have to be enough.
    QTest::newRow("elevation") << "FATAL[0000] start service: The requested operation requires "
                                  "elevation."
                               << "coreAdmin";
    QTest::newRow("linux no capability") << kTunFatal + "operation not permitted"
                                         << "coreAdmin";
    // Linux words a refused device file as "permission denied", not as the "operation not
    // permitted" of the row above, and both must lead to the same key.
    QTest::newRow("linux tun device mode")
        << "FATAL[0000] start service: start inbound/tun[tun-in]: open /dev/net/tun: permission "
           "denied"
        << "coreAdmin";
    QTest::newRow("port busy")
        << "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen "
           "tcp 127.0.0.1:2080: bind: address already in use"
        << "corePortBusy";
    // "normally permitted" must not read as the Linux "operation not permitted".
    QTest::newRow("windows port busy")
        << "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: "
           "bind: Only one usage of each socket address (protocol/network address/port) is "
           "normally permitted."
        << "corePortBusy";
    // Compare the "default interface" row further down, an ordinary INFO line with the same two
    // words: matching on those alone would turn normal start-up output into a network error.
    QTest::newRow("no default interface")
        << "FATAL[0000] start service: start router: no default interface"
        << "vpnNetworkUnavailable";
    // The network row comes before the adapter row although the line is about the adapter.
    QTest::newRow("address not valid")
        << kTunFatal + "set ipv4 address: The requested address is not valid in its context."
        << "vpnNetworkUnavailable";
    QTest::newRow("russian network path") << kTunFatal + "Сетевой путь не найден."
                                          << "vpnNetworkUnavailable";
    // An ERROR line gives a key here, so the classifier cannot be narrowed to FATAL lines.
    QTest::newRow("russian network down") << "ERROR[0000] network: СЕТЬ НЕДОСТУПНА."
                                          << "vpnNetworkUnavailable";
    // With no sign of denial, a busy port or a network fault, a failure of the TUN inbound falls
    // through to the general adapter key. The next two rows take the same way.
    QTest::newRow("device not ready") << kTunFatal + "The device is not ready for use."
                                      << "coreAdapter";
    QTest::newRow("tun file missing") << kTunFatal + "The system cannot find the file specified."
                                      << "coreAdapter";
    // Has "initialize" and "create tun" where newer lines have "start" and "configure tun
    // interface", so the adapter match must not depend on that one phrase.
    QTest::newRow("older core wording")
        << "FATAL[0000] start service: initialize inbound/tun[tun-in]: create tun: invalid argument"
        << "coreAdapter";
    // Contains both the denial and the busy port phrase. The expected key shows that the denial is
    // tested first; swapping the two would give corePortBusy.
    QTest::newRow("first row wins") << kTunFatal + "Access is denied. address already in use"
                                    << "coreAdmin";

    // A missing configuration file reads the same as a missing TUN file but is no adapter fault.
    QTest::newRow("missing config file")
        << "FATAL[0000] read config at C:\\Users\\anna\\AppData\\Roaming\\OrvelVPN\\runtime\\"
           "1767268800000000.json: open C:\\Users\\anna\\AppData\\Roaming\\OrvelVPN\\runtime\\"
           "1767268800000000.json: The system cannot find the file specified."
        << "<none>";
    QTest::newRow("default interface")
        << "INFO[0000] network: updated default interface Ethernet, index 6"
        << "<none>";
    // Mentions the TUN inbound but reports success, so the inbound's name alone must not count as
    // an adapter fault. The WARN row below sets the same limit for a start that is merely slow.
    QTest::newRow("tun started") << "INFO[0000] inbound/tun[tun-in]: started at tun0"
                                 << "<none>";
    QTest::newRow("slow adapter warning")
        << "WARN[0010] inbound/tun[tun-in]: open interface take too much time to finish!"
        << "<none>";
    QTest::newRow("start line") << "INFO[0000] sing-box started (0.233s)"
                                << "<none>";
}

// Runs once per row; orNone makes the rows without a key comparable as plain strings.
void TestVpnStartup::startupError() {
    QFETCH(QString, line);
    QFETCH(QString, key);
    QCOMPARE(orNone(classifyVpnStartupError(line)), key);
}

void TestVpnStartup::adapterError_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("key");

    // Keeps "configure tun interface", so these lines still count as being about the adapter, and
    // adds the driver's name before the step that failed.
    const QString wintun = QStringLiteral("FATAL[0000] start service: start inbound/tun[tun-in]: "
                                          "configure tun interface: wintun: ");

    // The same line gives coreAdmin in startupError. Reporting it here as well would put two
    // different causes on one failure.
    QTest::newRow("denied is not an adapter fault") << kTunFatal + "Access is denied."
                                                    << "<none>";
    QTest::newRow("hex install blocked") << wintun + "create adapter: error 0xE0000248"
                                         << "coreDriverBlocked";
    // 3758096968 is 0xE0000248 in decimal, so this must end in the same key as the row above
    // although the notation differs and no message text follows.
    QTest::newRow("code without message") << kTunFatal + "winapi error #3758096968"
                                          << "coreDriverBlocked";
    // The signature and policy rows carry no code, so the wording alone has to identify them.
    QTest::newRow("signature")
        << kTunFatal + "Windows cannot verify the digital signature for the drivers required for "
                       "this device."
        << "coreDriverBlocked";
    QTest::newRow("group policy")
        << kTunFatal + "This program is blocked by group policy. For more information, contact "
                       "your system administrator."
        << "coreDriverBlocked";
    // The capitals in mid-sentence check that Cyrillic text is matched without regard to case, as
    // in the startupError table.
    QTest::newRow("russian signature")
        << kTunFatal + "Не удается проверить Цифровую Подпись драйверов."
        << "coreDriverBlocked";
    QTest::newRow("russian policy") << kTunFatal + "Запрещено ГРУППОВОЙ ПОЛИТИКОЙ."
                                    << "coreDriverBlocked";
    // Nothing but the number points to the cause here, which makes this row depend on
    // windowsAdapterErrorCode or an equal way of reading the code.
    QTest::newRow("code 1275") << wintun + "create adapter: code 1275"
                               << "coreDriverBlocked";
    QTest::newRow("code 577") << wintun + "create adapter: Win32 error 577"
                              << "coreDriverBlocked";
    // Holds a code from the blocked group and a phrase from the busy group. Blocked has to be
    // tested first, otherwise the text after the code would win.
    QTest::newRow("blocked beats busy") << wintun + "create adapter: 0xE0000248: already exists"
                                        << "coreDriverBlocked";

    QTest::newRow("file already exists")
        << kTunFatal + "Cannot create a file when that file already exists."
        << "coreAdapterBusy";
    // "existing" does not contain "exists", so the busy result must come from the code 183 and not
    // from the wording.
    QTest::newRow("code 183") << wintun + "open existing adapter: error code: 183"
                              << "coreAdapterBusy";
    QTest::newRow("russian exists") << kTunFatal + "Объект уже существует."
                                    << "coreAdapterBusy";
    QTest::newRow("linux busy") << kTunFatal + "device or resource busy"
                                << "coreAdapterBusy";

    // startupError gives the general coreAdapter for this line; here the same text is narrowed
    // down to an adapter that is not ready.
    QTest::newRow("not ready") << kTunFatal + "The device is not ready for use."
                               << "coreAdapterNotReady";
    QTest::newRow("not functioning")
        << kTunFatal + "A device attached to the system is not functioning."
        << "coreAdapterNotReady";
    QTest::newRow("russian not ready") << kTunFatal + "УСТРОЙСТВО НЕ ГОТОВО."
                                       << "coreAdapterNotReady";
    QTest::newRow("russian not connected") << kTunFatal + "Устройство не подключено."
                                           << "coreAdapterNotReady";
    QTest::newRow("code 21") << wintun + "create adapter: win32 error: 21"
                             << "coreAdapterNotReady";
    QTest::newRow("code 1167") << wintun + "StartSession: code=1167"
                               << "coreAdapterNotReady";
    // The path /dev/net/tun also occurs in the startupError table with "permission denied" and
    // means missing rights there. The words after the path decide, not the path.
    QTest::newRow("linux no tun module") << kTunFatal + "open /dev/net/tun: no such device"
                                         << "coreAdapterNotReady";

    // An adapter line without a recognised cause stays empty here, while startupError still
    // expects coreAdapter for it.
    QTest::newRow("tun file missing") << kTunFatal + "The system cannot find the file specified."
                                      << "<none>";
    QTest::newRow("element not found") << kTunFatal + "set ipv4 address: Element not found."
                                       << "<none>";
    QTest::newRow("environment option")
        << kTunFatal + "The system could not find the environment option that was entered"
        << "<none>";
    // Only lines about the adapter are considered at all.
    QTest::newRow("blocked code elsewhere") << "ERROR[0003] router: failure 0xE0000248"
                                            << "<none>";
    // "exists" would mean a busy adapter on a TUN line, but this failure belongs to the mixed
    // inbound and must be left alone.
    QTest::newRow("exists elsewhere")
        << "FATAL[0000] start service: start inbound/mixed[mixed-in]: file exists"
        << "<none>";
}

void TestVpnStartup::adapterError() {
    QFETCH(QString, line);
    QFETCH(QString, key);
    QCOMPARE(orNone(classifyWindowsAdapterError(line)), key);
}

// The second column is a short name for the step that failed, whatever the reason was. Lines can
// contain several step names, so the more specific one has to be tried before the general one.
void TestVpnStartup::adapterOperation_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("operation");

    // Recognised by the name of the failing call, since the line has no "configure tun interface"
    // part.
    QTest::newRow("filter")
        << "FATAL[0000] start service: post-start inbound/tun[tun-in]: starting TUN interface: "
           "FwpmEngineOpen0: Access is denied."
        << "windows-filter";
    QTest::newRow("ipv4 address") << kTunFatal + "set ipv4 address: Element not found."
                                  << "ipv4-address";
    // The odd capitals check that step names are matched without regard to case.
    QTest::newRow("ipv6 address") << kTunFatal + "Set IPv6 Address: code 5"
                                  << "ipv6-address";
    QTest::newRow("ipv4 dns") << kTunFatal + "set ipv4 dns: Access is denied."
                              << "ipv4-dns";
    QTest::newRow("ipv6 dns") << kTunFatal + "set ipv6 dns: Access is denied."
                              << "ipv6-dns";
    QTest::newRow("ipv4 options") << kTunFatal + "set ipv4 options: code 87"
                                  << "ipv4-options";
    QTest::newRow("ipv6 options") << kTunFatal + "set ipv6 options: code 87"
                                  << "ipv6-options";
    QTest::newRow("route") << kTunFatal + "add route 0.0.0.0/0: Element not found."
                           << "routing";
    QTest::newRow("session") << kTunFatal + "wintun: StartSession: code 1167"
                             << "driver-session";
    QTest::newRow("open adapter") << kTunFatal + "wintun: open existing adapter: code 183"
                                  << "open-adapter";
    // Contains both "wintun" and "create adapter". The driver's name appears in many steps and
    // says little, so it must be tried last; otherwise this row would give just "wintun".
    QTest::newRow("create adapter wins over wintun")
        << kTunFatal + "wintun: create adapter: 0xE0000248"
        << "create-adapter";
    // The fallback: the driver is named but none of the known steps is.
    QTest::newRow("wintun only") << kTunFatal + "wintun: load dll failed"
                                 << "wintun";
    // "configure tun interface" is the frame around the other steps and does not count as a step
    // itself.
    QTest::newRow("none") << kTunFatal + "Access is denied."
                          << "<none>";
}

void TestVpnStartup::adapterOperation() {
    QFETCH(QString, line);
    QFETCH(QString, operation);
    QCOMPARE(orNone(windowsAdapterOperation(line)), operation);
}

// Fixes which numbers in a line count as an error code: those in 0x notation, or decimal ones
// introduced by a word such as "code" or "win32". Anything else yields -1.
void TestVpnStartup::errorCode_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<qint64>("code"); // -1: none

    // The value is above 2147483647, the largest signed 32-bit number, so the column and the
    // result need 64 bits to keep it positive.
    QTest::newRow("install blocked") << "create adapter: 0xE0000248" << qint64(3758096968LL);
    QTest::newRow("upper case prefix") << "create adapter: 0X1F" << qint64(31);
    QTest::newRow("lower case digits") << "create adapter: 0xe0000249" << qint64(3758096969LL);
    QTest::newRow("largest") << "failure 0xFFFFFFFF" << qint64(4294967295LL);
    // Hexadecimal is looked for first across the whole line, so 0x10 gives 16 although "code 5"
    // stands before it.
    QTest::newRow("hex wins over earlier decimal") << "code 5 then 0x10" << qint64(16);
    // Nine digits do not fit in 32 bits. The number has to be refused as a whole; stopping after
    // eight digits would report 0x12345678, a code the line never mentions.
    QTest::newRow("nine hex digits") << "failure 0x123456789" << qint64(-1);
    // The 0x must begin a word, so the tail of "ab0x12" is not taken as a code.
    QTest::newRow("hex inside a word") << "failure ab0x12" << qint64(-1);
    QTest::newRow("error code colon") << "open existing adapter: error code: 183" << qint64(183);
    QTest::newRow("code equals") << "StartSession: code=1167" << qint64(1167);
    QTest::newRow("code blank") << "set ipv4 address: code 5" << qint64(5);
    // The line also contains the 0000 of the log prefix and the 4 of "ipv4"; neither follows a
    // code word, so the answer is 5.
    QTest::newRow("code colon") << "ERROR[0000] set ipv4 address: Code: 5" << qint64(5);
    QTest::newRow("win32") << "create adapter: win32 21" << qint64(21);
    QTest::newRow("win32 error") << "create adapter: Win32 Error 577" << qint64(577);
    QTest::newRow("winapi error") << "configure tun interface: winapi error #3758096968"
                                  << qint64(3758096968LL);
    // Ten digits are accepted even above the 32-bit maximum of 4294967295, so the limit for
    // decimals is their length and not their value.
    QTest::newRow("ten digits") << "code 9999999999" << qint64(9999999999LL);
    // One digit more is refused outright, not cut to 1234567890.
    QTest::newRow("eleven digits") << "code 12345678901" << qint64(-1);
    // Without a word boundary before "code", the end of "encode" would turn the 5 into an error
    // code.
    QTest::newRow("code inside a word") << "encode 5" << qint64(-1);
    QTest::newRow("no code") << "configure tun interface: Access is denied." << qint64(-1);
    // Addresses and ports are the numbers seen most in network errors, and none of them may be
    // read as a code.
    QTest::newRow("addresses are no codes")
        << "dial tcp 203.0.113.10:443: i/o timeout" << qint64(-1);
}

// No code in the table is negative, which leaves -1 free to stand for an empty result.
void TestVpnStartup::errorCode() {
    QFETCH(QString, line);
    QFETCH(qint64, code);
    QCOMPARE(windowsAdapterErrorCode(line).value_or(-1), code);
}

void TestVpnStartup::startedAndErrorLines() {
    // The core's seconds are printed oddly; only the words count.
    for (const char *line :
         {"INFO[0000] sing-box started (0.233s)", "INFO[0000] sing-box started (0.22s)",
          "INFO sing-box started (0.544s)",
          "+0800 2024-10-05 14:47:45 INFO sing-box started (0.00s)",
          "INFO[0001] SING-BOX STARTED"}) {
        // There are no data rows here, so the line itself is passed as the failure message to show
        // which one broke.
        QVERIFY2(isVpnStartedLine(QString::fromUtf8(line)), line);
    }
    // Both texts contain "started": the first as part of "pre-started", the second for the inbound
    // alone. Accepting either would report the VPN as up too early.
    for (const char *line : {"INFO[0000] sing-box pre-started (0.1s)",
                             "INFO[0000] inbound/tun[tun-in]: started at tun0", ""}) {
        QVERIFY2(!isVpnStartedLine(QString::fromUtf8(line)), line);
    }

    // The level may be in either case and be followed by a bracket or a colon, as with "error:
    // unknown flag".
    for (const char *line : {"FATAL[0000] start service: x", "ERROR[0009] [1 5.0s] connection: x",
                             "error: unknown flag", "Fatal: x"}) {
        QVERIFY2(isVpnErrorLine(QString::fromUtf8(line)), line);
    }
    // The level counts at the very start only, so "error" later in the text and a FATAL behind a
    // blank are both turned down.
    for (const char *line : {"INFO[0000] error in text", "WARN[0010] inbound/tun[tun-in]: slow",
                             " FATAL[0000] indented", ""}) {
        QVERIFY2(!isVpnErrorLine(QString::fromUtf8(line)), line);
    }
}

// These lines come from traffic after start-up. The key depends on two things together: which part
// reports the failure, DNS or the proxy outbound, and what the failure was.
void TestVpnStartup::trafficError_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("key");

    const QString server = QStringLiteral("203.0.113.10:443");
    // A DNS timeout comes in two wordings, "context deadline exceeded" here and "i/o timeout" in
    // the next row; both must give the same key.
    QTest::newRow("dns timeout")
        << "ERROR[0012] [2463774190 10.0s] dns: exchange failed for www.google.com. IN A: context "
           "deadline exceeded"
        << "dns-timeout";
    QTest::newRow("dns read timeout")
        << "ERROR[0012] [2463774190 10.0s] dns: exchange failed for www.google.com. IN A: read "
           "tcp 172.19.0.1:50412->1.1.1.1:53: i/o timeout"
        << "dns-timeout";
    QTest::newRow("vless timeout")
        << dialFailure(1454009583, server, "i/o timeout") << "vless-timeout";
    QTest::newRow("reality")
        << "ERROR[0004] [3322714912 120ms] connection: open connection to 142.250.74.46:443 using "
           "outbound/vless[proxy]: REALITY: processed invalid connection, verification failed"
        << "reality-verification";
    QTest::newRow("socket permission")
        << dialFailure(7, server,
                       "connectex: An attempt was made to access a socket in a way forbidden by "
                       "its access permissions.")
        << "socket-permission";
    QTest::newRow("wsaeacces") << dialFailure(7, server, "WSAEACCES") << "socket-permission";
    QTest::newRow("unreachable") << dialFailure(8, server, "connect: network is unreachable")
                                 << "network-unreachable";
    // An unreachable network is reported for DNS lines too, unlike a refused connection, which the
    // "dns refused" row below excludes.
    QTest::newRow("dns unreachable")
        << "ERROR[0012] [9 1ms] dns: exchange failed for a.example. IN A: dial udp 1.1.1.1:53: "
           "connect: no route to host"
        << "network-unreachable";
    QTest::newRow("refused") << dialFailure(9, server, "connect: connection refused")
                             << "server-refused";
    QTest::newRow("windows refused")
        << dialFailure(9, server,
                       "connectex: No connection could be made because the target machine "
                       "actively refused it.")
        << "server-refused";

    // The same timeout text as in the vless row, but on the direct outbound, so it says nothing
    // about the VPN server.
    QTest::newRow("direct outbound")
        << "ERROR[0009] [1454009583 5.0s] connection: open connection to 213.111.143.2:443 using "
           "outbound/direct[direct]: dial tcp 213.111.143.2:443: i/o timeout"
        << "<none>";
    QTest::newRow("dns refused is not the server")
        << "ERROR[0012] [9 1ms] dns: exchange failed for a.example. IN A: dial tcp 1.1.1.1:53: "
           "connect: connection refused"
        << "<none>";
    // Speaks of a DNS packet but comes from the router, without the "dns:" tag, so the timeout
    // wording alone must not be enough.
    QTest::newRow("dns packet without dns colon")
        << "ERROR[0012] [9 1ms] router: process DNS packet: context deadline exceeded"
        << "<none>";
    // Carries the "dns:" tag but reports an answer; the tag without a failure gives no key.
    QTest::newRow("dns answer")
        << "INFO[0004] [9 3ms] dns: exchanged A www.google.com. 300 IN A 142.250.74.46"
        << "<none>";
    QTest::newRow("proxy connection")
        << "INFO[0004] [3322714912 1ms] outbound/vless[proxy]: outbound connection to "
           "142.250.74.46:443"
        << "<none>";
}

void TestVpnStartup::trafficError() {
    QFETCH(QString, line);
    QFETCH(QString, key);
    QCOMPARE(orNone(classifyVpnTrafficError(line)), key);
}

// The three lists run in parallel: entry i holds the connection id, the time in seconds and the
// expected return of observe() for one failure. They must be equally long, because the test loops
// over ids and indexes the other two with the same i.
void TestVpnStartup::stallNeedsThreeConnectionsWithinWindow_data() {
    QTest::addColumn<QList<quint32>>("ids");
    QTest::addColumn<QList<int>>("seconds");
    QTest::addColumn<QList<bool>>("reports");

    QTest::newRow("three connections")
        << QList<quint32>{11, 12, 13} << QList<int>{0, 5, 10} << QList<bool>{false, false, true};
    // Three failures of one connection count as one, so the threshold of three is not reached.
    QTest::newRow("same connection")
        << QList<quint32>{11, 11, 11} << QList<int>{0, 5, 10} << QList<bool>{false, false, false};
    // At 80 s the failures of 11 and 12 are 80 and 40 seconds old, both outside the window, which
    // leaves 13 alone.
    QTest::newRow("forty seconds apart")
        << QList<quint32>{11, 12, 13} << QList<int>{0, 40, 80} << QList<bool>{false, false, false};
    // Exactly at the window's edge the oldest failure still counts.
    QTest::newRow("window edge") << QList<quint32>{11, 12, 13} << QList<int>{0, 10, 30}
                                 << QList<bool>{false, false, true};
    // At 31 s the failure of 11 is 31 seconds old and dropped, leaving 12 and 13. At 40 s
    // connection 12 is 20 seconds old and still counts, so 14 makes three.
    QTest::newRow("old failure dropped")
        << QList<quint32>{11, 12, 13, 14} << QList<int>{0, 20, 31, 40}
        << QList<bool>{false, false, false, true};
}

void TestVpnStartup::stallNeedsThreeConnectionsWithinWindow() {
    QFETCH(QList<quint32>, ids);
    QFETCH(QList<int>, seconds);
    QFETCH(QList<bool>, reports);

    // Built inside the test function, so failures of one row cannot count towards the next.
    VlessTransportFailures failures(QStringLiteral("203.0.113.10:443"));
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const QString line = dialFailure(ids[i], QStringLiteral("203.0.113.10:443"), "i/o timeout");
        // The time is handed in, so a row spanning 80 seconds needs no waiting.
        QCOMPARE(failures.observe(line, std::chrono::seconds(seconds[i])), reports[i]);
    }
}

void TestVpnStartup::stallRefreshesRepeatedIdAndLatches() {
    const QString endpoint = QStringLiteral("203.0.113.10:443");
    VlessTransportFailures failures(endpoint);
    // A connection that was open and then reset. The server stands behind "->" here and not behind
    // "dial tcp", and it has to be recognised in that place as well.
    const auto reset = [&](quint32 id) {
        return QStringLiteral("ERROR[0040] [%1 12.3s] connection: open connection to "
                              "142.250.74.46:443 using outbound/vless[proxy]: read tcp "
                              "172.19.0.1:50412->203.0.113.10:443: read: connection reset by peer")
            .arg(id);
    };

    QVERIFY(!failures.observe(reset(11), 0s));
    QVERIFY(!failures.observe(reset(12), 20s));
    // A repeat refreshes 11, so it is still recent when 13 fails at 45 s.
    QVERIFY(!failures.observe(reset(11), 25s));
    // Three failures but two entries: they are stored by id, and the repeat of 11 replaced its
    // time of 0 s with 25 s.
    QCOMPARE(failures.recent().size(), 2);
    QCOMPARE(failures.recent().value(QStringLiteral("11")), 25s);
    // At 45 s the stored ages are 20 s for 11, 25 s for 12 and 0 s for 13, which makes three. Had
    // 11 kept its first time it would be 45 s old and the stall would go unreported.
    QVERIFY(failures.observe(reset(13), 45s));
    QVERIFY(failures.latched());

    // Reported once per start, however the failures go on.
    QVERIFY(!failures.observe(reset(14), 46s));
    QVERIFY(!failures.observe(reset(15), 47s));
    QVERIFY(!failures.observe(reset(16), 48s));
}

void TestVpnStartup::stallIgnoresOtherFailures_data() {
    QTest::addColumn<QString>("line");

    const QString server = QStringLiteral("203.0.113.10:443");
    QTest::newRow("other port") << dialFailure(1, "203.0.113.10:4430", "i/o timeout");
    QTest::newRow("other server") << dialFailure(1, "203.0.113.11:443", "i/o timeout");
    // A refusal is a quick answer, not silence, and trafficError expects its own key for it.
    QTest::newRow("refused is no stall") << dialFailure(1, server, "connect: connection refused");
    QTest::newRow("other outbound")
        << "ERROR[0009] [1 5.0s] connection: open connection to 142.250.74.46:443 using "
           "outbound/direct[direct]: dial tcp 203.0.113.10:443: i/o timeout";
    // Without an id it cannot be told whether two failures belong to different connections, so the
    // line must not count.
    QTest::newRow("no connection id")
        << "ERROR[0009] connection: open connection to 142.250.74.46:443 using "
           "outbound/vless[proxy]: dial tcp 203.0.113.10:443: i/o timeout";
    // The server's address appears as the destination that was asked for, while the dial went
    // elsewhere. The address being dialled is what has to match.
    QTest::newRow("endpoint only as target")
        << "ERROR[0009] [1 5.0s] connection: open connection to 203.0.113.10:443 using "
           "outbound/vless[proxy]: dial tcp 198.51.100.1:443: i/o timeout";
}

void TestVpnStartup::stallIgnoresOtherFailures() {
    QFETCH(QString, line);
    VlessTransportFailures failures(QStringLiteral("203.0.113.10:443"));
    // Three different ids each time, so only the line's content can keep it from counting.
    for (int i = 0; i < 3; ++i) {
        QString numbered = line;
        // Turns "[1 " into "[100 ", "[101 " and "[102 ". The row without an id has nothing to
        // replace and goes through unchanged.
        numbered.replace(QStringLiteral("[1 "), QStringLiteral("[%1 ").arg(100 + i));
        QVERIFY(!failures.observe(numbered, std::chrono::seconds(i)));
    }
    // Checks that nothing was stored at all; the returns above would also be false if failures
    // were counted but too few.
    QVERIFY(failures.recent().isEmpty());
    QVERIFY(!failures.latched());
}

void TestVpnStartup::stallMatchesIpv6EndpointAndCustomTimings() {
    // The endpoint is given in capitals and expected back in lower case, so it can be compared
    // with the form used in the lines below.
    VlessTransportFailures failures(QStringLiteral("[2001:DB8::1]:443"),
                                    {.window = 100ms, .stalledConnections = 2});
    QCOMPARE(failures.endpoint(), QStringLiteral("[2001:db8::1]:443"));
    QVERIFY(!failures.observe(dialFailure(1, "[2001:db8::1]:443", "i/o timeout"), 0ms));
    // One millisecond past the 100 ms window: the failure of connection 1 is dropped, and
    // connection 2 alone is below the threshold of two.
    QVERIFY(!failures.observe(dialFailure(2, "[2001:db8::1]:443", "i/o timeout"), 101ms));
    // Connection 2 is 49 ms old and still counts, so this one completes the pair. It also shows
    // that the Windows wording for a reset is accepted.
    QVERIFY(failures.observe(dialFailure(3, "[2001:db8::1]:443",
                                         "wsarecv: An existing connection was forcibly "
                                         "closed by the remote host."),
                             150ms));
}

void TestVpnStartup::malformedLinesNeverCrash_data() {
    QTest::addColumn<QString>("line");

    // Runs through the 256 byte values sixteen times, including zero bytes and control characters.
    // Latin-1 keeps one character per byte, whereas UTF-8 decoding puts replacement characters
    // where the sequence is invalid.
    QByteArray binary;
    for (int i = 0; i < 4096; ++i) {
        binary.append(char(i % 256));
    }
    QTest::newRow("empty") << QString();
    QTest::newRow("latin1 binary") << QString::fromLatin1(binary);
    QTest::newRow("invalid utf8") << QString::fromUtf8(binary);
    // Half surrogate pairs around readable text: the adapter phrase and "code 5" may still be
    // found, which is why the test permits these two results.
    QTest::newRow("lone surrogates")
        << QString(QChar(0xD800)) + "configure tun interface: code 5 " + QChar(0xDFFF);
    QTest::newRow("huge") << kTunFatal + QString(2'000'000, QLatin1Char('a'));
    // Repeats the beginning of a proxy line with an id that is never completed, offering a pattern
    // 50,000 places to start and fail.
    QTest::newRow("many brackets") << QStringLiteral("outbound/vless[proxy] [1").repeated(50'000);
}

void TestVpnStartup::malformedLinesNeverCrash() {
    QFETCH(QString, line);
    VlessTransportFailures failures(QStringLiteral("203.0.113.10:443"));
    QVERIFY(!isVpnStartedLine(line));
    QVERIFY(!failures.observe(line, 0ms));
    QVERIFY(!classifyVpnTrafficError(line));
    QVERIFY(!classifyWindowsAdapterError(line));
    // Only what the line really says may be found.
    const std::optional<QString> startup = classifyVpnStartupError(line);
    // The surrogate and huge rows contain "configure tun interface", so the general adapter key is
    // a correct answer for them; any other key would be invented.
    QVERIFY(!startup || *startup == QStringLiteral("coreAdapter"));
    const std::optional<qint64> code = windowsAdapterErrorCode(line);
    QVERIFY(!code || *code == 5);
    QVERIFY(!windowsAdapterOperation(line));
}

void TestVpnStartup::longBlankRunsStayLinear() {
    // A run of blanks after "code" with no number behind it is quadratic for a backtracking match.
    const QString noNumber = kTunFatal + "code" + QString(300'000, QLatin1Char(' ')) + "x";
    // The counterpart with a number at the end, which shows that speed is not gained by giving up
    // on long gaps: 1260 must still be read and classified.
    const QString number = kTunFatal + "code" + QString(300'000, QLatin1Char(' ')) + "1260";
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!windowsAdapterErrorCode(noNumber));
    QCOMPARE(windowsAdapterErrorCode(number).value_or(-1), qint64(1260));
    QCOMPARE(orNone(classifyWindowsAdapterError(number)), QStringLiteral("coreDriverBlocked"));
    // The limit covers the three calls together. A quadratic match over 300,000 blanks needs about
    // 45 billion steps and would run far past three seconds, while a linear one stays well below.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
}

// Runs the tests with a QCoreApplication and no GUI. The .moc include after it is needed because a
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVpnStartup)
#include "test_vpn_startup.moc"
