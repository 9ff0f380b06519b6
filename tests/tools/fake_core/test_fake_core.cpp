#include "fake_core_runner.h"

#include <QTest>

#include <nlohmann/json.hpp>

#ifndef Q_OS_WIN
#include <signal.h>
#endif

using fakecore::testing::builderDocument;
using fakecore::testing::CoreRun;
using json = nlohmann::ordered_json;

namespace {

const QStringList kCheck = {QStringLiteral("check"), QStringLiteral("-c"), QStringLiteral("FILE")};
const QStringList kRun = {QStringLiteral("run"), QStringLiteral("--disable-color"),
                          QStringLiteral("-c"), QStringLiteral("FILE")};

QRegularExpression line(const QString &pattern) {
    return QRegularExpression(pattern);
}

// Anchored at both ends, so a line still being written, or one that merely mentions the start,
// does not match. The digits stay open because they vary with the run.
const QRegularExpression
    kStarted(QStringLiteral(R"(^INFO\[\d{4}\] sing-box started \(\d+\.\d+s\)$)"));

// The document with the member at `pointer` replaced (or removed when `value` is "REMOVE").
QByteArray mutated(const std::string &pointer, const std::string &value) {
    json document = json::parse(builderDocument().toStdString());
    const json::json_pointer where(pointer);
    if (value == "REMOVE") {
        // Erasing goes through the parent: for /route/rules/3/outbound the parent is
        // /route/rules/3 and the key is outbound. Erasing by key works only on an object, so
        // REMOVE cannot drop an array element.
        document[where.parent_pointer()].erase(where.back());
    } else {
        // Creates the member when it is missing, which is how a row such as /inbounds/0/gso adds
        // an unknown field. The value is JSON text, so a string needs its own quotes: "1400" in
        // quotes is a string, a bare 1 is a number.
        document[where] = json::parse(value);
    }
    return QByteArray::fromStdString(document.dump());
}

} // namespace

