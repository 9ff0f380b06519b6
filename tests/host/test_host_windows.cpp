// The Windows-only Qt side of the host: what showing the window does to its native window, and
// what the host's message window makes of a second copy's request, a restarted shell, a colour
// change and the end of the session.

#include "host/host_messages_windows.h"
#include "host/host_window.h"
#include "platform/windows/single_instance.h"

#include <QSignalSpy>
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
