// The client's requests through a real HTTP/2 reverse proxy in front of the development
// service, as real deployments put one: Debian's nginx on loopback with its own certificate,
// gzip for JSON and response buffering off.

#include "client/account/access_repository.h"
#include "client/channel/method_channel.h"
#include "client/locations/flag_cache_service.h"
#include "client/locations/test_flag_server.h"
#include "client/tunnel/vless_profile.h"
#include "client/updates/app_update_service.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::dev::DevService;
using orvel::dev::Endpoint;
using orvel::testing::await;
using orvel::testing::TestCertificates;

namespace {

const QString kNginx = QStringLiteral("/usr/sbin/nginx");

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// nginx in the foreground, one process, everything under `dir`.
QByteArray proxyConfiguration(const QString &dir, quint16 port, const QString &upstream,
                              const QString &upstreamCa) {
    const QString config = QStringLiteral(R"(
daemon off;
master_process off;
error_log %1/error.log warn;
pid %1/nginx.pid;
events { worker_connections 64; }
http {
    log_format proto '$server_protocol $request_method $uri $status $sent_http_content_encoding';
    access_log %1/access.log proto;
    client_body_temp_path %1/body;
    proxy_temp_path %1/proxy;
    fastcgi_temp_path %1/fastcgi;
    uwsgi_temp_path %1/uwsgi;
    scgi_temp_path %1/scgi;
    server {
        listen 127.0.0.1:%2 ssl http2;
        ssl_certificate %3;
        ssl_certificate_key %4;
        gzip on;
        gzip_proxied any;
        gzip_min_length 1;
        gzip_types application/json;
        location / {
            proxy_pass %5;
            proxy_http_version 1.1;
            proxy_buffering off;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate %6;
            proxy_ssl_name localhost;
            proxy_ssl_server_name on;
        }
    }
}
)");
    return config
        .arg(dir, QString::number(port), TestCertificates::instance().certificateFile(),
             TestCertificates::instance().keyFile(), upstream, upstreamCa)
        .toUtf8();
}

struct InstallerRun {
    QList<int> quits;
};

} // namespace

class TestHttp2Proxy : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<DevService> m_service;
    QProcess m_nginx;
    QString m_origin;

    QStringList accessLog() const {
        return QString::fromUtf8(readFile(m_dir.filePath("access.log")))
            .split('\n', Qt::SkipEmptyParts);
    }

    // nginx logs a request when it finalises it, which may be after the client has the whole
    // answer: wait for the line rather than read the log once.
    bool logged(const QString &line) const {
        QElapsedTimer waited;
        waited.start();
        while (!accessLog().contains(line)) {
            if (waited.elapsed() > 5000) {
                qWarning() << "not in the access log:" << line << accessLog();
                return false;
            }
            QTest::qWait(20);
        }
        return true;
    }

