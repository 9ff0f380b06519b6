// Idle wake-ups of the client, and the client's own share of a connect. Not a test: build the
// target and run bin/idle_wakeups [--seconds N] [--connects N].
//
// The whole client runs as the screen tests run it (root screen, container, the development
// service over HTTPS, the stand-in core without a start delay, tunnel probes on loopback), in
// three states, each in its own process:
//   sign-in        no saved session: the sign-in screen;
//   signed-in      signed in, disconnected: the connection screen;
//   connected      connected (the connection timer ticks once a second).
// For each it counts, over the idle window, the main thread's voluntary context switches
// (every wake-up of the event loop is one) and the timer events by timer, so each wake-up has a
// name.
//
// In the connected run it first connects and disconnects --connects times and reports, as
// medians, the time from the power button to "connected", split into the client's own work
// (the main thread's CPU time less the in-process servers' part), the in-process servers' work
// (events of the sockets the development service and the probe stubs accepted) and the rest,
// which is waiting for the core to start and for the probes' and the service's answers. The
// main thread's busy wall-clock time is shown too: on a loaded machine it also holds
// preemption and the waits inside starting a process.

#include "client/screens/app_screens.h"
#include "client/screens/caret_rest.h"
#include "client/screens/client_fixture.h"
#include "client/screens/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <QTimerEvent>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace orvel;
using namespace orvel::testing;
using namespace std::chrono_literals;

namespace {

long mainThreadSwitches() {
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(getpid()));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    long total = 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Voluntary only: the thread went to sleep and something woke it. Preemption by a
        // busy machine is not a wake-up.
        if (line.startsWith("voluntary_ctxt_switches:")) {
            total += line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    return total;
}

double threadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// Names every timer that fires: a QTimer by its interval and owner, else the receiver's class.
class TimerCensus : public QObject {
public:
    bool counting = false;
    QMap<QString, int> fired;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (counting && event->type() == QEvent::Timer) {
            QString name;
            if (auto *timer = qobject_cast<QTimer *>(watched)) {
                name = QStringLiteral("QTimer %1 ms%2")
                           .arg(timer->interval())
                           .arg(timer->isSingleShot() ? QStringLiteral(" single-shot") : QString());
            } else {
                name = QString::fromLatin1(watched->metaObject()->className()) +
                       QStringLiteral(" (startTimer)");
            }
            if (!watched->objectName().isEmpty()) {
                name += QStringLiteral(" \"%1\"").arg(watched->objectName());
            }
            ++fired[name];
        }
        return false;
    }
};

// Times every event the main loop hands out, and splits the busy time between the client and
// the in-process servers (the development service and the probe stubs: every socket they accept
// is a child of their QTcpServer).
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool measuring = false;
    double clientMs = 0;
    double serverMs = 0;

    bool notify(QObject *receiver, QEvent *event) override {
        if (!measuring || m_depth > 0) {
            return QApplication::notify(receiver, event);
        }
        // Before the event: it may delete its receiver.
        bool server = false;
        for (QObject *o = receiver; o; o = o->parent()) {
            if (qobject_cast<QTcpServer *>(o)) {
                server = true;
                break;
            }
        }
        ++m_depth;
        QElapsedTimer t;
        t.start();
        const bool result = QApplication::notify(receiver, event);
        const double ms = t.nsecsElapsed() / 1e6;
        --m_depth;
        (server ? serverMs : clientMs) += ms;
        return result;
    }

private:
    int m_depth = 0;
};