class FakeCoreTest : public QObject {
    Q_OBJECT

private slots:
    void checkAcceptsTheBuilderDocumentSilently() {
        CoreRun core(kCheck, "", builderDocument());
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 0);
        QVERIFY(core.errLines().isEmpty());
        QVERIFY(core.out().isEmpty());
    }

    void checkRejectsWithOneFatalLine_data() {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QString>("value");
        // A regular expression searched for anywhere in the line, so brackets and dots meant
        // literally are escaped.
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown top-level member")
            << "/outbound_providers"
            << "[]"
            << R"(decode config at .*: outbound_providers: json: unknown field "outbound_providers")";
        QTest::newRow("unknown tun member") << "/inbounds/0/gso"
                                            << "true"
                                            << R"(inbounds\[0\]\.gso: json: unknown field "gso")";
        QTest::newRow("mistyped mtu")
            << "/inbounds/0/mtu"
            << R"("1400")"
            << R"(inbounds\[0\]\.mtu: json: cannot unmarshal string into Go value of type uint32)";
        QTest::newRow("mistyped flag")
            << "/route/auto_detect_interface"
            << "1"
            << R"(route\.auto_detect_interface: json: cannot unmarshal number)";
        QTest::newRow("unknown stack") << "/inbounds/0/stack"
                                       << R"("lwip")"
                                       << "unknown stack: lwip";
        QTest::newRow("bad duration") << "/outbounds/0/connect_timeout"
                                      << R"("8 seconds")"
                                      << "invalid duration";
        QTest::newRow("tls member on a udp dns server")
            << "/dns/servers/0/tls"
            << R"({"enabled":true})"
            << R"(dns\.servers\[0\]\.tls: json: unknown field "tls")";
        QTest::newRow("extra member on hijack-dns")
            << "/route/rules/2/outbound"
            << R"("direct")"
            << R"(route\.rules\[2\]\.outbound: json: unknown field "outbound")";
        QTest::newRow("route rule without outbound")
            << "/route/rules/3/outbound"
            << "REMOVE"
            << R"(parse rule\[3\]: missing outbound field$)";
        QTest::newRow("final outbound not defined") << "/route/final"
                                                    << R"("block")"
                                                    << "default outbound not found: block";
        QTest::newRow("dns final not defined") << "/dns/final"
                                               << R"("remote")"
                                               << "dns server not found: remote";
        QTest::newRow("reality without utls") << "/outbounds/0/tls/utls"
                                              << "REMOVE"
                                              << "uTLS is required by reality client";
        QTest::newRow("server given as a name") << "/outbounds/0/server"
                                                << R"("vpn.example")"
                                                << "server is not an IP address";
        QTest::newRow("bad tun prefix") << "/inbounds/0/address/0"
                                        << R"("172.29.255.1")"
                                        << "ParsePrefix";
        QTest::newRow("domain dns server without resolver")
            << "/dns/servers/1/server"
            << R"("dns.example")"
            << "missing domain resolver for domain server address";
    }
    void checkRejectsWithOneFatalLine() {
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        CoreRun core(kCheck, "", mutated(pointer.toStdString(), value.toStdString()));
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 1);
        const QStringList lines = core.errLines();
        // The count is checked first because lines[0] would be out of range on an empty list; a
        // failing QCOMPARE leaves the function.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QLatin1String("FATAL[0000] ")), qPrintable(lines[0]));
        QVERIFY2(line(expected).match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QVERIFY(core.out().isEmpty());
    }

    void checkReportsMissingFileAndSyntaxErrors() {
        {
            // These arguments hold no FILE, so the empty document that CoreRun writes is not named
            // to the process. The inner scope ends this run before the next one starts.
            CoreRun core({"check", "-c", "/nonexistent/config.json"}, "", "");
            QVERIFY(core.finish());
            QCOMPARE(core.process().exitCode(), 1);
            QCOMPARE(core.errLines(),
                     QStringList{"FATAL[0000] read config at /nonexistent/config.json: open "
                                 "/nonexistent/config.json: no such file or directory"});
        }
        // The stray comma stands after the first line break, hence row 2 in the pattern; the
        // column is left open.
        CoreRun core(kCheck, "", "{\n  \"log\": {,\n}");
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 1);
        QVERIFY2(line(R"(^FATAL\[0000\] decode config at .*: row 2, column \d+$)")
                     .match(core.errLines().value(0))
                     .hasMatch(),
                 qPrintable(core.errLines().value(0)));
    }

    void checkFollowsItsScript() {
        QElapsedTimer timer;
        // Started before the launch, so the measured time includes the whole delay; a timer
        // started afterwards could read less than 400.
        timer.start();
        // The document is the unchanged one that a plain check accepts, so the failure has to come
        // from the script.
        CoreRun core(kCheck, "check-delay 400\ncheck-exit 1 decode config at x: boom\n",
                     builderDocument());
        QVERIFY(core.finish());
        QVERIFY(timer.elapsed() >= 400);
        QCOMPARE(core.process().exitCode(), 1);
        QCOMPARE(core.errLines(), QStringList{"FATAL[0000] decode config at x: boom"});
    }

