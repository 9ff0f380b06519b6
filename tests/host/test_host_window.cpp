#include "child_processes.h"
#include "host/host_application.h"
#include "host/host_icon.h"

#include <QAction>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using orvel::host::HostApplication;
using orvel::host::HostTray;
using orvel::host::HostWindow;
using orvel::testing::endingSignal;
using orvel::testing::startSleeper;

namespace {
const QString kDash = QString(QChar(0x2014));

HostWindow::Options withTray(bool available) {
    return {[available] { return available; }};
}

QCoro::Task<> waitFor(orvel::Completion<> gate) {
    co_await gate;
}

// Uses the window channel when it goes, as the library's objects may.
class ChannelUser : public QObject {
public:
    ChannelUser(orvel::MethodChannel *channel, QObject *parent)
        : QObject(parent), m_channel(channel) {}
    ~ChannelUser() override { m_channel->setMethodCallHandler({}); }

private:
    orvel::MethodChannel *m_channel;
};
} // namespace

class TestHostWindow : public QObject {
    Q_OBJECT

private slots:
    void iconDrawsEachSizeAskedFor_data() {
        QTest::addColumn<int>("side");
        QTest::newRow("listed 16") << 16;
        QTest::newRow("listed 256") << 256;
        QTest::newRow("unlisted 40") << 40;
    }
    void iconDrawsEachSizeAskedFor() {
        QFETCH(int, side);
        const QIcon icon = orvel::host::hostIcon();
        QCOMPARE(icon.availableSizes().size(), 8);
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        QCOMPARE(image.size(), QSize(side, side));
        // The dark square fills the middle; the corners stay clear.
        QCOMPARE(qAlpha(image.pixel(side / 2, side - 1 - side / 8)), 255);
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void fixedSizeCentredAndClampedToTheWorkArea() {
        HostWindow window(withTray(true));
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        const int width = std::min(380, work.width());
        const int height = std::min(660, work.height());
        QCOMPARE(window.minimumSize(), QSize(width, height));
        QCOMPARE(window.maximumSize(), QSize(width, height));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.geometry().size(), QSize(width, height));
        // The frame's corner is placed; the content area is the fixed size.
        QCOMPARE(window.frameGeometry().x(), work.x() + (work.width() - width) / 2);
        QCOMPARE(window.frameGeometry().y(), work.y() + (work.height() - height) / 2);
        QCOMPARE(window.windowTitle(), QString("Orvel VPN"));

        const Qt::WindowFlags flags = window.windowFlags();
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::MSWindowsFixedSizeDialogHint);

