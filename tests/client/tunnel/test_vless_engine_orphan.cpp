// A core must not outlive the client: when the client is killed outright, the system ends the
// core too. The test runs itself a second time as the client and kills that copy.

#include "client/channel/method_channel.h"
#include "client/tunnel/vless_engine.h"

#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <signal.h>

using namespace orvel;

namespace {

bool alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The client side: starts a core, prints its process id and waits to be killed.
int runClient() {
    QTemporaryDir dir;
    MethodChannel channel(QString::fromUtf8(kWindowChannelName));
    qint64 pid = 0;
    channel.setMethodCallHandler([&pid](const QString &, const QVariant &argument) {
        pid = argument.toLongLong();
        return MethodResult::success();
    });
    SingBoxEnvironment env;
    env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
    env.dataDirectory = QDir(dir.filePath("data"));
    env.channel = &channel;
    auto engine = SingBoxEngine::create({}, env);
    SplitTunnelConfig split;
    split.mode = SplitTunnelMode::selectedApps;
    split.domains = TextSet{QStringLiteral("example.org")};
    testing::await(engine->start(
        VlessProfile::parse(QStringLiteral(
            "vless://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@127.0.0.1:443?security=tls")),
        split, {}, [] {}));
    std::printf("%lld\n", static_cast<long long>(pid));
    std::fflush(stdout);
    QTest::qWait(30000);
    return 0;
}

} // namespace

class VlessEngineOrphanTest : public QObject {
    Q_OBJECT

private slots:
    void coreEndsWithItsClient() {
        QTemporaryDir dir;
        QFile script(dir.filePath("script.txt"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("term-delay 60000\n");
        script.close();
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVEL_FAKE_CORE_SCRIPT", script.fileName());
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QCoreApplication::applicationFilePath(), {"client"});
        QVERIFY(client.waitForReadyRead(15000));
        const qint64 core = client.readLine().trimmed().toLongLong();
        m_core = core;
        QVERIFY(alive(core));
        ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
        QVERIFY(client.waitForFinished(5000));
        // The core ignores termination requests for a minute; only the kill on the client's
        // death can end it this soon.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(core), 3000);
    }

    void cleanup() {
        // A core left behind by a failure above must not outlive the test either.
        if (alive(m_core)) {
            ::kill(static_cast<pid_t>(m_core), SIGKILL);
        }
    }

private:
    qint64 m_core = 0;
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "client") == 0) {
        return runClient();
    }
    VlessEngineOrphanTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_vless_engine_orphan.moc"