#ifndef Q_OS_WIN
    // A termination request (Windows has none for a console program: the client kills it).
    void runStartsAndEndsCleanlyOnTerm() {
        CoreRun core(kRun, "", builderDocument());
        QVERIFY(core.waitForLine(kStarted));
        // Holds at least everything up to the start line, since waitForLine() has just read that
        // far. The tun line is expected second, at index 1.
        const QStringList lines = core.errLines();
        QVERIFY(line(R"(^INFO\[0000\] inbound/tun\[tun-in\]: started at OrvelVPN$)")
                    .match(lines.value(1))
                    .hasMatch());
        QVERIFY(core.out().isEmpty());
        ::kill(static_cast<pid_t>(core.process().processId()), SIGTERM);
        QVERIFY(core.finish());
        // A process ended by an unhandled SIGTERM would be reported as CrashExit, so this shows
        // that the signal was handled and the process exited by itself.
        QCOMPARE(core.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(core.process().exitCode(), 0);
    }
#endif

    void runRejectsABadDocumentLikeCheck() {
        CoreRun core(kRun, "", mutated("/inbounds/0/gso", "true"));
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 1);
        QVERIFY(core.errLines().value(0).contains(R"(json: unknown field "gso")"));
    }

    void runExitsEarlyAsScripted_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("last");
        QTest::newRow("access denied")
            << QByteArray("exit-preset access-denied\n") << 1
            << R"(^FATAL\[0000\] start service: start inbound/tun\[tun-in\]: configure tun interface: Access is denied\.$)";
        QTest::newRow("driver blocked with a hex code")
            << QByteArray("exit-preset driver-blocked\n") << 1
            << R"(create adapter: .*\(0xE0000248\)$)";
        QTest::newRow("address in use") << QByteArray("exit-preset address-in-use\n") << 1
                                        << "Only one usage of each socket address";
        QTest::newRow("network unreachable")
            << QByteArray("exit-preset network-unreachable\n") << 1 << "network is unreachable$";
        // Two script lines: the first prints a warning, the second ends the run with code 7. The
        // pattern is matched against the last line, so the warning must come before the fatal
        // line.
        QTest::newRow("own line and code")
            << QByteArray("print WARN[0010] inbound/tun[tun-in]: open interface take too much time "
                          "to finish!\nexit 7 start service: boom\n")
            << 7 << R"(^FATAL\[\d{4}\] start service: boom$)";
    }
    void runExitsEarlyAsScripted() {
        QFETCH(QByteArray, script);
        QFETCH(int, code);
        QFETCH(QString, last);
        CoreRun core(kRun, script, builderDocument());
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), code);
        const QStringList lines = core.errLines();
        QVERIFY(!lines.isEmpty());
        QVERIFY2(line(last).match(lines.last()).hasMatch(), qPrintable(lines.last()));
        QVERIFY(!lines.join('\n').contains("sing-box started"));
    }

    void runCanStartLateOrNever() {
        {
            QElapsedTimer timer;
            timer.start();
            CoreRun core(kRun, "start-delay 300\n", builderDocument());
            QVERIFY(core.waitForLine(kStarted));
            QVERIFY(timer.elapsed() >= 300);
        }
        CoreRun core(kRun, "no-start\n", builderDocument());
        // Waits 600 ms for a line that must not come. waitForLine() also returns false when the
        // process ends, so the state check below is needed to tell silence from an early exit. The
        // process is left for the destructor to kill.
        QVERIFY(!core.waitForLine(line("sing-box started"), 600));
        QCOMPARE(core.process().state(), QProcess::Running);
    }

    void runDiesAfterStarting() {
        CoreRun core(kRun, "die-after 200 3\n", builderDocument());
        QVERIFY(core.waitForLine(kStarted));
        // finish() returns true only if the process is still known to be running when it is
        // called, so the start line has to be seen before the scripted death.
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 3);
    }

    void runPrintsStalledDialsWithDistinctIds() {
        CoreRun core(kRun, "stall 3 0 20\n", builderDocument());
        const QRegularExpression failure(QStringLiteral(
            R"(^ERROR\[\d{4}\] \[(\d+) 5\.0s\] connection: open connection to \S+ using outbound/vless\[proxy\]: dial tcp 203\.0\.113\.10:443: i/o timeout$)"));
        QDeadlineTimer deadline(5000);
        QSet<QString> ids;
        while (ids.size() < 3 && !deadline.hasExpired()) {
            // Lets Qt collect output from the process for up to 50 ms; no event loop runs here, so
            // errLines() relies on such waits for new data.
            core.process().waitForReadyRead(50);
            // errLines() returns the full text each time, so the set is rebuilt from scratch.
            // Repeated ids collapse: lines with ids 7, 7 and 8 give size 2, and the loop runs on
            // to the deadline.
            ids.clear();
            for (const QString &l : core.errLines()) {
                if (auto m = failure.match(l); m.hasMatch()) {
                    ids.insert(m.captured(1));
                }
            }
        }
        QCOMPARE(ids.size(), 3);
    }

