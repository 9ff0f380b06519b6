// The core's version, asked of the real stand-in core as a child process: its answer, and
// every way that asking can fail, each with its error key and without holding up the event
// loop.

#include "client/core/errors.h"
#include "client/tunnel/core_version.h"
#include "support/build_paths.h"
#include "support/task_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;

namespace {

// Gives the error key, or an empty text when the version was read. Exceptions other than
// FormatError pass through and fail the test, so a wrong error type can't look like a key.
QString failureOf(QCoro::Task<CoreVersion> task) {
    try {
        await(std::move(task));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

// The parser is tested on plain texts. The other tests go through readCoreVersion, where the
// child's behaviour is set by a script file whose path it inherits in the environment.
class CoreVersionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Must be called before the core is started. The file is closed on return, so the child finds
    // the text complete on disk.
    void script(const QByteArray &text) {
        QFile file(m_dir.filePath(QStringLiteral("script.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        qputenv("ORVEL_FAKE_CORE_SCRIPT", file.fileName().toUtf8());
    }

private slots:
    // Runs after each test and each data row, so one row's script can't steer the next core.
    void cleanup() { qunsetenv("ORVEL_FAKE_CORE_SCRIPT"); }

    void parsesWhatCoresPrint_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("environment");
        // The rows fix one rule: the first line that isn't blank must be "sing-box version" with a
        // number. The environment is optional.
        QTest::newRow("1.x") << "sing-box version 1.12.24\n\nEnvironment: go1.24.6 windows/amd64\n"
                                "Tags: with_gvisor\nRevision: 0123abcd\nCGO: disabled\n"
                             << true << "1.12.24"
                             << "go1.24.6 windows/amd64";
        // The carriage returns must not end up in the version or the environment.
        QTest::newRow("windows line ends")
            << "sing-box version 1.13.2\r\n\r\nEnvironment: go1.25.1 windows/amd64\r\n"
            << true << "1.13.2"
            << "go1.25.1 windows/amd64";
        // Here the environment stands in parentheses behind the version and not on a line of its
        // own.
        QTest::newRow("before 1.0, one line") << "sing-box version 0.9.1 (go1.19.3 linux/amd64)\n"
                                              << true << "0.9.1"
                                              << "go1.19.3 linux/amd64";
        // A leading blank line is skipped, and a missing environment still counts as an answer.
        QTest::newRow("no environment") << "\nsing-box version 1.11.15\n"
                                        << true << "1.11.15" << QString();
        QTest::newRow("bare version (-n)") << "1.13.2\n" << false << QString() << QString();
        // A version line further down doesn't count, so output that begins with an error is not
        // taken for an answer.
        QTest::newRow("an error first") << "FATAL[0000] unknown command\nsing-box version 1.0\n"
                                        << false << QString() << QString();
        QTest::newRow("no number") << "sing-box version \n" << false << QString() << QString();
        QTest::newRow("nothing") << QString() << false << QString() << QString();
    }
    void parsesWhatCoresPrint() {
        QFETCH(QString, output);
        QFETCH(bool, found);
        QFETCH(QString, version);
        QFETCH(QString, environment);
        const std::optional<CoreVersion> parsed = parseCoreVersion(output);
        QCOMPARE(parsed.has_value(), found);
        // Without a result there is nothing to compare, and reading through an empty optional
        // would be undefined.
        if (found) {
            QCOMPARE(parsed->version, version);
            QCOMPARE(parsed->environment, environment);
        }
    }

    // Runs without a script, so this is the core's normal answer. The suffix shows that the
    // version is kept whole and not cut after the digits.
    void theStandInCoreAnswers() {
        const CoreVersion version = await(readCoreVersion(orvel::testing::fakeCorePath()));
        QCOMPARE(version.version, QStringLiteral("1.13.2-orvel"));
#ifdef Q_OS_WIN
        QCOMPARE(version.environment, QStringLiteral("go1.24.11 windows/amd64"));
#else
        QCOMPARE(version.environment, QStringLiteral("go1.24.11 linux/amd64"));
#endif
    }

    void failuresHaveTheirKeys_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("key");
        QTest::newRow("non-zero exit")
            << QByteArray("version-exit 1 no build info\n") << "coreVersionFailed";
        // Exit code 0 alone isn't enough: output without a version gets the same key as a failed
        // exit.
        QTest::newRow("exit 0 without a version")
            << QByteArray("version-exit 0\n") << "coreVersionFailed";
        QTest::newRow("a broken script") << QByteArray("version-soon\n") << "coreVersionFailed";
        QTest::newRow("too slow") << QByteArray("version-delay 5000\n") << "coreVersionTimeout";
    }
    void failuresHaveTheirKeys() {
        QFETCH(QByteArray, script);
        QFETCH(QString, key);
        // The fetched variable hides the method of the same name, so the call needs this->.
        this->script(script);
        QElapsedTimer elapsed;
        elapsed.start();
        CoreVersionTimings timings;
        // The slow row delays its answer by 5000 ms. The bound of 4000 ms below lies between this
        // limit and that delay, so it leaves time for the kill but fails if the core is waited
        // for.
        timings.timeout = 1500ms;
        QCOMPARE(failureOf(readCoreVersion(orvel::testing::fakeCorePath(), timings)), key);
        // A slow core is killed at the limit, not waited for.
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
    }

    void aMissingOrBrokenCore_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        // With no content the test creates no file, so the path really is absent. A folder at the
        // path gets the same key, so existing isn't enough to count as a core.
        QTest::newRow("missing") << "missing" << QByteArray() << "coreMissing";
        QTest::newRow("a folder") << "folder" << QByteArray() << "coreMissing";
#ifndef Q_OS_WIN
        // Not executable: the system refuses to start it.
        QTest::newRow("not a program") << "text" << QByteArray("just text\n") << "coreLaunch";
#endif
    }
    void aMissingOrBrokenCore() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        // The prefix keeps these names apart from the script file in the same folder.
        const QString path = m_dir.filePath(QStringLiteral("core-") + file);
        if (file == u"folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (!content.isEmpty()) {
            // Closed at the end of this block, so the content is on disk before the start is
            // tried.
            QFile core(path);
            QVERIFY(core.open(QIODevice::WriteOnly));
            core.write(content);
        }
        QCOMPARE(failureOf(readCoreVersion(path)), key);
    }

    // The event loop keeps turning while the core is asked: timers fire throughout the wait.
    void theWaitDoesNotBlock() {
        // A 25 ms timer can fire about 24 times in 600 ms. Asking for 10 leaves room for a busy
        // machine, while a blocked event loop would give hardly any ticks.
        script("version-delay 600\n");
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start(25ms);
        const CoreVersion version = await(readCoreVersion(orvel::testing::fakeCorePath()));
        timer.stop();
        QCOMPARE(version.version, QStringLiteral("1.13.2-orvel"));
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    }
};

QTEST_GUILESS_MAIN(CoreVersionTest)
#include "test_core_version.moc"
