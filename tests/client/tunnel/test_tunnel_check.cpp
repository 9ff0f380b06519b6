/*
 * Runs WindowsTunnelCheck against loopback servers and compares its verdict: no value when the
 * tunnel works, else coreTunnelTraffic or coreTunnelDns. A test starts two HttpsStub objects and a
 * DnsStub, passes their ports through targets(), awaits verify() and then reads what the stubs
 * recorded. The stubs have to exist before the targets are built, because their ports are chosen
 * by the system. One set of certificates, made before the first test, serves the whole run, and
 * the host names in the probe URLs must be covered by it.
 */
#include "client/tunnel/windows_tunnel_check.h"

#include "support/task_helpers.h"
#include "test_tunnel_check_stubs.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;
using orvel::TunnelCheckTargets;
using orvel::WindowsTunnelCheck;
using orvel::testing::await;
using orvel::testing::DnsAnswer;
using orvel::testing::DnsStub;
using orvel::testing::HttpsStub;
using orvel::testing::TestCertificates;

namespace {

const QHostAddress kSource(QStringLiteral("127.0.0.5"));
const QHostAddress kDns(QStringLiteral("127.0.0.2"));

// A port on which nothing listens.
quint16 closedPort() {
    // Port 0 asks the system for a free port. The number is read before the server is destroyed,
    // and its destruction closes the port again, so a connection is refused instead of hanging.
    QTcpServer server;
    server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return server.serverPort();
}

} // namespace

// Holds the certificates and the target builder shared by the tests; each test makes its own stubs
// and its own check.
class TunnelCheckTest : public QObject {
    Q_OBJECT

    TestCertificates m_certs;

    // The URLs carry the names that the certificate is checked against, while connectHost sends
    // the connection to loopback, so no lookup of the probe names is needed. Passing another
    // traceName gives a server whose certificate does not match.
    TunnelCheckTargets targets(quint16 tracePort, quint16 healthPort, quint16 dnsPort,
                               const QString &traceName = QStringLiteral("probe-a.example")) {
        TunnelCheckTargets t;
        t.sourceAddress = kSource;
        t.dnsAddress = kDns;
        t.dnsPort = dnsPort;
        t.dnsName = QStringLiteral("vpn.orvel.example");
        t.trace.url =
            QUrl(QStringLiteral("https://%1:%2/cdn-cgi/trace").arg(traceName).arg(tracePort));
        t.trace.connectHost = QStringLiteral("127.0.0.1");
        t.health.url =
            QUrl(QStringLiteral("https://probe-b.example:%1/api/health").arg(healthPort));
        t.health.connectHost = QStringLiteral("127.0.0.1");
        // The stub's certificate chains to a test CA the system does not know, so without this
        // entry no HTTPS probe could succeed.
        t.extraCaCertificates = {m_certs.ca};
        return t;
    }

private slots:
    void initTestCase() {
        // Only these two names are covered; the verdict row that uses wrong.example depends on
        // that name being absent.
        m_certs = TestCertificates::generate({"probe-a.example", "probe-b.example"});
        QVERIFY2(m_certs.error.isEmpty(), qPrintable(m_certs.error));
    }

