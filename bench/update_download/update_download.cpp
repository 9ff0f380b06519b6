// Update download benchmark: downloads and verifies an installer through AppUpdateService from
// a loopback HTTPS server, and compares its throughput with `curl` followed by `sha256sum` on
// the same file in the same run. Two servers: the development service, and `openssl s_server
// -HTTP` serving the same bytes from files (a server that is not the bottleneck). Prints the
// peak memory of the downloading process for each size, which must not grow with the file.
//
//   update_download [--runs N] [MiB ...]        (default: 5 runs of 64 and 256; medians)
//
// Each measurement runs in child processes of this program: `--serve` (the development service
// holding the installer) and `--client` (the update service), so that the server's memory and
// an earlier size's peak do not count. The timed window is the download and its verification
// only: the update check that finds the offer happens before it.

#include "bench/support/loopback_tls.h"
#include "client/channel/method_channel.h"
#include "client/core/sha256.h"
#include "client/updates/app_update_service.h"
#include "tools/dev-service/dev_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orvel;

namespace {

// Also the length of the repeating filler block and the piece size in which FileServer writes an
// installer: 1048576 bytes.
constexpr qint64 kMiB = 1 << 20;

// The body: the stand-in installer (so the update really starts it), then filler bytes.
class Body {
public:
    // `size` counts the whole body, head included, so the filler makes up only what the head
    // leaves over. The block comes from a shift-and-xor sequence with a fixed start value, so two
    // processes that build a Body from the same head get the same bytes. The start value must not
    // be 0, because every step would then give 0 again.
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
    // Copies piece by piece from the head and then from the repeated block. With a head of 1000
    // bytes, offset 900 and count 300, the first pass takes 100 bytes from the head and the second
    // takes 200 from the start of the block. The end of the body is not checked here: callers keep
    // offset + count within size().
    QByteArray bytes(qint64 offset, qint64 count) const {
        QByteArray out;
        out.reserve(count);
        while (count > 0) {
            qint64 n;
            if (offset < m_head.size()) {
                n = std::min(count, m_head.size() - offset);
                out.append(m_head.constData() + offset, n);
            } else {
                // Filler positions count from the end of the head and wrap at each MiB. With a
                // head of 1000 bytes, offset 1049581 gives `at` = 5, and at most 1048571 bytes are
                // taken, so the copy stops at the end of the block.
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
        // Nothing can be measured without this file, so the process ends here, whether it is the
        // benchmark itself or a --serve child.
        std::exit(2);
    }
    return f.readAll();
}

// Linux reports ru_maxrss in KiB. It is the highest value since the process began and never falls,
// so a separate client process is needed for each measurement.
long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Body of a --serve child: it holds the installer in memory and runs until DevServer kills it. The
// printed line is the contract with DevServer, which splits it at spaces into origin, digest and
// CA file, so none of the three may contain a space.
int serve(qint64 size) {
    const Body body(fakeInstaller(), size);
    dev::DevUpdate update;
    update.latestVersion = QStringLiteral("9.9.9");
    update.fileName = UpdatePlatform::current().installerFileName;
    update.installer = body.bytes(0, size);
    const QString digest = QString::fromStdString(
        Sha256::hash(update.installer.constData(), static_cast<std::size_t>(size)));
    dev::DevService service;
    service.start();
    // The update has to be in place before the line is printed, because the parent starts a client
    // as soon as it has read that line.
    service.setUpdate(update);
    std::printf("%s %s %s\n", qPrintable(service.baseUrl()), qPrintable(digest),
                qPrintable(service.caCertificateFile()));
    // Standard output is a pipe here and is buffered in full. Without the flush the line would
    // stay in the buffer while the event loop runs, and the parent would give up waiting.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// No tunnel exists in the benchmark, so the disconnect step of the update gets its success at once
// and adds nothing to the timed window.
QCoro::Task<bool> vpnDown() {
    co_return true;
}

QCoro::Task<> runUpdate(AppUpdateService *service) {
    co_await service->startUpdate();
}

int client(const QString &origin, const QString &caFile) {
    QTemporaryDir root;
    MethodChannel channel(QString::fromLatin1(kWindowChannelName));
    channel.setMethodCallHandler(
        [](const QString &, const QVariant &) { return MethodResult::success(true); });
    // -1 tells "quit was never called" apart from a quit with code 0, which is the only result
    // counted as success below.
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
    // The certificate is added to this copy of the configuration, so the process default stays as
    // it was.
    options.sslConfiguration.addCaCertificates(caFile);
    options.observeLifecycle = false;
    AppUpdateService service(options);

    Completion<> done;
    QEventLoop loop;
    // The check at creation finds the offer; only the download and its verification are timed.
    while (service.state().isChecking || !service.state().info) {
        // Sleeps until an event arrives, as the check makes progress only while events are
        // processed. The state is then tested again: a check that ended without an offer would
        // otherwise leave this loop waiting for good.
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        if (!service.state().isChecking && !service.state().info) {
            std::fprintf(stderr, "the update check found no offer\n");
            return 1;
        }
    }
    QElapsedTimer timer;
    timer.start();
    // The timer is already running when the coroutine starts, so work done before its first wait
    // is counted too.
    detail::pipeInto(runUpdate(&service), done);
    while (!done.isDone()) {
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QString error = service.state().error.value_or(QString());
    // The end of the coroutine alone does not prove success, so the quit code decides. The state's
    // error is printed if there is one.
    if (quitCode != 0) {
        std::fprintf(stderr, "update did not start the installer: %s\n",
                     error.isEmpty() ? "no update shown" : qPrintable(error));
        return 1;
    }
    std::printf("%.6f %ld\n", seconds, peakRssKiB());
    return 0;
}

// One run against one server: `ours` and `baseline` are seconds, and `peakKiB` belongs to the
// client process alone.
struct Measurement {
    double ours = 0;
    double baseline = 0;
    long peakKiB = 0;
};

// Servers still running when a step fails and the program exits: they must not outlive it.
std::vector<QProcess *> &runningServers() {
    static std::vector<QProcess *> servers;
    return servers;
}

void stopRunningServers() {
    for (QProcess *server : runningServers()) {
        server->kill();
        server->waitForFinished(2000);
    }
}

// Waits up to ten minutes and returns the trimmed standard output. A program that cannot start,
// crashes, takes too long or returns a code other than 0 ends the benchmark with its error text,
// so callers need no check of their own.
QString runChecked(QProcess &p, const QString &program, const QStringList &args) {
    p.start(program, args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     p.readAllStandardError().constData());
        std::exit(1);
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// A running server holding one installer.
struct Server {
    QString origin;
    QString digest;
    QString caFile;
};

// Runs the client first and the baseline after it, one at a time, so that the two do not compete
// for the server or the processor.
Measurement measureAgainst(const Server &server) {
    const QString self = QCoreApplication::applicationFilePath();
    Measurement m;
    QProcess client;
    const QStringList out =
        runChecked(client, self, {QStringLiteral("--client"), server.origin, server.caFile})
            .split(' ');
    // An output of "0.512000 48128" gives 0.512 seconds and 48128 KiB.
    m.ours = out.value(0).toDouble();
    m.peakKiB = out.value(1).toLong();

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("download"));
    QElapsedTimer timer;
    // This window takes in the start of curl and sha256sum as well as their work, and the writing
    // of the file that sha256sum reads back.
    timer.start();
    QProcess curl;
    runChecked(curl, QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                server.caFile, QStringLiteral("-o"), file,
                server.origin + UpdatePlatform::current().downloadPath});
    QProcess sum;
    // sha256sum prints the digest, spaces and the file name; the part before the first space is
    // the digest.
    const QString summed = runChecked(sum, QStringLiteral("sha256sum"), {file}).section(' ', 0, 0);
    m.baseline = timer.nsecsElapsed() / 1e9;
    // Compared after the clock has been read, so the check costs the baseline nothing. A time for
    // other bytes could not be compared with ours.
    if (summed != server.digest) {
        std::fprintf(stderr, "curl got other bytes than the server announced\n");
        std::exit(1);
    }
    return m;
}

class DevServer {
public:
    explicit DevServer(qint64 size) {
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--serve"), QString::number(size)});
        runningServers().push_back(&m_process);
        // The child builds and hashes the whole installer before it prints its line, hence the
        // long limit of two minutes.
        if (!m_process.waitForReadyRead(120000)) {
            std::fprintf(stderr, "server did not start: %s\n",
                         m_process.readAllStandardError().constData());
            std::exit(1);
        }
        const QStringList info = QString::fromLatin1(m_process.readLine()).trimmed().split(' ');
        m_server = {info.value(0), info.value(1), info.value(2)};
    }
    ~DevServer() {
        // The pointer leaves the list before m_process is destroyed, so the list never points to a
        // dead object. Waiting for the end keeps this server from running on into the next
        // server's measurements.
        std::erase(runningServers(), &m_process);
        m_process.kill();
        m_process.waitForFinished();
    }
    const Server &server() const { return m_server; }

private:
    QProcess m_process;
    Server m_server;
};

// The loopback file server answers GET /<path> with the file <path>, query included: each file
// is a complete response with a declared length, as the server closes without a TLS
// close_notify.
class FileServer {
public:
    // The order of the steps matters: the port gives the origin, the installer gives the digest,
    // the manifest needs both, and the server starts only after the files are written and closed.
    explicit FileServer(qint64 size) {
        const QDir root(m_dir.path());
        // Opening a file for writing does not create its folders. Only www is served; the
        // certificate and key lie one level above it.
        root.mkpath(QStringLiteral("www/api/v1"));
        root.mkpath(QStringLiteral("www/downloads"));
        const bench::LoopbackCertificate certificate = bench::makeLoopbackCertificate(root);
        const quint16 port = bench::freeLoopbackPort();
        const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
        const UpdatePlatform platform = UpdatePlatform::current();

        const Body body(fakeInstaller(), size);
        QFile installer(root.filePath(QStringLiteral("www") + platform.downloadPath));
        if (!installer.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(installer.fileName()));
            std::exit(1);
        }
        installer.write(response("application/octet-stream", size));
        Sha256 digest;
        // Hashes and writes one piece at a time, so this process never holds the whole installer.
        // The digest leaves out the response head written above, since a client hashes only the
        // body it receives.
        for (qint64 at = 0; at < size; at += kMiB) {
            const QByteArray part = body.bytes(at, std::min(kMiB, size - at));
            digest.addData(part.constData(), static_cast<std::size_t>(part.size()));
            installer.write(part);
        }
        installer.close();
        const QString sha = QString::fromStdString(digest.hexResult());

        nlohmann::json manifest{{"updateAvailable", true},
                                {"platform", platform.name.toStdString()},
                                {"latestVersion", "9.9.9"},
                                {"downloadUrl", (origin + platform.downloadPath).toStdString()},
                                {"sha256", sha.toStdString()},
                                {"size", size}};
        // The query is part of the file name, so it must match the client's request to the letter,
        // including the 1.0.0 that client() reports as its version.
        QFile check(root.filePath(
            QStringLiteral("www/api/v1/update?platform=%1&version=1.0.0").arg(platform.name)));
        check.open(QIODevice::WriteOnly);
        const QByteArray json = QByteArray::fromStdString(manifest.dump());
        check.write(response("application/json", json.size()) + json);
        check.close();

        runningServers().push_back(&m_process);
        bench::startFileServer(m_process, root.filePath(QStringLiteral("www")), port, certificate);
        m_server = {origin, sha, certificate.cert};
    }
    // `length` counts only the body, which the caller writes straight after the empty line that
    // ends the head.
    static QByteArray response(const char *type, qint64 length) {
        return QByteArray("HTTP/1.0 200 OK\r\nContent-Type: ") + type +
               "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    }
    ~FileServer() {
        std::erase(runningServers(), &m_process);
        m_process.kill();
        m_process.waitForFinished();
    }
    const Server &server() const { return m_server; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    Server m_server;
};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Summary {
    double ours = 0;     // MiB/s
    double baseline = 0; // MiB/s
    // The median of the ratios of the single runs, which need not equal `ours` divided by
    // `baseline`.
    double ratio = 0;
    double peakMiB = 0;
};

Summary summarise(const std::vector<Measurement> &runs, qint64 mib) {
    std::vector<double> ours, base, ratio, peak;
    for (const Measurement &m : runs) {
        ours.push_back(mib / m.ours);
        base.push_back(mib / m.baseline);
        // Both times are for the same size, so this equals our throughput divided by the
        // baseline's: 2 s against 1 s of ours gives 2, and above 1 means ours is faster.
        ratio.push_back(m.baseline / m.ours);
        peak.push_back(m.peakKiB / 1024.0);
    }
    // The peak is the worst run, not the median, so a single run with high memory still shows.
    // `runs` must not be empty, which main ensures by making at least one.
    return {median(ours), median(base), median(ratio), *std::max_element(peak.begin(), peak.end())};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The child modes come first: they use the arguments by position and must not reach the option
    // parsing below.
    if (args.value(1) == QLatin1String("--serve")) {
        return serve(args.value(2).toLongLong());
    }
    if (args.value(1) == QLatin1String("--client")) {
        return client(args.value(2), args.value(3));
    }
    std::atexit(stopRunningServers);
    int runs = 5;
    QList<qint64> sizes;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) {
            // Text that is not a number reads as 0 and so becomes one run.
            runs = std::max(1, args[++i].toInt());
        } else {
            sizes << args[i].toLongLong();
        }
    }
    if (sizes.isEmpty()) {
        sizes = {64, 256};
    }
    std::printf("medians of %d runs; each run: ours, then curl + sha256sum, same server\n", runs);
    std::printf("%8s %-12s %12s %16s %8s %14s\n", "size", "server", "ours MiB/s", "curl+sha MiB/s",
                "ratio", "peak RSS MiB");
    for (const qint64 mib : sizes) {
        std::vector<Measurement> dev, files;
        {
            // The block ends the development server before the file server starts, so only one of
            // them runs at a time.
            const DevServer server(mib * kMiB);
            for (int i = 0; i < runs; ++i) {
                dev.push_back(measureAgainst(server.server()));
            }
        }
        {
            const FileServer server(mib * kMiB);
            for (int i = 0; i < runs; ++i) {
                files.push_back(measureAgainst(server.server()));
            }
        }
        for (const auto &[name, list] :
             {std::pair{"dev service", &dev}, std::pair{"s_server", &files}}) {
            const Summary s = summarise(*list, mib);
            std::printf("%4lld MiB %-12s %12.1f %16.1f %8.2f %14.1f\n", static_cast<long long>(mib),
                        name, s.ours, s.baseline, s.ratio, s.peakMiB);
        }
        // Shows the rows of a finished size at once even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    return 0;
}
