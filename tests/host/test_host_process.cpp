#include "client/core/version.h"
#include "host/host_window.h"
#include "host/single_instance.h"
#include "platform/linux/local_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The local socket lives in the temporary folder: a private one keeps these copies apart
// from any other copy of the user's.
QProcessEnvironment isolated(const QTemporaryDir &dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", dir.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The real program runs the whole client: its settings go to the scratch folder.
    env.insert("APPDATA", dir.path());
    return env;
}

int endingSignal(pid_t pid, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        QTest::qWait(10);
    }
    return 0;
}

// Kills and reaps a forked child however the test function is left.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

bool waitForListener(const QString &name, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(100)) {
            return true;
        }
        QTest::qWait(20);
    }
    return false;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHostProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Orphans of the host programs started here are adopted by this process, so the test
        // sees how they ended.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void secondCopyBringsTheFirstForwardAndExits() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        qputenv("TMPDIR", dir.path().toLocal8Bit());
        orvel::host::HostWindow window({[] { return true; }});
        orvel::host::SingleInstance first(
            QString::fromStdString(orvel::platform::localInstanceName()));
        QVERIFY(first.claim());
        connect(&first, &orvel::host::SingleInstance::showRequested, &window,
                &orvel::host::HostWindow::bringToFront);
        window.show();
        window.close();
        QVERIFY(!window.isVisible());

        QProcess second;
        second.setProcessEnvironment(isolated(dir));
        second.start(ORVEL_HOST_EXECUTABLE, {"--ignored"});
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY(window.isVisible());
        qunsetenv("TMPDIR");
    }

    void leftoverSocketOfACrashedCopyIsTakenOver() {
        QTemporaryDir dir;
        qputenv("TMPDIR", dir.path().toLocal8Bit());
        const QString name = QString::fromStdString(orvel::platform::localInstanceName());
        // A socket file nobody listens on any more, as a crashed copy leaves it.
        const QByteArray path = (dir.path() + "/" + name).toLocal8Bit();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(path)));

        orvel::host::SingleInstance first(name);
        QVERIFY(first.claim());
        // It listens now: a later copy finds it.
        orvel::host::SingleInstance later(name);
        QVERIFY(!later.claim());
        qunsetenv("TMPDIR");
    }

    void listenerOfAnotherUserIsNoRunningCopy() {
        if (::getuid() != 0) {
            QSKIP("needs root to listen as another user");
        }
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QFile::setPermissions(
            dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::WriteOther | QFileDevice::ExeOther));
        qputenv("TMPDIR", dir.path().toLocal8Bit());
        const QString name = QString::fromStdString(orvel::platform::localInstanceName());
        const QByteArray path = (dir.path() + "/" + name).toLocal8Bit();

        // Another user got to the predictable name first and answers every connection.
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(3);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                ::listen(fd, 8) != 0) {
                ::_exit(4);
            }
            for (;;) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer >= 0) {
                    ::close(peer);
                }
            }
        }
        const Reaper reaper{squatter};
        if (!waitForListener(name)) {
            int status = 0;
            if (::waitpid(squatter, &status, WNOHANG) == squatter && WIFEXITED(status) &&
                WEXITSTATUS(status) == 3) {
                QSKIP("this machine does not let root act as another user");
            }
            QFAIL("the other user's listener did not come up");
        }

        orvel::host::SingleInstance first(name);
        QVERIFY2(first.claim(), "a stranger's socket made this copy give up");
        // This copy is the one later copies find.
        orvel::host::SingleInstance later(name);
        QVERIFY(!later.claim());
        qunsetenv("TMPDIR");
    }

    // What a killed copy left behind (a core configuration, an unfinished download) is swept
    // by the copy that runs, never by a second one that finds it running.
    void realProgramRunsOnceSweepsLeftoversAndQuitsOnTermination() {
        QTemporaryDir dir;
        const QString runtime = dir.filePath("OrvelVPN/runtime");
        QVERIFY(QDir().mkpath(runtime));
        const QString leftConfig = runtime + "/1766000000000000.json";
        writeFile(leftConfig, R"({"outbounds":[{"uuid":"left-behind"}]})");
        const QString settings = dir.filePath("OrvelVPN/config.json");
        writeFile(settings, "{}");
        const QString updateRoot =
            QFileInfo(QStringLiteral(ORVEL_HOST_EXECUTABLE)).absolutePath() + "/.orvel-update";
        const QString unique = QFileInfo(dir.path()).fileName();
        const QString leftDownload = updateRoot + "/orvel-update-" + unique;
        const QString other = updateRoot + "/kept-" + unique;
        QVERIFY(QDir().mkpath(leftDownload));
        QVERIFY(QDir().mkpath(other));
        writeFile(leftDownload + "/OrvelVPN-Setup.exe", QByteArray(4096, 'x'));
        struct Tidy {
            QString other;
            ~Tidy() { QDir(other).removeRecursively(); }
        } tidy{other};

        QProcess first;
        first.setProcessEnvironment(isolated(dir));
        first.start(ORVEL_HOST_EXECUTABLE);
        QVERIFY(first.waitForStarted());
        qputenv("TMPDIR", dir.path().toLocal8Bit());
        QVERIFY(waitForListener(QString::fromStdString(orvel::platform::localInstanceName())));
        qunsetenv("TMPDIR");
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftConfig), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftDownload), 5000);
        QVERIFY(QFileInfo::exists(other));
        QVERIFY(QFileInfo::exists(settings));

        // The running copy owns the folder now: a second copy leaves its files alone.
        const QString owned = runtime + "/1766000000000001.json";
        writeFile(owned, "{}");
        QProcess second;
        second.setProcessEnvironment(isolated(dir));
        second.start(ORVEL_HOST_EXECUTABLE);
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(QFileInfo::exists(owned));

        // --version answers at once, beside a running copy and without any display (the
        // application would not even start without one).
        QProcessEnvironment bare = isolated(dir);
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
            bare.remove(QString::fromLatin1(name));
        }
        QProcess version;
        version.setProcessEnvironment(bare);
        version.start(ORVEL_HOST_EXECUTABLE, {QStringLiteral("--version")});
        QVERIFY(version.waitForFinished(10000));
        QCOMPARE(version.exitCode(), 0);
        QCOMPARE(version.readAllStandardOutput(),
                 QByteArray("OrvelVPN ") + orvel::build::versionText() + "\n");
        QCOMPARE(first.state(), QProcess::Running);

        // The end of the session: the process quits as from the tray's Quit.
        ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }

    // Quit while connected: the core is asked to end and is gone, and so is its runtime
    // configuration (it holds the connection's UUID), before the process ends.
    void quitWhileConnectedLeavesNothing_data() {
        QTest::addColumn<int>("termDelay");
        QTest::newRow("a core that ends at once") << 0;
        QTest::newRow("a core slow to end") << 8000;
    }
    void quitWhileConnectedLeavesNothing() {
        QFETCH(int, termDelay);
        QTemporaryDir dir;
        const QString events = dir.filePath("core-events");
        const QString script = dir.filePath("core-script");
        writeFile(script,
                  QStringLiteral("term-delay %1\nrecord %2\n").arg(termDelay).arg(events).toUtf8());
        QProcessEnvironment env = isolated(dir);
        env.insert("ORVEL_FAKE_CORE_SCRIPT", script);
        QProcess probe;
        probe.setProcessEnvironment(env);
        QElapsedTimer timer;
        timer.start();
        probe.start(ORVEL_CLIENT_PROBE);
        QVERIFY(probe.waitForStarted());
        QVERIFY(probe.waitForFinished(30000));
        const QByteArray output = probe.readAllStandardOutput().trimmed();
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        QVERIFY2(output.startsWith("connected runtime="), output.constData());
        // While connected there was the one configuration of the running core.
        QVERIFY2(output.endsWith(".json") && !output.contains(','), output.constData());

        const QStringList lines =
            QString::fromUtf8(readFile(events)).split('\n', Qt::SkipEmptyParts);
        const QStringList runs = lines.filter(QRegularExpression("^run "));
        QCOMPARE(runs.size(), 1);
        const QRegularExpression pidPattern(" pid=(\\d+) ");
        const auto match = pidPattern.match(runs.first());
        QVERIFY(match.hasMatch());
        const pid_t core = match.captured(1).toInt();
        // Asked first, however long it then took.
        QCOMPARE(lines.filter("term").size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(core, 0) != 0, 5000);
        QCOMPARE(QDir(dir.filePath("OrvelVPN/runtime")).entryList(QDir::Files | QDir::Hidden),
                 QStringList());
    }

    void quitEndsTheProcessAndItsGuardedChild() {
        QProcess probe;
        probe.start(ORVEL_HOST_PROBE);
        QVERIFY(probe.waitForStarted());
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QByteArray output = probe.readAllStandardOutput().trimmed();
        QVERIFY2(output.startsWith("guarded "), output.constData());
        const pid_t child = output.mid(8).toInt();
        QVERIFY(child > 0);
        QCOMPARE(endingSignal(child), SIGKILL);
    }
};

QTEST_MAIN(TestHostProcess)
#include "test_host_process.moc"
