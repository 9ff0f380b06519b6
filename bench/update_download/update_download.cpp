// Update download benchmark: downloads and verifies an installer through AppUpdateService from
// a loopback HTTPS server, and compares its throughput with `curl` followed by `sha256sum` on
// the same file in the same run. Prints the peak memory of the downloading process for each
// size, which must not grow with the file.
//
//   update_download [MiB ...]        (default: 64 256)
//
// Each measurement runs in child processes of this program: `--serve` (the development service
// holding the installer) and `--client` (the update service), so that the server's memory and
// an earlier size's peak do not count.

#include "client/channel/method_channel.h"
#include "client/updates/app_update_service.h"
#include "tools/dev-service/dev_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>

using namespace orvel;

namespace {

constexpr qint64 kMiB = 1 << 20;

// The body: the stand-in installer (so the update really starts it), then filler bytes.
class Body {
public:
    Body(QByteArray head, qint64 size) : m_head(std::move(head)), m_size(size) {
        m_block.resize(kMiB);
        quint32 x = 2463534242u;
        for (qsizetype i = 0; i < m_block.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            m_block[i] = static_cast<char>(x & 0xff);
        }
    }
    qint64 size() const { return m_size; }
    QByteArray bytes(qint64 offset, qint64 count) const {
        QByteArray out;
        out.reserve(count);
        while (count > 0) {
            qint64 n;
            if (offset < m_head.size()) {
                n = std::min(count, m_head.size() - offset);
                out.append(m_head.constData() + offset, n);
            } else {
                const qint64 at = (offset - m_head.size()) % kMiB;
                n = std::min(count, kMiB - at);
                out.append(m_block.constData() + at, n);
            }
            offset += n;
            count -= n;
        }
        return out;
    }

private:
    QByteArray m_head;
    QByteArray m_block;
    qint64 m_size;
};

QByteArray fakeInstaller() {
    QFile f(QStringLiteral(ORVEL_FAKE_INSTALLER));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s (build the fake-installer target)\n",
                     ORVEL_FAKE_INSTALLER);
        std::exit(2);
    }
    return f.readAll();
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int serve(qint64 size) {
    const Body body(fakeInstaller(), size);
    dev::DevUpdate update;
    update.latestVersion = QStringLiteral("9.9.9");
    update.fileName = UpdatePlatform::current().installerFileName;
    update.installer = body.bytes(0, size);
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(update.installer, QCryptographicHash::Sha256).toHex());
    dev::DevService service;
    service.start();
    service.setUpdate(update);
    std::printf("%s %s %s\n", qPrintable(service.baseUrl()), qPrintable(digest),
                qPrintable(service.caCertificateFile()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

QCoro::Task<bool> vpnDown() {
    co_return true;
}

QCoro::Task<> runUpdate(AppUpdateService *service) {
    co_await service->restoreDismissal();
    co_await service->checkForUpdate();
    co_await service->startUpdate();
}

int client(const QString &origin, const QString &caFile) {
    QTemporaryDir root;
    MethodChannel channel(QString::fromLatin1(kWindowChannelName));
    channel.setMethodCallHandler(
        [](const QString &, const QVariant &) { return MethodResult::success(true); });
    int quitCode = -1;
    AppUpdateService::Options options;
    options.serviceUrl = origin;
    options.appVersion = [] { return std::optional<QString>(QStringLiteral("1.0.0")); };
    options.disconnectForUpdate = [] { return vpnDown(); };
    options.channel = &channel;
    options.openUrl = [](const QUrl &) { return false; };
    options.quit = [&quitCode](int code) { quitCode = code; };
    options.updateRoot = root.filePath(QStringLiteral(".orvel-update"));
    options.sslConfiguration = QSslConfiguration::defaultConfiguration();
    options.sslConfiguration.addCaCertificates(caFile);
    options.observeLifecycle = false;
    AppUpdateService service(options);

    Completion<> done;
    QEventLoop loop;
    while (service.state().isChecking) {
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    QElapsedTimer timer;
    timer.start();
    detail::pipeInto(runUpdate(&service), done);
    while (!done.isDone()) {
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QString error = service.state().error.value_or(QString());
    if (quitCode != 0) {
        std::fprintf(stderr, "update did not start the installer: %s\n",
                     error.isEmpty() ? "no update shown" : qPrintable(error));
        return 1;
    }
    std::printf("%.6f %ld\n", seconds, peakRssKiB());
    return 0;
}

struct Measurement {
    double ours = 0;
    double baseline = 0;
    long peakKiB = 0;
};

QString runChecked(QProcess &p, const QString &program, const QStringList &args) {
    p.start(program, args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     p.readAllStandardError().constData());
        std::exit(1);
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

Measurement measure(qint64 size) {
    const QString self = QCoreApplication::applicationFilePath();
    QProcess server;
    server.start(self, {QStringLiteral("--serve"), QString::number(size)});
    if (!server.waitForReadyRead(120000)) {
        std::fprintf(stderr, "server did not start: %s\n",
                     server.readAllStandardError().constData());
        std::exit(1);
    }
    const QStringList info = QString::fromLatin1(server.readLine()).trimmed().split(' ');
    const QString origin = info.value(0);
    const QString digest = info.value(1);
    const QString caFile = info.value(2);

    Measurement m;
    QProcess client;
    const QStringList out =
        runChecked(client, self, {QStringLiteral("--client"), origin, caFile}).split(' ');
    m.ours = out.value(0).toDouble();
    m.peakKiB = out.value(1).toLong();

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("download"));
    QElapsedTimer timer;
    timer.start();
    QProcess curl;
    runChecked(curl, QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"), caFile,
                QStringLiteral("-o"), file, origin + UpdatePlatform::current().downloadPath});
    QProcess sum;
    const QString summed = runChecked(sum, QStringLiteral("sha256sum"), {file}).section(' ', 0, 0);
    m.baseline = timer.nsecsElapsed() / 1e9;
    if (summed != digest) {
        std::fprintf(stderr, "curl got other bytes than the server announced\n");
        std::exit(1);
    }
    server.kill();
    server.waitForFinished();
    return m;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--serve")) {
        return serve(args.value(2).toLongLong());
    }
    if (args.value(1) == QLatin1String("--client")) {
        return client(args.value(2), args.value(3));
    }
    QList<qint64> sizes;
    for (qsizetype i = 1; i < args.size(); ++i) {
        sizes << args[i].toLongLong();
    }
    if (sizes.isEmpty()) {
        sizes = {64, 256};
    }
    std::printf("%8s %14s %14s %8s %14s\n", "size", "ours MiB/s", "curl+sha MiB/s", "ratio",
                "peak RSS MiB");
    for (const qint64 mib : sizes) {
        const Measurement m = measure(mib * kMiB);
        const double ours = mib / m.ours;
        const double base = mib / m.baseline;
        std::printf("%5lld MiB %14.1f %14.1f %8.2f %14.1f\n", static_cast<long long>(mib), ours,
                    base, ours / base, m.peakKiB / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