        // Asking for a maximised window changes nothing about its size.
        window.showMaximized();
        QTRY_VERIFY(!window.isMaximized());
        QTRY_COMPARE(window.size(), QSize(width, height));
        QCOMPARE(window.frameGeometry().x(), work.x() + (work.width() - width) / 2);
    }

    void closeHidesAndFrontBringsBack() {
        HostWindow window(withTray(true));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.close() == false); // the close is refused: the window is only hidden
        QVERIFY(!window.isVisible());
        QVERIFY(!window.isQuitting());

        window.bringToFront();
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
    }

    void withoutANotificationAreaCloseMinimises() {
        HostWindow window(withTray(false));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
        QVERIFY(window.isVisible());
        QVERIFY(window.isMinimized());
        window.bringToFront();
        QVERIFY(!window.isMinimized());
    }

    void quitEndsTheGuardedProcessAndHides() {
        HostWindow window(withTray(true));
        window.show();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        window.coreGuard().guardProcess(static_cast<std::uint32_t>(child));
        window.quitApplication();
        QVERIFY(window.isQuitting());
        QVERIFY(!window.isVisible());
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // After quitting, a close is a real close and nothing brings the window back.
        window.bringToFront();
        QVERIFY(!window.isVisible());
    }

    // Quit gives the library its turn while the loop runs; the guard kills what is left once
    // the turn is over or its time is up.
    void quitGivesTheLibraryItsTurnFirst_data() {
        QTest::addColumn<int>("stepMs"); // when the library's step ends
        QTest::addColumn<int>("limitMs");
        QTest::newRow("the step ends") << 200 << 3000;
        QTest::newRow("the step runs out of time") << 3000 << 300;
    }
    void quitGivesTheLibraryItsTurnFirst() {
        QFETCH(int, stepMs);
        QFETCH(int, limitMs);
        HostWindow window(withTray(true));
        window.show();
        const pid_t child = startSleeper();
        window.coreGuard().guardProcess(static_cast<std::uint32_t>(child));
        orvel::Completion<> gate;
        int steps = 0;
        window.setShutdownStep(
            [&] {
                ++steps;
                return waitFor(gate);
            },
            std::chrono::milliseconds(limitMs));
        QTimer::singleShot(stepMs, [gate]() mutable { gate.complete(); });
        QElapsedTimer timer;
        timer.start();
        window.quitApplication();
        window.quitApplication();
        QVERIFY(window.isQuitting());
        QVERIFY(!window.isVisible());
        QCOMPARE(steps, 1);
        QCOMPARE(endingSignal(child, std::min(stepMs, limitMs) - 100), 0);
        QCOMPARE(endingSignal(child, 3000), SIGKILL);
        const int expected = std::min(stepMs, limitMs);
        QVERIFY2(timer.elapsed() >= expected - 50 && timer.elapsed() < expected + 1500,
                 qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(gate.isDone(), 5000);
        QTest::qWait(20);
    }

    // The library inside the window may use the channel until it is gone.
    void channelOutlivesTheLibrary() {
        auto host = std::make_unique<HostApplication>(QStringList{}, withTray(true));
        host->start([](const orvel::host::AppLaunch &launch) {
            new ChannelUser(launch.channel, launch.content);
            return orvel::host::LibraryShutdown{};
        });
        host.reset();
    }

    void trayMenuItemsAndIds() {
        HostApplication host({}, withTray(true));
        HostTray &tray = host.tray();
        const QList<QAction *> actions = tray.menu()->actions();
        QCOMPARE(actions.size(), 5);
        QCOMPARE(actions[0], tray.statusAction());
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2], tray.openAction());
        QVERIFY(actions[3]->isSeparator());
        QCOMPARE(actions[4], tray.quitAction());
        QCOMPARE(tray.statusAction()->property("menuId").toInt(), 1001);
        QCOMPARE(tray.openAction()->property("menuId").toInt(), 1002);
        QCOMPARE(tray.quitAction()->property("menuId").toInt(), 1004);
        QVERIFY(!tray.statusAction()->isEnabled());
        QCOMPARE(tray.openAction()->text(), QString("Open Orvel VPN"));
        QCOMPARE(tray.quitAction()->text(), QString("Quit"));

        // Before the application reports anything.
        QCOMPARE(tray.icon()->toolTip(), "Orvel VPN (Status " + kDash + " Disconnected)");
        QCOMPARE(tray.statusAction()->text(), "Status " + kDash + " Disconnected");
        QVERIFY(!tray.icon()->icon().isNull());
    }

    void trayFollowsTheStatus() {
        HostApplication host({}, withTray(true));
        HostTray &tray = host.tray();
        host.window().updateTrayStatus({.connecting = true, .statusText = QString()});
        QCOMPARE(tray.icon()->toolTip(), QString("Orvel VPN"));
        QCOMPARE(tray.statusAction()->text(), "Status " + kDash + " Connecting" + QChar(0x2026));

        const QString longText(200, QChar('x'));
        host.window().updateTrayStatus({.statusText = longText});
        QCOMPARE(tray.icon()->toolTip().size(), 127);
        QCOMPARE(tray.statusAction()->text(), longText);

        // The shell came back: the icon is added again with the current tooltip.
        tray.readdTrayIcon();
        QCOMPARE(tray.icon()->toolTip().size(), 127);
    }

    void trayClickAndOpenShowTheWindow() {
        HostApplication host({}, withTray(true));
        host.start({});
        QTRY_VERIFY(host.window().isVisible());
        host.window().close();
        QVERIFY(!host.window().isVisible());

        emit host.tray().icon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!host.window().isVisible());
        emit host.tray().icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(host.window().isVisible());

        host.window().close();
        host.tray().openAction()->trigger();
        QVERIFY(host.window().isVisible());

        host.tray().quitAction()->trigger();
        QVERIFY(host.window().isQuitting());
        QVERIFY(!host.tray().icon()->isVisible());
        QVERIFY(!host.window().isVisible());
    }

    void windowShowsOnlyAfterTheLibraryStarted() {
        HostApplication host({"--flag", "x"}, withTray(true));
        host.start({});
        QVERIFY(!host.window().isVisible());
        QTRY_VERIFY(host.window().isVisible());
        QCOMPARE(host.channel().name(), QString("orvelvpn/window"));
        QCOMPARE(host.window().contentWidget()->parentWidget(), &host.window());
    }

    void screenshots() {
        HostApplication host({}, withTray(true));
        host.start({});
        QTRY_VERIFY(host.window().isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
        const QPixmap window = host.window().grab();
        QCOMPARE(window.size(), host.window().size());
        QVERIFY(window.save("/tmp/orvel-host-window.png"));

        host.window().updateTrayStatus({.connected = true, .statusText = QString()});
        QMenu *menu = host.tray().menu();
        menu->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(menu->grab().save("/tmp/orvel-tray-menu.png"));
        QCOMPARE(host.tray().statusAction()->text(), "Status " + kDash + " Connected");
        menu->hide();
        QVERIFY(host.tray().icon()->icon().pixmap(64).save("/tmp/orvel-host-icon.png"));
    }
};

QTEST_MAIN(TestHostWindow)
#include "test_host_window.moc"
