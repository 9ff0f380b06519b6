// Start to first frame and idle memory of the client, against a plain Qt Widgets window of the
// same size (bin/first_frame_plain, a separate minimal program), in the same run. Not a test: build
// the target and run bin/first_frame [RUNS].
//
// The parent starts each program as its own process (so library loading counts), takes the
// time until the child reports its first painted frame, and reads the child's resident memory
// after it has been idle for two seconds.

#include "bench/first_frame/first_frame_probe.h"
#include "host/host_application.h"

#include <QApplication>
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

long residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

struct Sample {
    double firstFrameMs = 0;
    long idleKiB = 0;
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
        if (process.readAllStandardOutput().contains("first-frame")) {
            sample.firstFrameMs = double(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 2000) {
        process.waitForReadyRead(100);
    }
    sample.idleKiB = residentKiB(process.processId());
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
    std::vector<double> clientMs, minimalMs, clientKiB, minimalKiB;
    for (int i = 0; i < runs; ++i) {
        // Alternate so that warm caches favour neither side.
        const Sample minimal = measure(plain, {});
        const Sample client = measure(self, {QStringLiteral("--client")});
        minimalMs.push_back(minimal.firstFrameMs);
        clientMs.push_back(client.firstFrameMs);
        minimalKiB.push_back(double(minimal.idleKiB));
        clientKiB.push_back(double(client.idleKiB));
    }
    const double cm = median(clientMs), mm = median(minimalMs);
    const double ck = median(clientKiB), mk = median(minimalKiB);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("start to first frame: client %.1f ms, plain window %.1f ms, ratio %.2f\n", cm, mm,
                mm > 0 ? cm / mm : 0);
    std::printf("idle memory (RSS):    client %.1f MiB, plain window %.1f MiB, ratio %.2f\n",
                ck / 1024, mk / 1024, mk > 0 ? ck / mk : 0);
    return 0;
}
