// Drives the connection controller with real supervisors and real stand-in core processes
// through a seeded random mix of connects, disconnects, settings changes, lease loss and
// renewal, and core deaths, checking after every settle that no core is left behind.

#include "client/channel/method_channel.h"
#include "client/tunnel/vless_controller.h"
#include "client/tunnel/vless_engine.h"
#include "support/task_helpers.h"
#include "test_tunnel_check_stubs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>
#include <set>

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::DnsAnswer;
using orvel::testing::DnsStub;
using orvel::testing::HttpsStub;
using orvel::testing::TestCertificates;

namespace {

// The server address is loopback, so the profile names no outside host.
const QString kLink = QStringLiteral(
    "vless://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@127.0.0.1:443?security=reality&type=tcp"
    "&flow=xtls-rprx-vision&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ&sid=&fp=chrome");

// Children of this process that run the stand-in core (check or run), found through /proc.
QList<pid_t> liveCores() {
    QList<pid_t> found;
    const pid_t self = ::getpid();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool numeric = false;
        // Names that aren't numbers, such as /proc/self or /proc/net, are not processes to look
        // at.
        const pid_t pid = QFileInfo(dir).fileName().toInt(&numeric);
        if (!numeric) {
            continue;
        }
        QFile stat(dir + QStringLiteral("/stat"));
        // A process can end between the listing and this open. It is then no longer a live core,
        // so skipping it is right.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid ...": comm may hold spaces, so split after the last ')'.
        const qsizetype close = line.lastIndexOf(')');
        const QByteArray comm = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
        // Skips the ')' and the space after it, so the state comes first and the parent second:
        // "812 (sing-box) S 640 1" gives rest[0] "S" and rest[1] "640".
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // A zombie is a core that has ended but hasn't been reaped yet, so it doesn't count as
        // left behind. The parent check keeps out cores started by other processes on the machine,
        // such as another test running at the same time.
        if (comm == "sing-box" && rest.size() > 1 && rest[0] != "Z" && rest[1].toInt() == self) {
            found.append(pid);
        }
    }
    return found;
}

// Which published phase may follow which.
bool allowed(VlessPhase from, VlessPhase to) {
    using P = VlessPhase;
    // Pairs not listed are violations, a phase followed by itself included. Connecting may go back
    // to preparing, which leaves room for a retry, but connecting and connected have no direct way
    // to idle: they must pass through disconnecting.
    static const std::set<std::pair<P, P>> table{
        {P::idle, P::preparing},          {P::idle, P::disconnecting},
        {P::preparing, P::connecting},    {P::preparing, P::idle},
        {P::preparing, P::disconnecting}, {P::connecting, P::preparing},
        {P::connecting, P::connected},    {P::connecting, P::disconnecting},
        {P::connected, P::disconnecting}, {P::disconnecting, P::idle},
    };
    return table.count({from, to}) > 0;
}

} // namespace

// One random test run on real processes. The controller starts engines, the engines start cores
// steered by a script file, and their checks reach loopback stubs instead of the internet. The
// cores are then counted through /proc, independently of what the controller believes.
class ConnectionInterleavingTest : public QObject {
    Q_OBJECT

    TestCertificates m_certs;
    // Holds the script file and the engines' data folder, whose runtime files the test counts.
    QTemporaryDir m_dir;
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<HttpsStub> m_trace;
    std::unique_ptr<HttpsStub> m_health;
    std::unique_ptr<DnsStub> m_dns;
    // Process ids reported through guardVpnProcess. Entries are never removed, so most may belong
    // to cores long gone; compare with liveCores() before using one.
    QList<qint64> m_guarded;

    // Short limits keep 240 steps bearable. Even added up they stay below 14 s, so a start that
    // runs into its timeouts can still come to rest within the 20 s that settle() allows.
    SingBoxEngineTimings timings() const {
        SingBoxEngineTimings t;
        t.resolveTimeout = 2s;
        t.checkTimeout = 4s;
        t.guardExitWait = 200ms;
        t.startedTimeout = 3s;
        t.firstTunnelTimeout = 500ms;
        t.secondTunnelTimeout = 500ms;
        t.tunnelRetryPause = 50ms;
        t.outputDrainWait = 300ms;
        t.stopTimeout = 3s;
        return t;
    }