private slots:
    void initTestCase() {
        if (!QFileInfo(kNginx).isExecutable()) {
            QSKIP("nginx is not installed (scripts/bootstrap installs nginx-light)");
        }
        m_service = std::make_unique<DevService>();
        m_service->start();
        const quint16 port = freePort();
        QFile config(m_dir.filePath("nginx.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(proxyConfiguration(m_dir.path(), port, m_service->baseUrl(),
                                        m_service->caCertificateFile()));
        config.close();
        m_nginx.setProcessChannelMode(QProcess::MergedChannels);
        m_nginx.start(kNginx, {"-p", m_dir.path(), "-c", config.fileName(), "-e",
                               m_dir.filePath("error.log")});
        QVERIFY(m_nginx.waitForStarted());
        m_origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
        QTRY_VERIFY2_WITH_TIMEOUT(
            [port] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(100);
            }(),
            (m_nginx.readAll() + readFile(m_dir.filePath("error.log"))).constData(), 10000);
    }

    void cleanupTestCase() {
        if (m_nginx.state() != QProcess::NotRunning) {
            m_nginx.terminate();
            m_nginx.waitForFinished(5000);
        }
    }

    // Sign-in, the server list and a connection link.
    void accountThroughTheProxy() {
        const dev::DevAccount account = m_service->addDemoData(QStringLiteral("1.0.0"));
        HttpAccessRepository api(m_origin, {TestCertificates::instance().ca()});
        AccessDevice device{QStringLiteral("linux_http2"), QStringLiteral("PC"),
                            QStringLiteral("linux"), QDateTime::currentDateTimeUtc()};
        const AccessSession session = await(api.login(account.email, account.password, device));
        QCOMPARE(session.deviceId, device.id);
        const AccessSession refreshed = await(api.refresh(session.token, device));
        const QList<VpnServerItem> servers = await(api.getServers(refreshed.token));
        QVERIFY(!servers.isEmpty());
        const VpnConnectResult link = await(api.connectServer(refreshed.token, servers.first().id));
        QCOMPARE(VlessProfile::parse(link.vlessUri).outbound()["uuid"].get<std::string>(),
                 m_service->account(account.email)->vlessUuid.toStdString());

        // Every JSON answer came over HTTP/2, compressed by the proxy.
        QVERIFY(logged("HTTP/2.0 POST /v1/sessions 200 gzip"));
        QVERIFY(logged("HTTP/2.0 POST /v1/session/refresh 200 gzip"));
        QVERIFY(logged("HTTP/2.0 GET /v1/servers 200 gzip"));
        QVERIFY(logged("HTTP/2.0 POST /v1/vpn/connect 200 gzip"));
    }

    // A flag is fetched, then revalidated with its ETag.
    void flagRevalidation() {
        QTemporaryDir data;
        FlagCacheService::Options options;
        options.flagBase = m_origin + QStringLiteral("/flags");
        options.dataFolder = [&data] { return QDir(data.path()); };
        options.sslConfiguration = TestCertificates::instance().clientConfiguration();
        FlagCacheService flags(options);
        bool updated = false;
        const auto first = await(flags.syncFlag(QStringLiteral("de"), [&] { updated = true; }));
        QVERIFY(first);
        QVERIFY(updated);
        updated = false;
        const auto second = await(flags.syncFlag(QStringLiteral("de"), [&] { updated = true; }));
        QCOMPARE(second, first);
        QVERIFY(!updated);
        QVERIFY(logged("HTTP/2.0 GET /flags/de.png 200 -"));
        QVERIFY(logged("HTTP/2.0 GET /flags/de.png 304 -"));
    }

    // The update answer, then the installer download (streamed through, not compressed).
    void updateCheckAndDownload() {
        const QString buildDir = qEnvironmentVariable("ORVEL_BUILD_DIR");
        const QByteArray installer = readFile(buildDir + "/bin/fake-installer");
        QVERIFY2(!installer.isEmpty(), "fake-installer is not built");
        dev::DevUpdate update;
        update.latestVersion = QStringLiteral("1.2.0");
        update.fileName = UpdatePlatform::current().installerFileName;
        update.installer = installer;
        update.downloadUrl = m_origin + UpdatePlatform::current().downloadPath;
        m_service->setUpdate(update);

        QTemporaryDir root;
        MethodChannel channel(QString::fromLatin1(kWindowChannelName));
        channel.setMethodCallHandler([](const QString &method, const QVariant &) {
            return method == QLatin1String("isInstalledForUpdate") ? MethodResult::success(true)
                                                                   : MethodResult::notImplemented();
        });
        InstallerRun run;
        AppUpdateService::Options options;
        options.serviceUrl = m_origin;
        options.appVersion = [] { return std::optional<QString>(QStringLiteral("1.0.0")); };
        options.channel = &channel;
        options.quit = [&run](int code) { run.quits << code; };
        options.updateRoot = root.filePath(QStringLiteral(".orvel-update"));
        options.sslConfiguration = TestCertificates::instance().clientConfiguration();
        options.observeLifecycle = false;
        qputenv("ORVEL_FAKE_INSTALLER_RECORD", root.filePath("record.txt").toUtf8());
        AppUpdateService service(options);
        QTRY_VERIFY_WITH_TIMEOUT(!service.state().isChecking, 10000);
        QVERIFY(service.state().info);
        QCOMPARE(service.state().info->latestVersion, QStringLiteral("1.2.0"));
        QVERIFY(service.showUpdate());
        await(service.startUpdate());
        qunsetenv("ORVEL_FAKE_INSTALLER_RECORD");
        QVERIFY2(!service.state().error, qPrintable(service.state().error.value_or(QString())));
        QCOMPARE(run.quits, QList<int>{0});
        QCOMPARE(m_service->requests(Endpoint::Download).constLast().header("accept-encoding"),
                 QByteArray("identity"));
        QVERIFY(logged("HTTP/2.0 GET /api/v1/update 200 gzip"));
        QVERIFY(logged("HTTP/2.0 GET " + UpdatePlatform::current().downloadPath + " 200 -"));
        service.dispose();
        QTest::qWait(50);
    }
};

QTEST_MAIN(TestHttp2Proxy)
#include "test_http2_proxy.moc"
