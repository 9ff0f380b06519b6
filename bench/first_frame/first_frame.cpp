// Start to first frame and idle memory of the client, against a plain Qt Widgets window of the
// same size (bin/first_frame_plain, a separate minimal program), in the same run. Not a test: build
// the target and run bin/first_frame [RUNS].
//
// The parent starts each program as its own process (so library loading counts), takes the
// time until the child reports its first painted frame, and reads the child's resident memory
// after it has been idle for two seconds. A third program, the floor (bin/first_frame_floor),
// is the plain window that also makes one HTTPS request (to a loopback `openssl s_server`) and
// one protected-store read: what any client of a TLS service keeping its secret in the system
// store holds.

#include "bench/first_frame/first_frame_probe.h"
#include "bench/support/loopback_tls.h"
#include "host/host_application.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int client(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    orvel::host::HostApplication host({});
    FirstFrame watch(&host.window());
    host.start();
    return app.exec();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon").
long statusKiB(qint64 pid, const QByteArray &field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

struct Sample {
    double firstFrameMs = 0;
    long idleKiB = 0;
    // The part of it that is the process's own (heap, stacks, written data): the rest is
    // pages of files, the libraries' code first.
    long anonKiB = 0;
    QByteArray output;
};

// A loopback HTTPS server with a certificate of its own, answering GET /probe.
class ProbeServer {
public:
    ProbeServer() {
        const QDir root(m_dir.path());
        root.mkpath(QStringLiteral("www"));
        const orvel::bench::LoopbackCertificate certificate =
            orvel::bench::makeLoopbackCertificate(root);
        m_cert = certificate.cert;
        QFile probe(root.filePath(QStringLiteral("www/probe")));
        probe.open(QIODevice::WriteOnly);
        probe.write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
        probe.close();
        const quint16 port = orvel::bench::freeLoopbackPort();
        orvel::bench::startFileServer(m_server, root.filePath(QStringLiteral("www")), port,
                                      certificate);
        m_url = QStringLiteral("https://127.0.0.1:%1/probe").arg(port);
    }
    ~ProbeServer() {
        m_server.kill();
        m_server.waitForFinished(2000);
    }
    QStringList arguments() const { return {m_url, m_cert}; }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_cert;
    QString m_url;
};

Sample measure(const QString &program, const QStringList &arguments) {
    QTemporaryDir data;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), data.path());
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForStarted();
    Sample sample;
    while (process.state() == QProcess::Running && timer.elapsed() < 30000) {
        process.waitForReadyRead(50);
        sample.output += process.readAllStandardOutput();
        if (sample.output.contains("first-frame")) {
            sample.firstFrameMs = double(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 2000) {
        process.waitForReadyRead(100);
        sample.output += process.readAllStandardOutput();
    }
    sample.idleKiB = statusKiB(process.processId(), "VmRSS");
    sample.anonKiB = statusKiB(process.processId(), "RssAnon");
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && QByteArray(argv[1]) == "--client") {
        return client(argc, argv);
    }
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    const QString self = QCoreApplication::applicationFilePath();
    // The plain window is its own small program, so it loads only what a Widgets window needs.
    const QString plain =
        QCoreApplication::applicationDirPath() + QStringLiteral("/first_frame_plain");
    const QString floor =
        QCoreApplication::applicationDirPath() + QStringLiteral("/first_frame_floor");
    const ProbeServer server;
    std::vector<double> clientMs, minimalMs, floorMs, clientKiB, minimalKiB, floorKiB;
    std::vector<double> clientAnon, minimalAnon, floorAnon;
    for (int i = 0; i < runs; ++i) {
        // Alternate so that warm caches favour none of them.
        const Sample minimal = measure(plain, {});
        const Sample client = measure(self, {QStringLiteral("--client")});
        const Sample base = measure(floor, server.arguments());
        if (!base.output.contains("https ok") || !base.output.contains("store read")) {
            std::fprintf(stderr, "the floor did not finish its request and read: %s\n",
                         base.output.constData());
            return 1;
        }
        minimalMs.push_back(minimal.firstFrameMs);
        clientMs.push_back(client.firstFrameMs);
        floorMs.push_back(base.firstFrameMs);
        minimalKiB.push_back(double(minimal.idleKiB));
        clientKiB.push_back(double(client.idleKiB));
        floorKiB.push_back(double(base.idleKiB));
        minimalAnon.push_back(double(minimal.anonKiB));
        clientAnon.push_back(double(client.anonKiB));
        floorAnon.push_back(double(base.anonKiB));
    }
    const double cm = median(clientMs), mm = median(minimalMs), fm = median(floorMs);
    const double ck = median(clientKiB), mk = median(minimalKiB), fk = median(floorKiB);
    const double ca = median(clientAnon), ma = median(minimalAnon), fa = median(floorAnon);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("runs: %d (medians)\n", runs);
    std::printf("                      client      plain window  floor       client/plain  "
                "client/floor\n");
    std::printf("start to first frame  %6.1f ms   %6.1f ms     %6.1f ms   %5.2f         %5.2f\n",
                cm, mm, fm, ratio(cm, mm), ratio(cm, fm));
    std::printf("idle memory (RSS)     %6.1f MiB  %6.1f MiB    %6.1f MiB  %5.2f         %5.2f\n",
                ck / 1024, mk / 1024, fk / 1024, ratio(ck, mk), ratio(ck, fk));
    std::printf("  of it anonymous     %6.1f MiB  %6.1f MiB    %6.1f MiB  %5.2f         %5.2f\n",
                ca / 1024, ma / 1024, fa / 1024, ratio(ca, ma), ratio(ca, fa));
    std::printf("(floor/plain: first frame %.2f, idle memory %.2f)\n", ratio(fm, mm),
                ratio(fk, mk));
    return 0;
}