    // Needs initTestCase to have run, since it reads the stubs' ports and the channel. The channel
    // is passed as a plain pointer and stays owned by this class.
    SingBoxEnvironment environment() {
        SingBoxEnvironment env;
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(m_dir.filePath("data"));
        env.channel = m_channel.get();
        const TunnelCheckTargets targets = orvel::testing::loopbackTargets(
            m_certs, m_dns->port(), m_trace->port(), m_health->port());
        // The targets are captured by value because the factory is called long after this function
        // has returned.
        env.tunnelCheck = [targets](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout, targets);
        };
        return env;
    }

    // Replaces the whole script, so directives from an earlier step don't pile up. A failed
    // QVERIFY leaves just this helper: the test is marked as failed, but the caller runs on.
    void writeScript(const QByteArray &directives) {
        QFile file(m_dir.filePath("script.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Never bring up a device in the machine's own network.
        file.write("tun off\n" + directives + "\n");
    }

    QStringList runtimeFiles() const {
        return QDir(m_dir.filePath("data/runtime")).entryList(QDir::Files);
    }

private slots:
    void initTestCase() {
        m_certs = TestCertificates::generate({"probe-a.example", "probe-b.example"});
        QVERIFY2(m_certs.error.isEmpty(), qPrintable(m_certs.error));
        QVERIFY(m_dir.isValid());
        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        // Plays the window's side of the channel: it accepts a process id to guard and remembers
        // it, which is how the test learns the ids of the cores. Other calls are answered as not
        // implemented.
        m_channel->setMethodCallHandler([this](const QString &method, const QVariant &argument) {
            if (method == u"guardVpnProcess" && argument.typeId() == QMetaType::Int) {
                m_guarded.append(argument.toInt());
                return MethodResult::success();
            }
            return MethodResult::notImplemented();
        });
        m_trace = std::make_unique<HttpsStub>(m_certs, 200);
        m_health = std::make_unique<HttpsStub>(m_certs, 200);
        m_dns = std::make_unique<DnsStub>(QHostAddress(QStringLiteral("127.0.0.2")), DnsAnswer::ok);
        // Gives the first core a script with the device switched off, even before a step has
        // written one.
        writeScript("");
        // Child processes inherit the environment, so this is how the path reaches the cores. It
        // must be set before the first one starts.
        qputenv("ORVEL_FAKE_CORE_SCRIPT", m_dir.filePath("script.txt").toUtf8());
    }

    void cleanupTestCase() {
        // Waits for the engines' failure log to finish its work while the test's members still
        // exist.
        await(QCoro::Task<>([]() -> QCoro::Task<> { co_await SingBoxEngine::failureLogIdle(); }()));
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
    }

    void randomInterleavingLeavesNoCoreBehind() {
        // A fixed default seed gives the same draws on each run, and the variable replays another
        // sequence. Processes and timers still run in real time, so the same seed doesn't
        // guarantee the same interleaving.
        const unsigned seed = qEnvironmentVariableIsSet("ORVEL_INTERLEAVING_SEED")
                                  ? qEnvironmentVariableIntValue("ORVEL_INTERLEAVING_SEED")
                                  : 20261222u;
        const int steps = 240;
        std::mt19937 random(seed);
        qInfo("seed %u, %d steps", seed, steps);

        bool access = true;
        int fetches = 0;
        VlessController::Operations ops;
        const SingBoxEnvironment env = environment();
        const SingBoxEngineTimings engineTimings = timings();
        // Environment and timings are copied into the factory, so each engine gets the same ones
        // however late it is created.
        ops.engineFactory = [env, engineTimings](const TunnelEngineSettings &settings) {
            return SingBoxEngine::create(settings, env, engineTimings);
        };
        ops.accessCheck = [&access] { return access; };
        // The outer lambda is no coroutine; it reads access at the call and passes it on as a
        // parameter. Parameters live in the coroutine's frame, while captures of the inner lambda
        // would be gone once that temporary is destroyed, before the wait is over.
        ops.authorize = [&access]() -> QCoro::Task<std::optional<QString>> {
            return [](bool ok) -> QCoro::Task<std::optional<QString>> {
                co_await sleepFor(1ms);
                if (!ok) {
                    co_return QStringLiteral("subscriptionExpired");
                }
                co_return std::nullopt;
            }(access);
        };
        // Counts at the call itself, then returns a coroutine without captures, for the same
        // lifetime reason as in authorize.
        ops.fetchProfile = [&fetches](QString) -> QCoro::Task<VlessProfile> {
            ++fetches;
            return []() -> QCoro::Task<VlessProfile> {
                co_await sleepFor(2ms);
                co_return VlessProfile::parse(kLink);
            }();
        };
        ops.saveProfile = [](VlessProfile) -> QCoro::Task<> {
            return []() -> QCoro::Task<> { co_await sleepFor(0ms); }();
        };

        ManualClock clock;
        VlessController controller(std::move(ops), clock,
                                   VlessControllerTimings{.retryDelay = 30ms});
        QStringList violations;
        // Checks each published state as it appears, because a wrong phase may be gone again by
        // the next settle. Violations are collected here and reported at the next settle, where
        // QVERIFY2 can end the test.
        connect(&controller, &VlessController::stateChanged, this,
                [&](const VlessConnection &previous, const VlessConnection &next) {
                    if (!allowed(previous.phase, next.phase)) {
                        violations << toName(previous.phase) + " -> " + toName(next.phase);
                    }
                    // An error may be published just with idle, and connectedAt must be set
                    // exactly while connected.
                    if (next.error && next.phase != VlessPhase::idle) {
                        violations << QStringLiteral("error outside idle");
                    }
                    if (next.connectedAt.has_value() != (next.phase == VlessPhase::connected)) {
                        violations << QStringLiteral("connectedAt outside connected");
                    }
                });

        // Looks at the state every 20 ms and restarts the quiet time on each change. A last change
        // at 100 ms thus gives true after 450 ms at the earliest. The 350 ms are far longer than
        // the 30 ms retry delay, so a short pause between attempts doesn't pass for rest. Returns
        // false after 20 s.
        auto settle = [&] {
            // Settled: idle or connected, and no change for a while.
            QElapsedTimer quiet;
            quiet.start();
            VlessConnection last = controller.state();
            QElapsedTimer total;
            total.start();
            while (total.elapsed() < 20000) {
                QTest::qWait(20);
                if (!(controller.state() == last)) {
                    last = controller.state();
                    quiet.restart();
                    continue;
                }
                const bool rest =
                    last.phase == VlessPhase::idle || last.phase == VlessPhase::connected;
                if (rest && quiet.elapsed() > 350) {
                    return true;
                }
            }
            return false;
        };

        // The tasks are kept and not awaited in the loop, so that new actions meet connects and
        // disconnects still under way. They are awaited at the end.
        std::vector<QCoro::Task<>> running;
        int settles = 0;
        for (int step = 0; step < steps; ++step) {
            // Ten equal draws: three connect, two kill a core, one does nothing, and the other
            // four are one each for disconnect, settings change, lease loss and renewal.
            const int action = std::uniform_int_distribution<int>(0, 9)(random);
            switch (action) {
            case 0:
            case 1:
            case 2:
                // Some starts fail once in a way the controller retries.
                writeScript(std::uniform_int_distribution<int>(0, 3)(random) == 0
                                ? QByteArray("exit-preset adapter-busy")
                                : QByteArray());
                running.push_back(
                    controller.connectServer(QStringLiteral("de-1"), {}, {"1.1.1.1"}));
                break;
            case 3:
                running.push_back(controller.disconnect());
                break;
            case 4:
                // What the settings listener does when the DNS option changes.
                if (controller.active() || controller.suspended()) {
                    running.push_back(controller.disconnect());
                }
                break;
            case 5:
                // Access is lost before the controller is told, so checks it makes while
                // suspending already see the lost lease.
                access = false;
                running.push_back(controller.suspendForLease());
                break;
            case 6:
                // Restored first for the same reason: resuming asks for access and must find it.
                access = true;
                running.push_back(controller.resumeAfterLease());
                break;
            case 7:
            case 8: {
                // Kill the newest core that is still alive, as a crash would.
                const QList<pid_t> cores = liveCores();
                // The system may give an old id to another process. Signalling just ids that are
                // live cores of this test keeps the kill from hitting a stranger.
                for (qint64 pid : m_guarded) {
                    if (cores.contains(static_cast<pid_t>(pid))) {
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                        break;
                    }
                }
                break;
            }
            default:
                break;
            }
            // A pause of 0 to 120 ms lets the next action land at different points of a start or a
            // stop.
            QTest::qWait(std::uniform_int_distribution<int>(0, 120)(random));

            // About one step in four settles, and the last one does in any case. The draw comes
            // first in the condition, so it is made on each step and the random sequence stays the
            // same.
            if (std::uniform_int_distribution<int>(0, 3)(random) == 0 || step == steps - 1) {
                if (step == steps - 1) {
                    // The run has to end in idle for the final checks, so the last step gives
                    // access back and disconnects.
                    access = true;
                    running.push_back(controller.disconnect());
                }
                QVERIFY2(settle(), qPrintable(QStringLiteral("step %1 did not settle in phase %2")
                                                  .arg(step)
                                                  .arg(toName(controller.state().phase))));
                ++settles;
                const QList<pid_t> cores = liveCores();
                // Two cores at rest would mean that an old one survived its replacement, whatever
                // the phase.
                QVERIFY2(
                    cores.size() <= 1,
                    qPrintable(QStringLiteral("step %1: %2 cores").arg(step).arg(cores.size())));
                // Idle allows neither a core nor a runtime file. The other resting phase is
                // connected, which needs exactly one core: with none, the controller would be
                // reporting a tunnel that is gone.
                if (controller.state().phase == VlessPhase::idle) {
                    QVERIFY2(cores.isEmpty(),
                             qPrintable(QStringLiteral("step %1: a core outlives idle").arg(step)));
                    QVERIFY2(runtimeFiles().isEmpty(),
                             qPrintable(QStringLiteral("step %1: runtime file left").arg(step)));
                } else {
                    QCOMPARE(cores.size(), 1);
                }
                QVERIFY2(violations.isEmpty(), qPrintable(violations.join(", ")));
            }
        }
        // Each task must finish, and awaiting it brings out an exception that it ended with. The
        // checks after this loop then hold with no action left pending.
        for (auto &task : running) {
            await(std::move(task));
        }
        QCOMPARE(controller.state().phase, VlessPhase::idle);
        QVERIFY(liveCores().isEmpty());
        // Guards against a run that passes because little happened. With 240 steps about 60
        // settles and 72 connects are expected, so these floors leave room for unlucky seeds.
        QVERIFY(settles > 20);
        QVERIFY(fetches > 10);
    }
};

QTEST_GUILESS_MAIN(ConnectionInterleavingTest)
#include "test_connection_interleaving.moc"
