// The Windows-only Qt side of the host: what showing the window does to its native window, and
// what the host's message window makes of a second copy's request, a restarted shell, a colour
// change and the end of the session.

#include "host/host_application.h"
#include "host/host_icon.h"
#include "host/host_messages_windows.h"
#include "host/host_window.h"
#include "platform/windows/single_instance.h"
#include "support/task_helpers.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <windows.h>

using orvel::host::HostWindow;

class TestHostWindows : public QObject {
    Q_OBJECT

private slots:
    void showingRemovesTheSizeCommandsOnce() {
        HostWindow window;
        window.show();
        const HWND hwnd = reinterpret_cast<HWND>(window.winId());
        HMENU menu = GetSystemMenu(hwnd, FALSE);
        QVERIFY(menu);
        QCOMPARE(GetMenuState(menu, SC_MAXIMIZE, MF_BYCOMMAND), UINT(-1));
        QCOMPARE(GetMenuState(menu, SC_SIZE, MF_BYCOMMAND), UINT(-1));
        QVERIFY(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) != UINT(-1));
        // Hidden to the tray and shown again: the same native window, nothing to redo.
        window.hide();
        window.show();
        QCOMPARE(reinterpret_cast<HWND>(window.winId()), hwnd);
        QCOMPARE(GetMenuState(GetSystemMenu(hwnd, FALSE), SC_MINIMIZE, MF_BYCOMMAND) != UINT(-1),
                 true);
    }

    void colourChangeBeforeTheFirstShowCreatesNoWindow() {
        HostWindow window;
        orvel::platform::HostMessageWindow messages(
            orvel::host::hostMessageCallbacks(window, [] {}));
        QVERIFY(messages.isCreated());
        SendMessageW(reinterpret_cast<HWND>(messages.handle()), WM_DWMCOLORIZATIONCOLORCHANGED, 0,
                     0);
        QVERIFY(!window.testAttribute(Qt::WA_WState_Created));
    }

    // The tray on the real platform: a reported connection changes the icon, drawn only at the
    // size the notification area asks for, and the menu; the connect item asks the library.
    void trayFollowsTheReportedConnection() {
        using orvel::host::TrayIconState;
        orvel::host::HostApplication host({}, HostWindow::Options{[] { return true; }});
        host.start({});
        QTRY_VERIFY(host.window().isVisible());
        orvel::host::HostTray &tray = host.tray();
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        // Added on the turn after the window's first frame.
        QTRY_VERIFY(tray.icon()->isVisible());
        QCOMPARE(tray.shownIconState(), TrayIconState::disconnected);

        const int before = orvel::host::hostIconDrawCount();
        const QVariant answer = orvel::testing::await(host.channel().invokeMethod(
            "updateTrayConnection", QVariantMap{{"state", "connected"},
                                                {"action", "disconnect"},
                                                {"actionText", "Disconnect"},
                                                {"locationText", "Location: Germany"}}));
        QVERIFY(answer.isNull());
        QCOMPARE(tray.shownIconState(), TrayIconState::connected);
        const int drawn = orvel::host::hostIconDrawCount() - before;
        QVERIFY2(drawn >= 1 && drawn <= 2, qPrintable(QString::number(drawn)));
        // The small icon the shell shows: the connected ring, without drawing it again.
        const int side = GetSystemMetrics(SM_CXSMICON);
        const QImage small = tray.icon()->icon().pixmap(QSize(side, side)).toImage();
        QCOMPARE(orvel::host::hostIconDrawCount() - before, drawn);
        QCOMPARE(small.width(), side);
        const QColor ring = small.pixelColor(int(52.0 * side / 256), int(136.0 * side / 256));
        QVERIFY2(ring.green() > ring.red() && ring.green() > ring.blue(), qPrintable(ring.name()));

        QList<QAction *> shown;
        for (QAction *action : tray.menu()->actions()) {
            if (action->isVisible()) {
                shown.append(action);
            }
        }
        QCOMPARE(shown.size(), 8);
        QCOMPARE(shown[0]->text(), QString("Disconnect"));
        QCOMPARE(shown[1]->text(), QString("Location: Germany"));
        QCOMPARE(shown[3]->property("menuId").toInt(), 1001);
        QCOMPARE(shown[5]->property("menuId").toInt(), 1002);
        QCOMPARE(shown[7]->property("menuId").toInt(), 1004);

        try {
            orvel::testing::await(
                host.channel().invokeMethod("updateTrayConnection", QVariantMap{{"state", "on"}}));
            QFAIL("a report without a known state was taken");
        } catch (const orvel::PlatformFailure &failure) {
            QCOMPARE(failure.code(), QString("tray_connection"));
        }
        QCOMPARE(tray.shownIconState(), TrayIconState::connected);

        const QVariant notified = orvel::testing::await(host.channel().invokeMethod(
            "showTrayNotification",
            QVariantMap{{"title", "Connected"}, {"message", "Location: Germany"}}));
        QCOMPARE(notified, QVariant(QSystemTrayIcon::supportsMessages()));

        QStringList asked;
        host.channel().setLibraryCallHandler(
            [&asked](const QString &method, const QVariant &argument) {
                asked << method + ":" + argument.toString();
                return orvel::MethodResult::success();
            });
        tray.connectAction()->trigger();
        QTRY_COMPARE(asked, QStringList{"trayConnectionAction:disconnect"});
        host.channel().setLibraryCallHandler({});
    }

    // Last: the end of the session asks the application to quit.
    void messagesReachTheHost() {
        HostWindow window;
        int trayReadds = 0;
        orvel::platform::HostMessageWindow messages(
            orvel::host::hostMessageCallbacks(window, [&trayReadds] { ++trayReadds; }));
        const HWND hwnd = reinterpret_cast<HWND>(messages.handle());
        QVERIFY(!window.isVisible());
        // What a second copy broadcasts when it finds the mutex taken.
        PostMessageW(hwnd, orvel::platform::restoreWindowMessage(), 0, 0);
        QTRY_VERIFY(window.isVisible());
        SendMessageW(hwnd, orvel::platform::taskbarCreatedMessage(), 0, 0);
        QCOMPARE(trayReadds, 1);
        QSignalSpy quit(&window, &HostWindow::quitStarted);
        SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
        QCOMPARE(quit.count(), 0);
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
        QCOMPARE(quit.count(), 1);
    }
};

QTEST_MAIN(TestHostWindows)
#include "test_host_windows.moc"
