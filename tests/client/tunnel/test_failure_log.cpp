// The failure log read back for the diagnostics: real files in a scratch folder, written by the
// supervisor's own writer where the order of writing matters.

#include "client/tunnel/failure_log.h"
#include "client/tunnel/vless_engine.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvel;
using orvel::testing::await;

// Each test builds a log of its own and checks what readFailureLog() or parseFailureLogLine()
// makes of it. The folder is shared by the whole run, and write() reuses one file name in it, so a
// test must write its content before it reads and cannot count on what another test left.
class FailureLogTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // WriteOnly truncates, so the content replaces the previous log. The QFile closes when the
    // function returns, which flushes the bytes before the caller hands the path to the reader.
    QString write(const QByteArray &content) {
        const QString path = m_dir.filePath(QStringLiteral("vpn-error.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            // QVERIFY returns without a value on failure, so it cannot be used in a function that
            // returns a path; qFatal ends the run instead.
            qFatal("cannot write the log");
        }
        file.write(content);
        return path;
    }

private slots:
    // In the number column, -1 stands for "no number". Rows that must not parse expect an empty
    // stage and key as well.
    void linesAreSplitIntoTheirParts_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("number");
        QTest::newRow("with a number")
            << "2026-12-24T22:48:04.123 tunnel coreTunnelDns (1)" << true << "tunnel"
            << "coreTunnelDns" << qint64(1);
        // 3758096968 is above 2147483647, the largest signed 32-bit value, so the number has to be
        // kept in 64 bits to come back positive.
        QTest::newRow("a Windows code") << "2026-12-24T22:48:04.123 adapter create-adapter "
                                           "(3758096968)"
                                        << true << "adapter"
                                        << "create-adapter" << qint64(3758096968);
        QTest::newRow("without") << "2026-01-02T03:04:05.006 network endpoint-resolution" << true
                                 << "network"
                                 << "endpoint-resolution" << qint64(-1);
        QTest::newRow("not a time") << "yesterday tunnel coreTunnelDns (1)" << false << QString()
                                    << QString() << qint64(-1);
        // A last word without parentheses spoils the whole line; it is not read as an entry that
        // merely lacks a number.
        QTest::newRow("a bad number") << "2026-12-24T22:48:04.123 exit coreFailed 1" << false
                                      << QString() << QString() << qint64(-1);
        QTest::newRow("more words") << "2026-12-24T22:48:04.123 exit coreFailed (1) and more"
                                    << false << QString() << QString() << qint64(-1);
    }
    void linesAreSplitIntoTheirParts() {
        QFETCH(QString, line);
        QFETCH(bool, parsed);
        QFETCH(QString, stage);
        QFETCH(QString, key);
        QFETCH(qint64, number);
        const FailureLogEntry entry = parseFailureLogLine(line);
        // The original text is expected back even from a line that did not parse.
        QCOMPARE(entry.line, line);
        QCOMPARE(entry.time.isValid(), parsed);
        QCOMPARE(entry.stage, stage);
        QCOMPARE(entry.key, key);
        // Turns the table's -1 into an empty optional, so a missing number is told apart from a
        // number of zero.
        QCOMPARE(entry.number, number < 0 ? std::nullopt : std::optional<qint64>(number));
        if (parsed) {
            // Written in local time without a zone: read back as local time.
            QCOMPARE(entry.time.timeSpec(), Qt::LocalTime);
        }
    }

    void newestFirstAndBounded() {
        QByteArray content;
        for (int i = 1; i <= 30; ++i) {
            // The minute and the number both come from i, so the number tells which line an entry
            // was: i = 7 gives 22:07 and (7).
            content += QStringLiteral("2026-12-24T22:%1:00.000 tunnel coreTunnelDns (%2)\n")
                           .arg(i, 2, 10, QLatin1Char('0'))
                           .arg(i)
                           .toUtf8();
        }
        content += "\r\n\n"; // blank lines at the end count for nothing
        const FailureLogRead read = await(readFailureLog(write(content), 20));
        QCOMPARE(read.status, FailureLogRead::Status::ok);
        // The limit of 20 keeps the newest of the 30 lines. They come back as 30 down to 11, since
        // 30 - 20 + 1 = 11.
        QCOMPARE(read.entries.size(), 20);
        QCOMPARE(read.entries.first().number, std::optional<qint64>(30));
        QCOMPARE(read.entries.last().number, std::optional<qint64>(11));
    }

    // A log grown far past its usual size is read from its end only; the piece of a line where
    // the reading starts is left out.
    void aHugeLogIsReadFromItsEnd() {
        QByteArray content;
        const QByteArray line = "2026-12-24T22:48:04.123 traffic dns-timeout\n";
        // The line is 44 bytes long, so passing 204800 bytes takes 4655 copies, far more than the
        // 1000 entries asked for below.
        while (content.size() < 200 * 1024) {
            content += line;
        }
        content += "2026-12-24T23:00:00.000 exit coreFailed (1)\n";
        const FailureLogRead read = await(readFailureLog(write(content), 1000));
        QCOMPARE(read.status, FailureLogRead::Status::ok);
        // The one line that differs was written last, so it has to come first in the result.
        QCOMPARE(read.entries.first().key, QStringLiteral("coreFailed"));
        // The file holds over 4000 lines, so fewer than 1000 entries shows that the amount of text
        // read set the bound, not the entry limit.
        QVERIFY(read.entries.size() < 1000);
        for (const FailureLogEntry &entry : read.entries) {
            // A line cut at its start would have lost part of its time and would show up here as
            // an entry without a valid one.
            QVERIFY2(entry.time.isValid(), qPrintable(entry.line));
        }
    }

    void missingAndUnreadable() {
        const FailureLogRead missing =
            await(readFailureLog(m_dir.filePath(QStringLiteral("none.txt")), 20));
        QCOMPARE(missing.status, FailureLogRead::Status::missing);
        QVERIFY(missing.entries.isEmpty());
        // A folder where the file should be cannot be read as one.
        const QString folder = m_dir.filePath(QStringLiteral("folder.txt"));
        QVERIFY(QDir().mkpath(folder));
        const FailureLogRead unreadable = await(readFailureLog(folder, 20));
        QCOMPARE(unreadable.status, FailureLogRead::Status::unreadable);
        QVERIFY(unreadable.entries.isEmpty());
        // An empty file is a successful read with no entries, which differs from a missing one.
        const FailureLogRead empty = await(readFailureLog(write(QByteArray()), 20));
        QCOMPARE(empty.status, FailureLogRead::Status::ok);
        QVERIFY(empty.entries.isEmpty());
    }

    // A line the supervisor has been asked to write is in the answer, even when the read is
    // asked for before the write has been made.
    void aLineOnItsWayIsIncluded() {
        // A folder of its own keeps the log down to the single line counted below. It is declared
        // before the engine, so it is removed only after this handle on the engine is gone.
        QTemporaryDir data;
        SingBoxEnvironment env;
        env.dataDirectory = QDir(data.path());
        auto engine = SingBoxEngine::create({}, env);
        startDetached(
            engine->_recordFailure(QStringLiteral("check"), QStringLiteral("coreConfig"), 1),
            "log");
        const FailureLogRead read = await(readFailureLog(engine->failureLogPath(), 20));
        QCOMPARE(read.status, FailureLogRead::Status::ok);
        QCOMPARE(read.entries.size(), 1);
        QCOMPARE(read.entries.first().stage, QStringLiteral("check"));
        QCOMPARE(read.entries.first().key, QStringLiteral("coreConfig"));
        QCOMPARE(read.entries.first().number, std::optional<qint64>(1));
    }
};

// Supplies a main() with a QCoreApplication, which needs no display. The moc file is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(FailureLogTest)
#include "test_failure_log.moc"