    // The rows spell out the rule: traffic passes when at least one of the two probes gets a 200,
    // and only then does the DNS result decide. If traffic fails, its key is reported whatever DNS
    // did.
    void verdict_data() {
        QTest::addColumn<int>("traceStatus"); // -1: nothing listens
        QTest::addColumn<int>("healthStatus");
        QTest::addColumn<int>("dnsMode");
        QTest::addColumn<QString>("traceName");
        QTest::addColumn<QString>("expected");
        const QString a = QStringLiteral("probe-a.example");
        // DNS modes travel through the table as int and are cast back to DnsAnswer in verdict().
        const int ok = int(DnsAnswer::ok);
        QTest::newRow("everything answers") << 200 << 200 << ok << a << QString();
        QTest::newRow("only the health probe answers 200") << -1 << 200 << ok << a << QString();
        QTest::newRow("only the health probe, DNS name error")
            << 404 << 200 << int(DnsAnswer::nameError) << a << "coreTunnelDns";
        QTest::newRow("only the trace probe answers 200") << 200 << 503 << ok << a << QString();
        // The stub's replies carry a Location header to another host. A redirect counts as a
        // failed probe, so a page that answers in place of the real one does not pass for a
        // working tunnel.
        QTest::newRow("both redirect") << 301 << 301 << ok << a << "coreTunnelTraffic";
        QTest::newRow("traffic wins over DNS")
            << 500 << -1 << int(DnsAnswer::nameError) << a << "coreTunnelTraffic";
        // The trace stub would answer 200, but the name check fails before that can count, and the
        // health probe gets only a 302. No probe is left to pass.
        QTest::newRow("certificate for another name") << 200 << 302 << ok << "wrong.example"
                                                      << "coreTunnelTraffic";
        QTest::newRow("DNS answer without answers")
            << 200 << 200 << int(DnsAnswer::noAnswers) << a << "coreTunnelDns";
        // The stub sends the same reply from a second port and then from the right one. The
        // expected failure means that the correct reply arriving second does not rescue the
        // verdict.
        QTest::newRow("DNS datagram from another port first")
            << 200 << 200 << int(DnsAnswer::otherPortFirst) << a << "coreTunnelDns";
        QTest::newRow("DNS answer with another identifier")
            << 200 << 200 << int(DnsAnswer::wrongId) << a << "coreTunnelDns";
        QTest::newRow("DNS silent") << 200 << 200 << int(DnsAnswer::silent) << a << "coreTunnelDns";
    }
    void verdict() {
        QFETCH(int, traceStatus);
        QFETCH(int, healthStatus);
        QFETCH(int, dnsMode);
        QFETCH(QString, traceName);
        QFETCH(QString, expected);
        // A status of -1 becomes 0 here. That stub still exists, but its port is not used, since
        // the targets below get a closed port in its place.
        HttpsStub trace(m_certs, qMax(traceStatus, 0));
        HttpsStub health(m_certs, qMax(healthStatus, 0));
        DnsStub dns(kDns, DnsAnswer(dnsMode));
        // A silent DNS stub never replies, so that row ends only when time runs out; the short
        // limit keeps the wait small.
        WindowsTunnelCheck check(700ms, targets(traceStatus < 0 ? closedPort() : trace.port(),
                                                healthStatus < 0 ? closedPort() : health.port(),
                                                dns.port(), traceName));
        const std::optional<QString> verdict = await(check.verify());
        QCOMPARE(verdict.value_or(QString()), expected);
        // verify() leaves the check closed by itself; nothing here calls close().
        QVERIFY(check.isClosed());

        // Every probe left from the tunnel's own address.
        QCOMPARE(dns.peers, QList<QHostAddress>{kSource});
        // A stub that was replaced by a closed port has no peers, so the inner loop checks nothing
        // for it. The DNS comparison above is stricter: it demands exactly one query, even in rows
        // where both traffic probes fail.
        for (const HttpsStub *stub : {&trace, &health}) {
            for (const QHostAddress &peer : stub->peers) {
                QCOMPARE(peer, kSource);
            }
        }
    }