#ifndef Q_OS_WIN
    void runDelaysItsEndOnTermAndRecords() {
        // Separate from CoreRun's folder because the script needs the path before that folder
        // exists. Declared first, so it outlives the core that records into it.
        QTemporaryDir dir;
        const QString record = dir.filePath("events");
        CoreRun core(kRun, "term-delay 500\nrecord " + record.toUtf8() + "\n", builderDocument());
        QVERIFY(core.waitForLine(kStarted));
        ::kill(static_cast<pid_t>(core.process().processId()), SIGTERM);
        // With 500 ms of scripted delay the process must still be running after 300. This false is
        // a timeout, so the second call can wait for the real end.
        QVERIFY(!core.finish(300));
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 0);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList events =
            QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(events.size(), 2);
        QVERIFY(events[0].startsWith("run " + core.path("config.json") + " pid="));
        // CoreRun sets the working directory to the folder that holds config.json, so the two must
        // agree. The pid in between is not compared.
        QVERIFY(events[0].endsWith("cwd=" + QFileInfo(core.path("config.json")).absolutePath()));
        QCOMPARE(events[1], QStringLiteral("term"));
    }
#endif

    void aBadScriptIsFatal() {
        CoreRun core(kRun, "start-later 5\n", builderDocument());
        QVERIFY(core.finish());
        // Code 3 sets a script error apart from the 1 that a rejected document gives.
        QCOMPARE(core.process().exitCode(), 3);
        QVERIFY(core.errLines().value(0).contains("cannot use \"start-later 5\""));
    }

    // `version` answers on standard output as the real core does: the version line, a blank
    // line, the environment, the tags and CGO; `-n` gives the bare version.
    void versionPrintsLikeTheRealCore_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
#ifdef Q_OS_WIN
        const QString os = QStringLiteral("windows/amd64");
#else
        const QString os = QStringLiteral("linux/amd64");
#endif
        QTest::newRow("full") << QStringList{"version"} << QString() << 0
                              << "sing-box version 1.13.2-orvel\n\nEnvironment: go1.24.11 " + os +
                                     "\nTags: with_gvisor,with_quic,with_dhcp,with_wireguard,"
                                     "with_utls,with_acme,with_clash_api\nCGO: disabled\n"
                              << QString();
        QTest::newRow("name only")
            << QStringList{"version", "-n"} << QString() << 0 << "1.13.2-orvel\n"
            << QString();
        // The error is expected on standard error twice, plain and as a fatal line, while standard
        // output stays empty.
        QTest::newRow("unknown flag")
            << QStringList{"version", "--json"} << QString() << 1 << QString()
            << "Error: unknown flag: --json\nFATAL[0000] unknown flag: --json\n";
        QTest::newRow("scripted failure")
            << QStringList{"version"} << "version-exit 2 no build info\n"
            << 2 << QString() << "FATAL[0000] no build info\n";
    }
    void versionPrintsLikeTheRealCore() {
        QFETCH(QStringList, args);
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        CoreRun core(args, script.toUtf8(), builderDocument());
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), code);
        QCOMPARE(QString::fromUtf8(core.out()), out);
        // Read straight from the process because errLines() drops line ends and empty lines, and
        // this comparison is exact. It works only while nothing has called errLines() earlier in
        // the run, as that would have drained the text.
        QCOMPARE(QString::fromUtf8(core.process().readAllStandardError()), err);
    }

    void startLineNumberHasTheCoreDigitOrder() {
        // 0.54 s prints as 0.544, 0.02 s as 0.22: the digits follow the centiseconds.
        CoreRun core(kRun, "start-delay 540\n", builderDocument());
        QVERIFY(core.waitForLine(kStarted));
        QString started;
        for (const QString &l : core.errLines()) {
            if (l.contains("sing-box started")) {
                started = l;
            }
        }
        // The second group is greedy but must leave one digit for the third: 0.544 splits into 0,
        // 54 and 4, and 0.22 into 0, 2 and 2.
        const auto m = line(R"(\((\d+)\.(\d+)(\d)s\))").match(started);
        QVERIFY(m.hasMatch());
        // The whole seconds stay at 0 as long as the start takes less than 460 ms beyond its
        // scripted 540.
        QCOMPARE(m.captured(1), QStringLiteral("0"));
        QCOMPARE(m.captured(2).right(1), m.captured(3));
        // At least 54 rather than exactly 54, since a start can take longer than its delay.
        QVERIFY(m.captured(2).toInt() >= 54);
    }
};

// A QCoreApplication is enough, as the tests use only processes and files. The moc include below
// is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(FakeCoreTest)
#include "test_fake_core.moc"
