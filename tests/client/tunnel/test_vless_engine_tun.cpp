// The whole start against the stand-in core's real TUN device and DNS answers, inside a network
// namespace of this test's own.

#include "client/channel/method_channel.h"
#include "client/tunnel/vless_engine.h"

#include "support/task_helpers.h"
#include "test_tunnel_check_stubs.h"

#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::HttpsStub;
using orvel::testing::TestCertificates;

class VlessEngineTunTest : public QObject {
    Q_OBJECT

    TestCertificates m_certs;

    static QCoro::Task<> awaitIdle() { co_await SingBoxEngine::failureLogIdle(); }

private slots:
    void initTestCase() {
        if (::unshare(CLONE_NEWNET) != 0) {
            QSKIP("creating a network namespace is not permitted here");
        }
        QCOMPARE(QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}), 0);
        m_certs = TestCertificates::generate({"probe-a.example", "probe-b.example"});
        QVERIFY2(m_certs.error.isEmpty(), qPrintable(m_certs.error));
    }

    void verifiesThroughTheRealTunnel() {
        QTemporaryDir dir;
        QFile script(dir.filePath("script.txt"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("tun on\ndns-fail-first 1\n");
        script.close();
        qputenv("ORVEL_FAKE_CORE_SCRIPT", script.fileName().toUtf8());

        HttpsStub trace(m_certs, 404);
        HttpsStub health(m_certs, 200);
        MethodChannel channel(QString::fromUtf8(kWindowChannelName));
        channel.setMethodCallHandler(
            [](const QString &, const QVariant &) { return MethodResult::success(); });

        SingBoxEnvironment env;
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(dir.filePath("data"));
        env.channel = &channel;
        // The tunnel's own addresses; only the far ends of the HTTPS probes are on loopback.
        TunnelCheckTargets targets = TunnelCheckTargets::defaults();
        targets.dnsName = QStringLiteral("vpn.orvel.example");
        targets.trace = {
            QUrl(QStringLiteral("https://probe-a.example:%1/cdn-cgi/trace").arg(trace.port())),
            QStringLiteral("127.0.0.1")};
        targets.health = {
            QUrl(QStringLiteral("https://probe-b.example:%1/api/health").arg(health.port())),
            QStringLiteral("127.0.0.1")};
        targets.extraCaCertificates = {m_certs.ca};
        env.tunnelCheck = [targets](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout, targets);
        };
        SingBoxEngineTimings timings;
        timings.firstTunnelTimeout = 1s;
        timings.secondTunnelTimeout = 1s;
        timings.tunnelRetryPause = 100ms;
        auto engine = SingBoxEngine::create({}, env, timings);

        const auto profile = VlessProfile::parse(QStringLiteral(
            "vless://"
            "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@127.0.0.1:443?security=tls&sni=vpn.example"));
        await(engine->start(profile, {}, {"1.1.1.1"}, [] {}));
        QVERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("OrvelVPN")).isValid());
        for (const QHostAddress &peer : health.peers) {
            QCOMPARE(peer, QHostAddress(QStringLiteral("172.29.255.1")));
        }
        QVERIFY(!health.peers.isEmpty());

        await(engine->stop());
        QVERIFY(!QNetworkInterface::interfaceFromName(QStringLiteral("OrvelVPN")).isValid());
        await(awaitIdle());
        QFile log(dir.filePath("data/vpn-error.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(QLatin1String(" tunnel coreTunnelDns (1)")));
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
        orvel::testing::pump(50ms);
    }
};

QTEST_GUILESS_MAIN(VlessEngineTunTest)
#include "test_vless_engine_tun.moc"
