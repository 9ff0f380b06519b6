/*
 * Drives a SingBoxEngine through start, tunnel verification, recheck and stop, and checks the
 * error keys it throws, the failure log it writes and the processes and files it leaves behind. A
 * test writes a script that steers a fake core process, and the core records its check, run and
 * term events in a file that the test reads back. Verification talks to DNS and HTTPS stubs on
 * loopback, and the request to guard the core's process is answered by a handler on a method
 * channel. The stubs and the channel have to exist before an engine is made, and the script before
 * the engine starts. Limits and delays are set far apart, so that elapsed time tells which of them
 * ended a wait.
 */
#include "client/tunnel/vless_engine.h"

#include "client/channel/method_channel.h"
#include "support/task_helpers.h"
#include "test_tunnel_check_stubs.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::DnsAnswer;
using orvel::testing::DnsStub;
using orvel::testing::HttpsStub;
using orvel::testing::TestCertificates;

namespace {

const QString kLink = QStringLiteral(
    "vless://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@127.0.0.1:443?security=reality&type=tcp"
    "&flow=xtls-rprx-vision&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ&sid=&fp=chrome");

// Limits short enough for a test run but longer than the delays that should fit in them. stopGrace
// is not set here and keeps its default; the tests that depend on the grace set it themselves.
SingBoxEngineTimings shortTimings() {
    SingBoxEngineTimings t;
    t.resolveTimeout = 2s;
    t.checkTimeout = 4s;
    t.guardExitWait = 300ms;
    t.startedTimeout = 4s;
    t.firstTunnelTimeout = 600ms;
    t.secondTunnelTimeout = 600ms;
    t.tunnelRetryPause = 200ms;
    t.outputDrainWait = 500ms;
    t.stopTimeout = 3s;
    return t;
}

// Runs the task to its end and turns a thrown FormatError into its message, which is the error
// key. An empty string means the task ended without an error; an exception of another type passes
// through to the test.
QString errorKeyOf(QCoro::Task<> task) {
    try {
        await(std::move(task));
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

// Signal 0 delivers nothing and just asks whether the process exists. The check for a positive pid
// matters because kill with pid 0 addresses the caller's own process group and would succeed, and
// runPid() returns 0 when no core ran. A child that has exited but has not been reaped still
// counts as alive.
bool alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

// Holds the state shared by the tests. init() builds it anew before a test, so a log, an event or
// a counter from one test cannot show up in the next.
class VlessEngineTest : public QObject {
    Q_OBJECT

    TestCertificates m_certs;
    // Contains the script, the event file and the data directory with the runtime document and the
    // failure log.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The engine's environment gets a raw pointer to this, so the channel has to outlive the
    // engine's use of it.
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<HttpsStub> m_trace;
    std::unique_ptr<HttpsStub> m_health;
    std::unique_ptr<DnsStub> m_dns;
    // Arguments of the guardVpnProcess calls, in call order.
    QList<QVariant> m_guarded;
    // The answer to a guard call; while it is empty the handler reports success.
    std::optional<MethodResult> m_guardAnswer;
    int m_stalls = 0;
    bool m_takeStall = true;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Writes the script and names it in the environment, where the fake core looks for it. Call it
    // before the start, because a launched process gets a copy of the environment as it is at that
    // moment. The file is closed when this returns, so the whole script is on disk by then.
    void useScript(const QByteArray &script) {
        QFile file(path("script.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The added record line says where the core notes its events; without it events() and
        // runPid() would find nothing. The leading newline closes the script's last line, so
        // scripts are passed without one.
        file.write(script + "\nrecord " + path("events").toUtf8() + "\n");
        qputenv("ORVEL_FAKE_CORE_SCRIPT", path("script.txt").toUtf8());
    }

    // Builds an engine on the fake core and the loopback stubs. The stubs' ports are read here, so
    // they must be set up already, but their mode or status can still be changed later because the
    // same stub objects keep answering.
    std::shared_ptr<SingBoxEngine> makeEngine(SingBoxEngineTimings timings = shortTimings()) {
        SingBoxEnvironment env;
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(path("data"));
        env.channel = m_channel.get();
        const TunnelCheckTargets targets = orvel::testing::loopbackTargets(
            m_certs, m_dns->port(), m_trace->port(), m_health->port());
        // A factory: a call makes a new check with the timeout it is given. The targets are
        // captured by value because the engine keeps using the function after this method has
        // returned.
        env.tunnelCheck = [targets](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout, targets);
        };
        TunnelEngineSettings settings;
        settings.onStall = [this] {
            ++m_stalls;
            return m_takeStall;
        };
        return SingBoxEngine::create(settings, env, timings);
    }

    // Returns the failure log without its time stamps, so that "<stamp> exit coreFailed (1)"
    // becomes "exit coreFailed (1)". It first waits for pending writes, as the log is written
    // asynchronously and a read too early could miss a line. A missing file gives an empty list,
    // which is how tests see that nothing was logged.
    QStringList logLines() {
        await(awaitIdle());
        QFile file(path("data/vpn-error.txt"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        static const QRegularExpression stamp(
            QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )"));
        for (QString &line : lines) {
            if (!stamp.match(line).hasMatch()) {
                // Replaces the whole result, so any comparison fails and shows the line with the
                // bad stamp.
                return {"malformed: " + line};
            }
            line.remove(stamp);
        }
        return lines;
    }

    static QCoro::Task<> awaitIdle() { co_await SingBoxEngine::failureLogIdle(); }

    // A missing file gives an empty list, which tests take to mean that the core was not launched.
    QStringList events() {
        QFile file(path("events"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Takes the pid from the first event shaped like "run <config> pid=123 cwd=<dir>", here 123.
    // The result is 0 if the core was checked but not run, and alive(0) is false, so callers need
    // no special case.
    qint64 runPid() {
        for (const QString &event : events()) {
            static const QRegularExpression pid(QStringLiteral(" pid=(\\d+) "));
            if (auto m = pid.match(event); m.hasMatch()) {
                return m.captured(1).toLongLong();
            }
        }
        return 0;
    }

    // Hands the task back without awaiting it, so a test can expect an error key or time the
    // start. The callback counts core exits that the engine reports once the start is over; a core
    // that dies earlier makes the start itself fail and leaves the counter at 0.
    QCoro::Task<> startTask(std::shared_ptr<SingBoxEngine> engine, SplitTunnelConfig split = {}) {
        return engine->start(VlessProfile::parse(kLink), split, {"1.1.1.1", "1.0.0.1"},
                             [this] { ++m_unexpectedExits; });
    }
    int m_unexpectedExits = 0;

private slots:
    // The certificates are generated once and shared, since init() builds both HTTPS stubs from
    // them before each test.
    void initTestCase() {
        m_certs = TestCertificates::generate({"probe-a.example", "probe-b.example"});
        QVERIFY2(m_certs.error.isEmpty(), qPrintable(m_certs.error));
    }

    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        m_guarded.clear();
        m_guardAnswer.reset();
        m_channel->setMethodCallHandler([this](const QString &method, const QVariant &argument) {
            // A call to another method gets the channel's "not implemented" answer and does not
            // count as a guard request.
            if (method != QLatin1String("guardVpnProcess")) {
                return MethodResult::notImplemented();
            }
            m_guarded.append(argument);
            return m_guardAnswer ? *m_guardAnswer : MethodResult::success();
        });
        m_trace = std::make_unique<HttpsStub>(m_certs, 200);
        m_health = std::make_unique<HttpsStub>(m_certs, 200);
        m_dns = std::make_unique<DnsStub>(QHostAddress(QStringLiteral("127.0.0.2")), DnsAnswer::ok);
        m_stalls = 0;
        m_takeStall = true;
        m_unexpectedExits = 0;
    }

    // Finishes the log writes and lets the event loop run briefly, so that work the engine left
    // queued is done before init() replaces the directory, channel and stubs it may refer to. The
    // variable is removed so that a script cannot leak into a test that sets none.
    void cleanup() {
        await(awaitIdle());
        orvel::testing::pump(50ms);
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
    }

    void startsVerifiesAndStopsOnce() {
        useScript("start-delay 100");
        auto engine = makeEngine();
        QCOMPARE(errorKeyOf(startTask(engine)), QString());
        const qint64 pid = runPid();
        QVERIFY(alive(pid));
        QCOMPARE(m_guarded, QList<QVariant>{QVariant(int(pid))});
        // QVariant converts between number types when it compares, so a 64-bit pid would pass the
        // line above. The type has to be checked on its own.
        QCOMPARE(m_guarded[0].typeId(), QMetaType::Int);

        // The runtime document: checked and run from the core's folder, readable by the user only.
        const QString config = engine->configFile();
        QVERIFY(config.startsWith(path("data/runtime/")));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(config).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also holds.
        QCOMPARE(info.st_mode & 0777, 0600u);
        const QString coreDir = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core");
        // Two events are expected: the check, then the run, both on the same document. The run
        // line is compared at its two ends because the pid in the middle varies.
        const QStringList seen = events();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0], "check " + config + " cwd=" + coreDir);
        QVERIFY(seen[1].startsWith("run " + config + " pid="));
        QVERIFY(seen[1].endsWith(" cwd=" + coreDir));

        // Two stops share one operation: the core gets one termination request.
        auto first = engine->stop();
        auto second = engine->stop();
        await(std::move(first));
        await(std::move(second));
        // A stop after a finished one completes too and sends no second request, as the count of
        // term events below shows.
        await(engine->stop());
        QVERIFY(!alive(pid));
        QCOMPARE(events().filter("term").size(), 1);
        QVERIFY(!QFileInfo::exists(config));
        QCOMPARE(logLines(), QStringList());
        QCOMPARE(m_unexpectedExits, 0);
    }

    // The core path names a file that does not exist. The start throws the key but writes no log
    // line, unlike the launch failures in the next test.
    void coreMissing() {
        useScript("");
        SingBoxEnvironment env;
        env.corePath = path("core/sing-box");
        env.dataDirectory = QDir(path("data"));
        env.channel = m_channel.get();
        auto engine = SingBoxEngine::create({}, env, shortTimings());
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreMissing"));
        await(engine->stop());
        QCOMPARE(logLines(), QStringList());
    }

    // The log carries the system's error number for the failed launch.
    void coreThatCannotBeLaunched_data() {
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("logLine");
        // On Linux 13 is EACCES, here because the file lacks the execute bit, and 8 is ENOEXEC,
        // because the file may be executed but its content is no program format the system knows.
        QTest::newRow("not executable") << false << "launch-check coreLaunch (13)";
        QTest::newRow("not a program") << true << "launch-check coreLaunch (8)";
    }
    void coreThatCannotBeLaunched() {
        QFETCH(bool, executable);
        QFETCH(QString, logLine);
        useScript("");
        QDir().mkpath(path("core"));
        QFile core(path("core/sing-box"));
        QVERIFY(core.open(QIODevice::WriteOnly));
        core.write("not a program");
        core.close();
        QVERIFY(core.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                    (executable ? QFile::ExeOwner : QFile::Permissions())));
        SingBoxEnvironment env;
        env.corePath = core.fileName();
        env.dataDirectory = QDir(path("data"));
        env.channel = m_channel.get();
        auto engine = SingBoxEngine::create({}, env, shortTimings());
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreLaunch"));
        QCOMPARE(logLines(), QStringList{logLine});
        await(engine->stop());
        QVERIFY(!QFileInfo::exists(engine->configFile()));
    }

    // A row shortens at most one of the two limits and leaves the other at 4000 ms, so it is clear
    // which wait ran out. The last column tells whether the failed start leaves a running core for
    // stop() to end.
    void startFailures_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("checkTimeoutMs");
        QTest::addColumn<int>("startedTimeoutMs");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("coreStillRuns");
        // The number in brackets is the exit code of the check. The core was not run, so there is
        // no pid and the last column is false.
        QTest::newRow("check rejects the document")
            << QByteArray("check-exit 1 decode config at x: inbounds[0].dns_mode: json: unknown "
                          "field \"dns_mode\"")
            << 4000 << 4000 << "coreConfig" << QStringList{"check coreConfig (1)"} << false;
        // The check needs 3000 ms and gets 300. It did not exit by itself, so the log line carries
        // no code.
        QTest::newRow("check runs out of time")
            << QByteArray("check-delay 3000") << 300 << 4000 << "coreStartupTimeout"
            << QStringList{"check coreStartupTimeout"} << false;
        QTest::newRow("access is denied")
            << QByteArray("exit-preset access-denied") << 4000 << 4000 << "coreAdmin"
            << QStringList{"exit coreAdmin (1)"} << false;
        // The adapter step comes before the exit in the log. Its code is above 2147483647, so it
        // would not survive being stored in a signed 32-bit integer.
        QTest::newRow("driver blocked, with the adapter step")
            << QByteArray("exit-preset driver-blocked") << 4000 << 4000 << "coreDriverBlocked"
            << QStringList{"adapter create-adapter (3758096968)", "exit coreDriverBlocked (1)"}
            << false;
        QTest::newRow("address in use")
            << QByteArray("exit-preset address-in-use") << 4000 << 4000 << "corePortBusy"
            << QStringList{"exit corePortBusy (1)"} << false;
        QTest::newRow("no start line")
            << QByteArray("no-start") << 4000 << 400 << "coreStartupTimeout"
            << QStringList{"startup coreStartupTimeout"} << true;
        // The limit expires as in the row above, but a line already recognised in the output
        // supplies the key in place of the general timeout.
        QTest::newRow("no start line after a classified line")
            << QByteArray(
                   "no-start\nprint-stdout ERROR[0000] network: no available network interface")
            << 4000 << 400 << "vpnNetworkUnavailable"
            << QStringList{"startup vpnNetworkUnavailable"} << true;
        // With no output to classify, the key falls back to coreFailed and the log keeps the exit
        // code, 2.
        QTest::newRow("exits silently") << QByteArray("exit 2") << 4000 << 4000 << "coreFailed"
                                        << QStringList{"exit coreFailed (2)"} << false;
    }
    // A failed start leaves its runtime document, and in some rows the core, until stop() is
    // called. The log is compared again after the stop to show that cleaning up adds no line, and
    // the exit callback stays unused because the start has already reported the failure.
    void startFailures() {
        QFETCH(QByteArray, script);
        QFETCH(int, checkTimeoutMs);
        QFETCH(int, startedTimeoutMs);
        QFETCH(QString, key);
        QFETCH(QStringList, log);
        QFETCH(bool, coreStillRuns);
        useScript(script);
        SingBoxEngineTimings timings = shortTimings();
        timings.checkTimeout = std::chrono::milliseconds(checkTimeoutMs);
        timings.startedTimeout = std::chrono::milliseconds(startedTimeoutMs);
        auto engine = makeEngine(timings);
        QCOMPARE(errorKeyOf(startTask(engine)), key);
        QCOMPARE(logLines(), log);
        const qint64 pid = runPid();
        QCOMPARE(alive(pid), coreStillRuns);
        const QString config = engine->configFile();
        QVERIFY(QFileInfo::exists(config));
        await(engine->stop());
        QVERIFY(!alive(pid));
        QVERIFY(!QFileInfo::exists(config));
        QCOMPARE(logLines(), log);
        QCOMPARE(m_unexpectedExits, 0);
    }

    // The stop comes after 300 ms, while the check would take 3000 ms and its limit is 4 s.
    // Returning within 2 s therefore shows that the stop ended the wait. The start returns without
    // an error and the core is not run.
    void stopDuringTheCheck() {
        useScript("check-delay 3000");
        auto engine = makeEngine();
        // The lambda holds a shared pointer, so the engine is still there when the timer fires.
        QTimer::singleShot(300ms, [engine] { startDetached(engine->stop(), "test stop"); });
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorKeyOf(startTask(engine)), QString());
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        await(engine->stop());
        QCOMPARE(events().filter("run ").size(), 0);
        QCOMPARE(logLines(), QStringList());
        QVERIFY(!QFileInfo::exists(engine->configFile()));
    }

    // The name in the link is looked up before the document is written, and the document carries
    // the address. The same address is excluded from the tunnel's routes as a /32, a single host;
    // otherwise the core's own connection to the server would be routed into the tunnel it
    // carries.
    void resolvesTheServerName() {
        useScript("");
        auto engine = makeEngine();
        QString link = kLink;
        link.replace(QStringLiteral("@127.0.0.1:"), QStringLiteral("@localhost:"));
        await(engine->start(VlessProfile::parse(link), {}, {}, [] {}));
        QFile config(engine->configFile());
        QVERIFY(config.open(QIODevice::ReadOnly));
        const auto document = nlohmann::ordered_json::parse(config.readAll().toStdString());
        QCOMPARE(document["outbounds"][0]["server"].get<std::string>(), std::string("127.0.0.1"));
        QCOMPARE(document["inbounds"][0]["route_exclude_address"][0].get<std::string>(),
                 std::string("127.0.0.1/32"));
        await(engine->stop());
    }

    // The .invalid domain is reserved and never resolves. The event list is empty, so the lookup
    // fails before the core is launched even for the check.
    void unresolvableServer() {
        useScript("");
        auto engine = makeEngine();
        QString link = kLink;
        link.replace(QStringLiteral("@127.0.0.1:"), QStringLiteral("@no-such-host.invalid:"));
        QCOMPARE(errorKeyOf(engine->start(VlessProfile::parse(link), {}, {}, [] {})),
                 QStringLiteral("vpnNetworkUnavailable"));
        QCOMPARE(logLines(), QStringList{"network endpoint-resolution"});
        QVERIFY(events().isEmpty());
        await(engine->stop());
    }

    // The 5 in the error's details ends up as the number in the log line. The core is still
    // running here, so waiting 300 ms for its exit brings nothing and the guard's own key is
    // thrown.
    void guardRefused() {
        useScript("");
        m_guardAnswer =
            MethodResult::error("vpn_job", "Unable to guard core lifecycle", QVariant(qint64(5)));
        auto engine = makeEngine();
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreProcessGuard"));
        QCOMPARE(logLines(), QStringList{"guard coreProcessGuard (5)"});
        await(engine->stop());
    }

    // The first query gets a name error, so attempt 1 fails and is logged. After the 200 ms pause
    // attempt 2 succeeds and the start ends without an error, which makes two queries in all. The
    // log line stays although the start succeeded.
    void secondVerificationPassesAfterThePause() {
        useScript("");
        m_dns->setMode(DnsAnswer::nameErrorFirst);
        auto engine = makeEngine();
        QElapsedTimer timer;
        timer.start();
        await(startTask(engine));
        QVERIFY(timer.elapsed() >= 200);
        QCOMPARE(m_dns->queries.size(), 2);
        QCOMPARE(logLines(), QStringList{"tunnel coreTunnelDns (1)"});
        await(engine->stop());
    }

    // A redirect from both HTTPS stubs does not count as working traffic. The number in a log line
    // is the attempt, so a start that fails for good leaves both lines.
    void bothVerificationsFail() {
        useScript("");
        m_trace->setStatus(301);
        m_health->setStatus(301);
        auto engine = makeEngine();
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreTunnelTraffic"));
        QCOMPARE(logLines(),
                 (QStringList{"tunnel coreTunnelTraffic (1)", "tunnel coreTunnelTraffic (2)"}));
        await(engine->stop());
    }

    // The DNS stub counts queries but never answers. A verification would therefore leave a query
    // behind and fail the start, so an empty query list proves that none was tried.
    void splitTunnelSkipsVerification() {
        useScript("");
        m_dns->setMode(DnsAnswer::silent);
        auto engine = makeEngine();
        SplitTunnelConfig split;
        split.mode = SplitTunnelMode::selectedApps;
        split.domains = TextSet{QStringLiteral("example.org")};
        await(startTask(engine, split));
        // Nor is it verified again after a network change.
        QCOMPARE(await(engine->verifyAgain()), std::nullopt);
        QVERIFY(m_dns->queries.isEmpty());
        await(engine->stop());
    }

    void verifyAgainRunsTheStartsChecks() {
        useScript("");
        auto engine = makeEngine();
        // Before the start: nothing to verify.
        QCOMPARE(await(engine->verifyAgain()), std::nullopt);
        await(startTask(engine));
        const int queries = int(m_dns->queries.size());
        QCOMPARE(await(engine->verifyAgain()), std::nullopt);
        // One query more than after the start: a recheck that passes at the first attempt does not
        // go on to a second.
        QCOMPARE(m_dns->queries.size(), queries + 1);

        m_trace->setStatus(503);
        m_health->setStatus(503);
        QCOMPARE(await(engine->verifyAgain()), QStringLiteral("coreTunnelTraffic"));
        QCOMPARE(logLines(),
                 (QStringList{"recheck coreTunnelTraffic (1)", "recheck coreTunnelTraffic (2)"}));
        // It reports; ending or keeping the tunnel is the controller's choice.
        QCOMPARE(m_stalls, 0);
        QCOMPARE(m_unexpectedExits, 0);

        // A stop during the check: no verdict.
        auto pending = engine->verifyAgain();
        await(engine->stop());
        QCOMPARE(await(std::move(pending)), std::nullopt);
        QCOMPARE(await(engine->verifyAgain()), std::nullopt);
    }

    // The recovery callback fires once for a stall. The extra 400 ms of event loop gives a second
    // call time to show up before the counter is compared again.
    void stallFiresOneRecovery() {
        useScript("stall 5 300 40");
        auto engine = makeEngine();
        await(startTask(engine));
        QTRY_COMPARE_WITH_TIMEOUT(m_stalls, 1, 3000);
        orvel::testing::pump(400ms);
        QCOMPARE(m_stalls, 1);
        QCOMPARE(logLines(), (QStringList{"traffic vless-timeout", "recovery vless-stalled"}));
        await(engine->stop());
        QCOMPARE(m_unexpectedExits, 0);
    }

    // The stall detector is bound to "[address]:port" for an IPv6 server.
    void stallOnAnIpv6Server() {
        useScript("stall 3 300 40");
        auto engine = makeEngine();
        QString link = kLink;
        // The brackets keep the colons of the address apart from the one before the port.
        link.replace(QStringLiteral("@127.0.0.1:"), QStringLiteral("@[::1]:"));
        await(engine->start(VlessProfile::parse(link), {}, {}, [] {}));
        QTRY_COMPARE_WITH_TIMEOUT(m_stalls, 1, 3000);
        QCOMPARE(logLines(), (QStringList{"traffic vless-timeout", "recovery vless-stalled"}));
        await(engine->stop());
    }

    // The core lives 300 ms, which has to be longer than the start takes; if it died sooner the
    // start would throw instead. The counter is compared again after the stop, which must not
    // report the same exit twice.
    void deathAfterStartIsReported() {
        useScript("die-after 300 1");
        auto engine = makeEngine();
        await(startTask(engine));
        QTRY_COMPARE_WITH_TIMEOUT(m_unexpectedExits, 1, 3000);
        QCOMPARE(logLines(), QStringList{"exit coreFailed (1)"});
        await(engine->stop());
        QCOMPARE(m_unexpectedExits, 1);
    }

    // A stop asks the core to end first; a slow one is killed after the grace, never reported
    // as a failure.
    void stopAsksThenKills_data() {
        QTest::addColumn<int>("termDelay");
        QTest::addColumn<bool>("killed");
        QTest::newRow("ends within the grace") << 100 << false;
        QTest::newRow("slow to close") << 8000 << true;
    }
    // With a 600 ms grace, a core that needs 100 ms ends by itself, and one that needs 8000 ms is
    // killed at about 600 ms. Both rows show one term event, since a kill cannot be caught and so
    // leaves no event.
    void stopAsksThenKills() {
        QFETCH(int, termDelay);
        QFETCH(bool, killed);
        useScript("term-delay " + QByteArray::number(termDelay));
        SingBoxEngineTimings timings = shortTimings();
        timings.stopGrace = 600ms;
        auto engine = makeEngine(timings);
        await(startTask(engine));
        const QString config = engine->configFile();
        const qint64 pid = runPid();
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorKeyOf(engine->stop()), QString());
        const qint64 took = timer.elapsed();
        QVERIFY(!alive(pid));
        QCOMPARE(events().filter("term").size(), 1);
        // Coarse timers may fire a little early.
        QVERIFY2(killed ? took >= 500 && took < 2500 : took < 500,
                 qPrintable(QString::number(took)));
        QVERIFY(!QFileInfo::exists(config));
        QCOMPARE(logLines(), QStringList());
    }

    // A core whose exit is not seen in time fails the stop, which is then forgotten: the next
    // one runs again and cleans up.
    void stopThatTimesOutCanBeRetried() {
        useScript("term-delay 3000");
        SingBoxEngineTimings timings = shortTimings();
        // With no grace and no time to wait, the first stop gives up before the exit can be seen.
        // It throws coreFailed and leaves the runtime document in place.
        timings.stopGrace = 0ms;
        timings.stopTimeout = 0ms;
        auto engine = makeEngine(timings);
        await(startTask(engine));
        const QString config = engine->configFile();
        QCOMPARE(errorKeyOf(engine->stop()), QStringLiteral("coreFailed"));
        QCOMPARE(logLines(), QStringList{"stop coreFailed"});
        QVERIFY(QFileInfo::exists(config));
        // The kill was sent; its exit arrives later.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(runPid()), 3000);
        // Gives the engine time to learn of the exit, so that the retried stop finds the core gone
        // and can remove the document.
        orvel::testing::pump(50ms);
        QCOMPARE(errorKeyOf(engine->stop()), QString());
        QVERIFY(!QFileInfo::exists(config));
    }

    // A stop that comes before a failing step returns quietly: no error, no log line.
    void stopBeforeAFailingStepIsQuiet_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("core missing") << "missing";
        QTest::newRow("name lookup fails") << "lookup";
    }
    // Without the stop these starts would throw, with coreMissing or vpnNetworkUnavailable as in
    // the tests above. Here both have to end without an error.
    void stopBeforeAFailingStepIsQuiet() {
        QFETCH(QString, failure);
        useScript("");
        SingBoxEnvironment env;
        env.corePath =
            failure == "missing"
                ? path("core/sing-box")
                : QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(path("data"));
        env.channel = m_channel.get();
        auto engine = SingBoxEngine::create({}, env, shortTimings());
        QString link = kLink;
        link.replace(QStringLiteral("@127.0.0.1:"), QStringLiteral("@no-such-host.invalid:"));
        // A QCoro task begins to run when its function is called, not when it is awaited. The
        // order of the calls below therefore decides whether the stop comes before the start or
        // during its lookup.
        QCoro::Task<> started;
        if (failure == "missing") {
            startDetached(engine->stop(), "test stop");
            started = engine->start(VlessProfile::parse(link), {}, {}, [] {});
        } else {
            // The start runs up to the lookup, then the stop comes.
            started = engine->start(VlessProfile::parse(link), {}, {}, [] {});
            startDetached(engine->stop(), "test stop");
        }
        QCOMPARE(errorKeyOf(std::move(started)), QString());
        await(engine->stop());
        QCOMPARE(logLines(), QStringList());
        QVERIFY(events().isEmpty());
    }

    // After the start line only traffic is classified: a later access-denied line does not
    // become the exit key, and a repeated traffic problem is logged once.
    void startLineEndsStartupClassification() {
        useScript(
            "after-start FATAL[0000] start service: start inbound/tun[tun-in]: configure tun "
            "interface: Access is denied.\n"
            "after-start ERROR[0001] [11 5.0s] dns: exchange failed for x. IN A: i/o timeout\n"
            "after-start ERROR[0001] [12 5.0s] dns: exchange failed for y. IN A: i/o timeout\n"
            "die-after 400 1");
        auto engine = makeEngine();
        await(startTask(engine));
        QTRY_COMPARE_WITH_TIMEOUT(m_unexpectedExits, 1, 3000);
        QCOMPARE(logLines(), (QStringList{"traffic dns-timeout", "exit coreFailed (1)"}));
        await(engine->stop());
    }

    // Two output lines supply the two log entries: the first names the adapter step and its code,
    // 5, and the last gives the exit key, with the exit code 1.
    void adapterStepIsLoggedBeforeTheExit() {
        useScript("print ERROR[0000] inbound/tun[tun-in]: set ipv4 address: code: 5\n"
                  "exit 1 start service: start inbound/tun[tun-in]: add route: failed");
        auto engine = makeEngine();
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreAdapter"));
        QCOMPARE(logLines(), (QStringList{"adapter ipv4-address (5)", "exit coreAdapter (1)"}));
        await(engine->stop());
    }

    // A stop at any later wait ends the start quietly and leaves nothing in the log.
    void stopDuringALaterWait_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("dnsAnswers");
        QTest::newRow("waiting for the start line") << QByteArray("no-start") << true;
        QTest::newRow("verifying the tunnel") << QByteArray("") << false;
    }
    // Both limits are raised to 5 s so that neither can expire before the stop at 500 ms. Ending
    // in under 3 s shows that the stop broke off the wait.
    void stopDuringALaterWait() {
        QFETCH(QByteArray, script);
        QFETCH(bool, dnsAnswers);
        useScript(script);
        // An unanswered query keeps the start inside the verification until the stop arrives.
        if (!dnsAnswers) {
            m_dns->setMode(DnsAnswer::silent);
        }
        SingBoxEngineTimings timings = shortTimings();
        timings.firstTunnelTimeout = 5s;
        timings.startedTimeout = 5s;
        auto engine = makeEngine(timings);
        QTimer::singleShot(500ms, [engine] { startDetached(engine->stop(), "test stop"); });
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorKeyOf(startTask(engine)), QString());
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        await(engine->stop());
        QVERIFY(!alive(runPid()));
        QCOMPARE(logLines(), QStringList());
        QCOMPARE(m_unexpectedExits, 0);
    }

    // The core dies while the tunnel is being verified: the exit key, no tunnel line.
    void deathDuringVerification() {
        useScript("die-after 200 1");
        m_dns->setMode(DnsAnswer::silent);
        SingBoxEngineTimings timings = shortTimings();
        timings.firstTunnelTimeout = 3s;
        auto engine = makeEngine(timings);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreFailed"));
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(logLines(), QStringList{"exit coreFailed (1)"});
        await(engine->stop());
        QCOMPARE(m_unexpectedExits, 0);
    }

    // A refused guard for a core that has already died reports why the core died.
    void guardRefusedForADeadCore() {
        useScript("exit-preset access-denied");
        m_guardAnswer =
            MethodResult::error("vpn_job", "Unable to guard core lifecycle", QVariant(qint64(87)));
        SingBoxEngineTimings timings = shortTimings();
        // Long enough for the exit to be seen after the guard was refused. The exit then decides
        // the key, and the refusal with its code 87 is not logged.
        timings.guardExitWait = 3s;
        auto engine = makeEngine(timings);
        QCOMPARE(errorKeyOf(startTask(engine)), QStringLiteral("coreAdmin"));
        QCOMPARE(logLines(), QStringList{"exit coreAdmin (1)"});
        await(engine->stop());
    }

    void failureLogKeepsItsNewerHalf() {
        QDir().mkpath(path("data"));
        QFile file(path("data/vpn-error.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 400; ++i) {
            file.write(QStringLiteral("old line %1 ").arg(i, 3, 10, QLatin1Char('0')).toUtf8() +
                       QByteArray(49 - 13, 'x') + '\n');
        }
        file.close();
        QCOMPARE(QFileInfo(file).size(), 20000);
        auto engine = makeEngine();
        // Requests made together are written in request order.
        startDetached(engine->_recordFailure("tunnel", "coreTunnelDns", 1), "log");
        startDetached(engine->_recordFailure("exit", "coreFailed"), "log");
        await(awaitIdle());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 202);
        QVERIFY(lines[0].startsWith("old line 200 "));
        QVERIFY(lines[199].startsWith("old line 399 "));
        QVERIFY(lines[200].endsWith(" tunnel coreTunnelDns (1)"));
        QVERIFY(lines[201].endsWith(" exit coreFailed"));
    }

    // The core's output cut into lines across arbitrary read boundaries; an endless line is
    // handed on in bounded pieces instead of piling up.
    void outputLines_data() {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QStringList>("lines");
        const qsizetype cap = CoreLineBuffer::kMaxLine;
        // The first read ends between CR and LF, which must still count as one line end. The last
        // line has no newline and comes out because its read is marked as the final one.
        QTest::newRow("split reads, CRLF, rest at the end")
            << QList<QByteArray>{"INFO a\r", "\nWARN b\nFAT", "AL c"}
            << QStringList{"INFO a", "WARN b", "FATAL c"};
        QTest::newRow("empty lines kept")
            << QList<QByteArray>{"\n\nx\n"} << QStringList{"", "", "x"};
        // The reads hold cap and cap + 5 bytes without a newline. They come out as two full pieces
        // and a rest of 5.
        QTest::newRow("no newline ever")
            << QList<QByteArray>{QByteArray(cap, 'a'), QByteArray(cap + 5, 'b')}
            << QStringList{QString(cap, 'a'), QString(cap, 'b'), QString(5, 'b')};
        // One byte over the limit gives a full piece and then "c". The newline ends that rest, so
        // it is not joined to "ok".
        QTest::newRow("overlong line, then a short one")
            << QList<QByteArray>{QByteArray(cap + 1, 'c') + "\nok\n"}
            << QStringList{QString(cap, 'c'), QStringLiteral("c"), QStringLiteral("ok")};
    }
    void outputLines() {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QStringList, lines);
        CoreLineBuffer buffer;
        QStringList seen;
        for (qsizetype i = 0; i < reads.size(); ++i) {
            // The flag is true for the last read and makes the buffer give up an unfinished line;
            // before that, a partial line waits for the next read.
            seen += buffer.take(reads[i], i + 1 == reads.size());
        }
        QCOMPARE(seen, lines);
    }
};

// Runs the tests on a QCoreApplication, which has the event loop that timers, sockets and
// processes need but requires no display.
QTEST_GUILESS_MAIN(VlessEngineTest)
#include "test_vless_engine.moc"
