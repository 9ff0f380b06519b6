#include "host/host_application.h"
#include "host/host_icon.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using orvel::host::HostApplication;
using orvel::host::HostTray;
using orvel::host::HostWindow;

namespace {
const QString kDash = QString(QChar(0x2014));

HostWindow::Options withTray(bool available) {
    return {[available] { return available; }};
}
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