    // The trace's "ip=" line is where the tunnel comes out; only its status decides the verdict.
    void exitAddressFromTheTrace_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("address"); // empty: none
        QTest::addColumn<QString>("verdict");
        const QByteArray trace = "fl=29f\nh=one.one.one.one\nip=203.0.113.7\nts=1767000000\n"
                                 "visit_scheme=https\ncolo=AMS\nloc=NL\n";
        QTest::newRow("IPv4") << 200 << trace << "203.0.113.7" << QString();
        // The address must be found even when the body ends without a line break after it.
        QTest::newRow("IPv6, last line without an end")
            << 200 << QByteArray("fl=1\nip=2001:db8::5") << "2001:db8::5" << QString();
        QTest::newRow("no ip line")
            << 200 << QByteArray("fl=1\nloc=NL\n") << QString() << QString();
        // The value has to parse as an IP address. If it does not, the exit address stays empty,
        // but the 200 still makes the verdict a success.
        QTest::newRow("not an address")
            << 200 << QByteArray("ip=<script>\n") << QString() << QString();
        QTest::newRow("empty body") << 200 << QByteArray() << QString() << QString();
        // The body holds a valid address, yet it must be ignored because the status is not 200.
        QTest::newRow("redirect with an address")
            << 302 << trace << QString() << QStringLiteral("coreTunnelTraffic");
    }
    void exitAddressFromTheTrace() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, address);
        QFETCH(QString, verdict);
        HttpsStub trace(m_certs, status);
        trace.setBody(body);
        // The health page fails, so the trace's own answer decides.
        HttpsStub health(m_certs, 503);
        DnsStub dns(kDns, DnsAnswer::ok);
        WindowsTunnelCheck check(2s, targets(trace.port(), health.port(), dns.port()));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(await(check.verify()).value_or(QString()), verdict);
        // The check is given 2 seconds, so finishing below 1500 ms shows that it ended on the
        // answers and did not wait out its limit.
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
        // Read after verify() has finished; a missing address becomes the empty string used in the
        // table.
        QCOMPARE(check.exitAddress() ? check.exitAddress()->toString() : QString(), address);
    }

    void sendsTheExactQueryAndRequests() {
        HttpsStub trace(m_certs, 200);
        HttpsStub health(m_certs, 200);
        DnsStub dns(kDns, DnsAnswer::ok);
        WindowsTunnelCheck check(2s, targets(trace.port(), health.port(), dns.port()));
        QVERIFY(!await(check.verify()).has_value());

        QCOMPARE(dns.queries.size(), 1);
        const QByteArray query = dns.queries[0];
        // The first two bytes are the identifier, which changes from query to query, so the
        // comparison starts at byte 2. Everything after it must match byte for byte.
        QCOMPARE(query.mid(2), QByteArray::fromHex("0100000100000000000003"
                                                   "76706e056f7276656c076578616d706c6500"
                                                   "00010001"));
        // The identifier is written high byte first, so 0xabcd becomes the bytes ab cd.
        QCOMPARE(WindowsTunnelCheck::dnsQuery(0xabcd, "vpn.orvel.example").left(2),
                 QByteArray::fromHex("abcd"));
        // Both requests ran, or at least one of them; each names its own host and path.
        QStringList requests = trace.requests + health.requests;
        QVERIFY(!requests.isEmpty());
        // The Host header also carries the port, which differs from run to run, so the comparison
        // stops at the colon.
        for (const QString &request : trace.requests) {
            QVERIFY2(request.startsWith("GET /cdn-cgi/trace HTTP/1.1\r\nHost: probe-a.example:"),
                     qPrintable(request));
        }
        for (const QString &request : health.requests) {
            QVERIFY2(request.startsWith("GET /api/health HTTP/1.1\r\nHost: probe-b.example:"),
                     qPrintable(request));
        }
    }

    // Four checks send one query each, even though both traffic probes meet closed ports. At least
    // three different identifiers are required, which leaves room for one chance repeat among
    // 16-bit values.
    void queryIdentifiersVary() {
        QSet<QByteArray> ids;
        DnsStub dns(kDns, DnsAnswer::ok);
        for (int i = 0; i < 4; ++i) {
            TunnelCheckTargets t = targets(closedPort(), closedPort(), dns.port());
            WindowsTunnelCheck check(500ms, t);
            await(check.verify());
        }
        for (const QByteArray &q : dns.queries) {
            ids.insert(q.left(2));
        }
        QVERIFY(ids.size() >= 3);
    }

    // Status 0 and a silent DNS stub leave every probe waiting, so without close() the check would
    // run on towards its 10-second limit. An end within 2 seconds must therefore come from the
    // close at 300 ms.
    void closeDuringTheProbesEndsPromptly() {
        HttpsStub trace(m_certs, 0);
        HttpsStub health(m_certs, 0);
        DnsStub dns(kDns, DnsAnswer::silent);
        WindowsTunnelCheck check(10s, targets(trace.port(), health.port(), dns.port()));
        // The timer fires while await() runs the event loop. It holds the check by reference,
        // which is fine as the check outlives the wait.
        QTimer::singleShot(300ms, [&check] { check.close(); });
        QElapsedTimer timer;
        timer.start();
        const std::optional<QString> verdict = await(check.verify());
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(verdict.value_or(QString()), QStringLiteral("coreTunnelTraffic"));
        QVERIFY(check.isClosed());
        // Closing a check that is already closed must be harmless.
        check.close();
    }

    // The order matters here: close() comes before verify(). The check must then report failed
    // traffic at once and send no DNS query at all.
    void closedBeforeVerifyFailsAtOnce() {
        DnsStub dns(kDns, DnsAnswer::ok);
        WindowsTunnelCheck check(5s, targets(closedPort(), closedPort(), dns.port()));
        check.close();
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(await(check.verify()).value_or(QString()), QStringLiteral("coreTunnelTraffic"));
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(dns.queries.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TunnelCheckTest)
#include "test_tunnel_check.moc"