// Runs the event loop for a while, sleeping whenever it has nothing to do.
void pumpFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int runState(const QString &state, int seconds, int connects) {
    ClientFixture fixture;
    if (!fixture.prepare()) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(fixture.certificateError()));
        return 1;
    }
    fixture.start();
    // The stand-in core starts at once: the connect measures the client, not a delay.
    if (!ClientFixture::setCoreScript("tun off\n")) {
        std::fprintf(stderr, "cannot write the core script\n");
        return 1;
    }
    if (state != QLatin1String("sign-in")) {
        AppContainer first(fixture.overrides());
        if (!await(first.authController().login(kClientEmail, kClientPassword))) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        fixture.settle(first);
    }

    installOrvelVpnTheme(*qobject_cast<QApplication *>(qApp));
    AppContainer container(fixture.overrides());
    QWidget window;
    window.resize(380, 660);
    auto *root = new LumoApp(container, productScreens(), &window);
    root->setGeometry(0, 0, 380, 660);
    window.show();
    const LumoApp::Home expected =
        state == QLatin1String("sign-in") ? LumoApp::Home::login : LumoApp::Home::shell;
    QElapsedTimer wait;
    wait.start();
    while (root->home() != expected && wait.elapsed() < 10000) {
        pumpFor(20ms);
    }
    if (root->home() != expected) {
        std::fprintf(stderr, "the expected screen did not appear\n");
        return 1;
    }
    if (state != QLatin1String("sign-in")) {
        while (container.vpnServers().state().servers.size() < 2 && wait.elapsed() < 10000) {
            pumpFor(20ms);
        }
    }

    if (state == QLatin1String("connected")) {
        auto *timing = static_cast<TimingApplication *>(qApp);
        std::vector<double> total, preparing, cpu, own, servers;
        QElapsedTimer clock;
        double preparingAt = -1;
        double connectingAt = -1;
        QObject::connect(&container.vlessController(), &VlessController::stateChanged, root,
                         [&](const VlessConnection &, const VlessConnection &next) {
                             if (next.phase == VlessPhase::preparing && preparingAt < 0) {
                                 preparingAt = clock.nsecsElapsed() / 1e6;
                             }
                             if (next.phase == VlessPhase::connecting && connectingAt < 0) {
                                 connectingAt = clock.nsecsElapsed() / 1e6;
                             }
                         });
        for (int i = 0; i < connects; ++i) {
            auto *power = root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
            if (!power) {
                std::fprintf(stderr, "no power button\n");
                return 1;
            }
            preparingAt = connectingAt = -1;
            const double cpuBefore = threadCpuMs();
            timing->clientMs = timing->serverMs = 0;
            timing->measuring = true;
            clock.start();
            // The press itself runs the connect's first steps before the loop gets control.
            power->click();
            timing->clientMs += clock.nsecsElapsed() / 1e6;
            while (container.vlessController().state().phase != VlessPhase::connected &&
                   clock.elapsed() < 15000) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
            const double elapsed = clock.nsecsElapsed() / 1e6;
            const double used = threadCpuMs() - cpuBefore;
            timing->measuring = false;
            own.push_back(timing->clientMs);
            servers.push_back(timing->serverMs);
            if (container.vlessController().state().phase != VlessPhase::connected) {
                std::fprintf(stderr, "did not connect: %s\n",
                             qPrintable(container.vlessController().state().error.value_or("")));
                return 1;
            }
            total.push_back(elapsed);
            preparing.push_back(connectingAt >= 0 ? connectingAt : 0);
            cpu.push_back(used);
            if (i + 1 < connects) {
                root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"))->click();
                while (container.vlessController().state().phase != VlessPhase::idle) {
                    pumpFor(10ms);
                }
                pumpFor(300ms);
            }
        }
        std::printf("connect %.1f %.1f %.1f %.1f %.1f\n", median(total), median(preparing),
                    median(cpu), median(own), median(servers));
        std::fflush(stdout);
    }

    // Let start-up and connect work end and the caret come to rest, then count.
    pumpFor(CaretRest::kDefaultRest + 2000ms);
    TimerCensus census;
    qApp->installEventFilter(&census);
    census.counting = true;
    const long before = mainThreadSwitches();
    pumpFor(std::chrono::milliseconds(seconds * 1000));
    const long after = mainThreadSwitches();
    census.counting = false;
    std::printf("wakeups %.2f\n", double(after - before) / seconds);
    for (auto it = census.fired.cbegin(); it != census.fired.cend(); ++it) {
        std::printf("timer %.2f %s\n", double(it.value()) / seconds, qPrintable(it.key()));
    }
    std::fflush(stdout);

    if (state == QLatin1String("connected")) {
        root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"))->click();
        while (container.vlessController().state().phase != VlessPhase::idle) {
            pumpFor(10ms);
        }
    }
    fixture.settle(container);
    delete root;
    fixture.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2 && QByteArray(argv[1]) == "--state") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        TimingApplication app(argc, argv);
        const int seconds = argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 60;
        const int connects = argc > 4 ? std::max(1, QByteArray(argv[4]).toInt()) : 5;
        return runState(QString::fromLatin1(argv[2]), seconds, connects);
    }
    QCoreApplication app(argc, argv);
    int seconds = 60;
    int connects = 5;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds")) {
            seconds = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--connects")) {
            connects = std::max(1, args[i + 1].toInt());
        }
    }
    qputenv("ORVEL_BUILD_DIR", QByteArray(ORVEL_BUILD_DIR));
    std::printf("idle %d s per state; wake-ups are the main thread's voluntary context switches\n",
                seconds);
    for (const char *state : {"sign-in", "signed-in", "connected"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--state"), QString::fromLatin1(state),
                     QString::number(seconds), QString::number(connects)});
        if (!child.waitForFinished((seconds + 120) * 1000) || child.exitCode() != 0) {
            std::fprintf(stderr, "%s: the run failed\n", state);
            return 1;
        }
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.value(0) == "wakeups") {
                std::printf("%-10s wake-ups %6.2f /s\n", state, f.value(1).toDouble());
            } else if (f.value(0) == "timer") {
                std::printf("%-10s   timer %6.2f /s  %s\n", state, f.value(1).toDouble(),
                            line.mid(line.indexOf(' ', 6) + 1).constData());
            } else if (f.value(0) == "connect") {
                const double whole = f.value(1).toDouble();
                const double own = f.value(4).toDouble();
                const double servers = f.value(5).toDouble();
                std::printf("connect (medians of %d): power button to connected %.1f ms "
                            "(access and link from the service: the first %.1f ms)\n",
                            connects, whole, f.value(2).toDouble());
                const double cpu = f.value(3).toDouble();
                std::printf(
                    "  client's own work (main-thread CPU time less the servers')  %6.1f ms\n",
                    std::max(0.0, cpu - servers));
                std::printf(
                    "  main-thread CPU time, all of it                             %6.1f ms\n",
                    cpu);
                std::printf(
                    "  in-process service and probe servers, busy                  %6.1f ms\n",
                    servers);
                std::printf(
                    "  main thread busy with the client's events (wall clock)      %6.1f ms\n",
                    own);
                std::printf(
                    "  waiting: core start, probes, service answers (the rest)     %6.1f ms\n",
                    std::max(0.0, whole - own - servers));
            }
        }
        std::fflush(stdout);
    }
    return 0;
}
