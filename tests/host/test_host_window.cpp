/*
 * Runs the host's window, tray and shutdown on a live Qt platform and checks what a user or the
 * operating system would see. Tests on the window alone build a HostWindow; those on the tray or
 * start-up build a HostApplication, whose start defers showing the window to the event loop, so
 * they wait before looking. Whether a notification area exists is injected through the window's
 * options, which decides if closing hides or minimises. Quit tests hand the window's guard a real
 * child process and read the signal that ended it. Icon and menu counts are process-wide, so tests
 * compare them with a value read earlier.
 */
#include "child_processes.h"
#include "host/host_application.h"
#include "host/host_icon.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using orvel::MethodResult;
using orvel::host::HostApplication;
using orvel::host::HostTray;
using orvel::host::HostWindow;
using orvel::testing::endingSignal;
using orvel::testing::startSleeper;

namespace {
// An em dash given by its code point, so the expected status texts do not depend on how this
// source file is encoded.
const QString kDash = QString(QChar(0x2014));

// Keeps the menu's order and keeps visible separators too, so callers can check both the length
// and the position of each entry by index.
QList<QAction *> visible(const QList<QAction *> &actions) {
    QList<QAction *> shown;
    for (QAction *action : actions) {
        if (action->isVisible()) {
            shown.append(action);
        }
    }
    return shown;
}

// Takes the point on a 256-unit grid and scales it to the drawn size, so one point serves any
// side. The product is cut down to a whole pixel: (84, 198) at side 64 gives 21 and 49.5, which
// reads pixel (21, 49).
QColor pixelAt(const QIcon &icon, int side, QPointF onGrid) {
    const QImage image = icon.pixmap(QSize(side, side)).toImage();
    return image.pixelColor(int(onGrid.x() * side / 256), int(onGrid.y() * side / 256));
}

// Each channel may differ by up to 39, which absorbs blending at drawn edges while still telling
// the tested colours apart. The green ring (34, 197, 94) and the dark square (20, 16, 20) differ
// by 181 in green. Alpha is not compared.
bool near(const QColor &a, const QColor &b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// Calls `first` at the first paint of a window; with `swallow` that paint, and every later one
// of the window itself, goes no further.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget *window, bool swallow, std::function<void()> first)
        : m_swallow(swallow), m_first(std::move(first)) {
        // Qt calls the filter installed last first, so a watch made after the host's own one sees
        // a paint before the host does and can withhold it.
        window->installEventFilter(this);
    }

protected:
    // Returning true stops the event before earlier filters and the window get it. Events other
    // than paints pass, so showing and exposing the window still work when paints are swallowed.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::Paint) {
            return false;
        }
        if (m_first) {
            // The callback is taken out of the member before it runs, so a paint that arrives
            // during the call, or later, finds the member empty and does not run it again.
            std::exchange(m_first, {})();
        }
        return m_swallow;
    }

private:
    bool m_swallow;
    std::function<void()> m_first;
};

// Fills the first option, the question whether a notification area is available, with a fixed
// answer, so the result does not depend on the desktop running the tests.
HostWindow::Options withTray(bool available) {
    return {[available] { return available; }};
}

// The gate is taken by value so that the suspended coroutine owns its copy. Copies share their
// state: completing the timer's copy in the quit test resumes this one.
QCoro::Task<> waitFor(orvel::Completion<> gate) {
    co_await gate;
}

// Uses the window channel when it goes, as the library's objects may.
class ChannelUser : public QObject {
public:
    ChannelUser(orvel::MethodChannel *channel, QObject *parent)
        : QObject(parent), m_channel(channel) {}
    // Reaches through the stored pointer while being destroyed, so the channel must still exist
    // when the object's parent deletes it.
    ~ChannelUser() override { m_channel->setMethodCallHandler({}); }

private:
    orvel::MethodChannel *m_channel;
};
} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name, which then runs once per row.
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
        // Eight sizes are advertised, and 40 is not expected among them; the exact size check
        // below shows that an unlisted size is still drawn at its own size, not returned as a
        // smaller listed one.
        QCOMPARE(icon.availableSizes().size(), 8);
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        QCOMPARE(image.size(), QSize(side, side));
        // The dark square fills the middle; the corners stay clear.
        QCOMPARE(qAlpha(image.pixel(side / 2, side - 1 - side / 8)), 255);
        // A corner with alpha 0 proves the background was cleared. The opaque point checked before
        // it lies near the bottom middle: for side 16 that is pixel (8, 13).
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void fixedSizeCentredAndClampedToTheWorkArea() {
        HostWindow window(withTray(true));
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        // The window wants 380 by 660 but never more than the work area. On a 1920 by 1040 area at
        // the origin it stays 380 by 660 with its corner at (770, 190); on one 600 high the height
        // becomes 600 and the vertical offset 0.
        const int width = std::min(380, work.width());
        const int height = std::min(660, work.height());
        // Equal minimum and maximum sizes are what make the window fixed, and they hold before it
        // is first shown.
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
        // The window system may apply and undo the state change later, so these checks poll
        // instead of reading once.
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
        // Tells a close that only hides apart from a quit, since both leave the window invisible.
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
        // Qt counts a minimised window as visible, so both checks are needed: it was not hidden,
        // which would leave no tray icon to bring it back from, and it was in fact minimised.
        QVERIFY(window.isVisible());
        QVERIFY(window.isMinimized());
        window.bringToFront();
        QVERIFY(!window.isMinimized());
    }

    void quitEndsTheGuardedProcessAndHides() {
        HostWindow window(withTray(true));
        window.show();
        // The child replaces itself with sleep at once. If that fails it leaves through _exit,
        // which skips the exit handlers and buffers copied from the test process.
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
        // Waits until the child has ended and collects it. Left alone, sleep would end normally
        // after 30 seconds, so the signal check is what proves that the guard killed it.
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
        // The shorter of the two times decides when the guard kills: 200 ms here because the step
        // finishes, 300 ms in the next row because the limit expires.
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
        // The timer holds its own copy of the gate, so it can complete it even in the second row,
        // where the guard has long since acted.
        QTimer::singleShot(stepMs, [gate]() mutable { gate.complete(); });
        QElapsedTimer timer;
        timer.start();
        window.quitApplication();
        // A second request while the first is still waiting must not start the library's step
        // again; the count of 1 below checks that.
        window.quitApplication();
        QVERIFY(window.isQuitting());
        QVERIFY(!window.isVisible());
        QCOMPARE(steps, 1);
        // Up to 100 ms before the deadline the child must still be running: 100 ms into the first
        // row, 200 ms into the second. Only then may the next line find it killed.
        QCOMPARE(endingSignal(child, std::min(stepMs, limitMs) - 100), 0);
        QCOMPARE(endingSignal(child, 3000), SIGKILL);
        const int expected = std::min(stepMs, limitMs);
        // Allows 50 ms of early timer firing and 1500 ms of delay on a busy machine. The first row
        // accepts 150 to 1699 ms, the second 250 to 1799 ms.
        QVERIFY2(timer.elapsed() >= expected - 50 && timer.elapsed() < expected + 1500,
                 qPrintable(QString::number(timer.elapsed())));
        // In the second row the gate completes only at 3000 ms, well after the kill. Waiting for
        // it, plus a short turn of the loop, lets the suspended step finish while the window still
        // exists.
        QTRY_VERIFY_WITH_TIMEOUT(gate.isDone(), 5000);
        QTest::qWait(20);
    }

    // The library inside the window may use the channel until it is gone.
    void channelOutlivesTheLibrary() {
        // Held by pointer so the test chooses when the host is destroyed. There is no check
        // afterwards: the test is that ChannelUser's destructor, run through its content parent,
        // reaches a live channel.
        auto host = std::make_unique<HostApplication>(QStringList{}, withTray(true));
        host->start([](const orvel::host::AppLaunch &launch) {
            new ChannelUser(launch.channel, launch.content);
            return orvel::host::LibraryShutdown{};
        });
        host.reset();
    }

    // The tray's menu and icon are made after the window's first frame, so neither delays it; a
    // window whose paint never arrives gets them after a short wait.
    void trayWaitsForTheFirstFrame_data() {
        QTest::addColumn<bool>("painted");
        QTest::newRow("painted") << true;
        QTest::newRow("never painted") << false;
    }
    void trayWaitsForTheFirstFrame() {
        QFETCH(bool, painted);
        // Looks for menus among the top-level widgets and does not ask host.tray(), which yields a
        // complete menu even on a host that was never started, as trayMenuItemsAndIds shows, and
        // so would hide the timing tested here.
        const auto trayMenus = [] {
            int count = 0;
            for (const QWidget *widget : QApplication::topLevelWidgets()) {
                count += widget->objectName() == QLatin1String("tray-menu") ? 1 : 0;
            }
            return count;
        };
        const int before = trayMenus();
        HostApplication host({}, withTray(true));
        // Stays at -1 until a paint arrives, so the wait below can tell "no paint yet" from
        // "painted with zero menus".
        int menusAtFirstPaint = -1;
        host.start({});
        // Installed after the host's own watch, so it sees the paint first (and may keep it).
        PaintWatch watch(&host.window(), !painted, [&] { menusAtFirstPaint = trayMenus(); });
        QCOMPARE(trayMenus(), before);
        QTRY_VERIFY(menusAtFirstPaint >= 0);
        QCOMPARE(menusAtFirstPaint, before);
        QTRY_COMPARE(trayMenus(), before + 1);
        QTRY_VERIFY(host.tray().icon()->isVisible());
    }

    void trayMenuItemsAndIds() {
        // Making the tray draws nothing: its icons are drawn when the tray shows them.
        const int drawnBefore = orvel::host::hostIconDrawCount();
        HostApplication host({}, withTray(true));
        QCOMPARE(orvel::host::hostIconDrawCount(), drawnBefore);
        HostTray &tray = host.tray();
        // Until the library reports the connection, only the fixed items show.
        const QList<QAction *> actions = visible(tray.menu()->actions());
        // The connect item, the location item and the separator after them exist but are hidden,
        // which leaves five of eight entries.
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

    // Each state has its own look; the disconnected one is the product's icon. A point on the
    // ring's left, a gap the busy ring leaves, and the failure badge.
    void trayIconsDifferByState_data() {
        using orvel::host::TrayIconState;
        QTest::addColumn<int>("state");
        QTest::addColumn<QColor>("ring");
        QTest::addColumn<bool>("gap");
        QTest::addColumn<bool>("badge");
        QTest::newRow("disconnected")
            << int(TrayIconState::disconnected) << QColor(0x8B, 0x5C, 0xF6) << false << false;
        QTest::newRow("connecting")
            << int(TrayIconState::connecting) << QColor(0xF5, 0x9E, 0x0B) << true << false;
        QTest::newRow("connected")
            << int(TrayIconState::connected) << QColor(0x22, 0xC5, 0x5E) << false << false;
        QTest::newRow("failed") << int(TrayIconState::failed) << QColor(0xEF, 0x44, 0x44) << false
                                << true;
    }
    void trayIconsDifferByState() {
        QFETCH(int, state);
        QFETCH(QColor, ring);
        QFETCH(bool, gap);
        QFETCH(bool, badge);
        // The draw count keeps growing across tests, so only differences from a value read here
        // mean anything.
        const int drawnBefore = orvel::host::hostIconDrawCount();
        const QIcon icon =
            orvel::host::trayStateIcon(static_cast<orvel::host::TrayIconState>(state));
        QCOMPARE(orvel::host::hostIconDrawCount(), drawnBefore); // nothing until asked
        const QColor dark(0x14, 0x10, 0x14);
        QVERIFY(near(pixelAt(icon, 64, {52, 136}), ring));
        // Only the connecting row has a gap at this point, where the dark square shows through; in
        // the other rows the ring is unbroken there.
        QVERIFY(near(pixelAt(icon, 64, {84, 198}), gap ? dark : ring));
        // Compares the result with the flag instead of just requiring a match, so a badge
        // appearing in the wrong state fails as well.
        QCOMPARE(near(pixelAt(icon, 64, {215, 215}), QColor(0xEF, 0x44, 0x44)), badge);
        // High DPI: the size asked for in device pixels, drawn once per size.
        QCOMPARE(icon.pixmap(QSize(16, 16), 2.0).size(), QSize(32, 32));
        const int drawn = orvel::host::hostIconDrawCount();
        icon.pixmap(QSize(64, 64));
        icon.pixmap(QSize(16, 16), 2.0);
        QCOMPARE(orvel::host::hostIconDrawCount(), drawn);
        // Two drawings in total: the three pixel reads share one at 64, and 16 at scale 2 makes
        // one at 32. The repeated requests add none.
        QCOMPARE(drawn - drawnBefore, 2);
    }

    void trayShowsTheReportedConnection() {
        HostApplication host({}, withTray(true));
        HostTray &tray = host.tray();
        QCOMPARE(tray.shownIconState(), orvel::host::TrayIconState::disconnected);
        host.window().updateTrayConnection({.state = HostWindow::TrayIconState::connected,
                                            .action = "disconnect",
                                            .actionText = "Disconnect",
                                            .locationText = "Location: Germany"});
        QCOMPARE(tray.shownIconState(), orvel::host::TrayIconState::connected);
        const QList<QAction *> actions = visible(tray.menu()->actions());
        // The connect item, the location item and their separator now precede the five fixed
        // entries.
        QCOMPARE(actions.size(), 8);
        QCOMPARE(actions[0], tray.connectAction());
        QCOMPARE(actions[1], tray.locationAction());
        QVERIFY(actions[2]->isSeparator());
        // The fixed items follow, as they were.
        QCOMPARE(actions[3], tray.statusAction());
        QCOMPARE(actions[5], tray.openAction());
        QCOMPARE(actions[7], tray.quitAction());
        QCOMPARE(tray.connectAction()->property("menuId").toInt(), 1005);
        QCOMPARE(tray.locationAction()->property("menuId").toInt(), 1006);
        QCOMPARE(tray.connectAction()->text(), QString("Disconnect"));
        QVERIFY(tray.connectAction()->isEnabled());
        QCOMPARE(tray.locationAction()->text(), QString("Location: Germany"));
        QVERIFY(!tray.locationAction()->isEnabled());
        // Reporting a connection does not touch the status line; that text changes through
        // updateTrayStatus, so it still reads as it did at the start.
        QCOMPARE(tray.statusAction()->text(), "Status " + kDash + " Disconnected");

        // Nothing to do now: the item stays, greyed; no location, no line.
        host.window().updateTrayConnection(
            {.state = HostWindow::TrayIconState::failed, .actionText = "Connect"});
        QCOMPARE(tray.shownIconState(), orvel::host::TrayIconState::failed);
        QVERIFY(tray.connectAction()->isVisible());
        // The text decides whether the connect item shows, and the action whether it can be
        // chosen. Here the action was left out, so the item is visible but disabled.
        QVERIFY(!tray.connectAction()->isEnabled());
        QVERIFY(!tray.locationAction()->isVisible());
        // Signed out: neither, and the menu is the fixed one again.
        host.window().updateTrayConnection({.state = HostWindow::TrayIconState::disconnected});
        QCOMPARE(visible(tray.menu()->actions()).size(), 5);
    }

    void trayConnectItemAsksTheLibrary_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("front");
        QTest::newRow("done") << "success" << false;
        QTest::newRow("nothing to connect to") << "tray_connect" << true;
        QTest::newRow("no library") << "" << true;
    }
    void trayConnectItemAsksTheLibrary() {
        QFETCH(QString, answer);
        QFETCH(bool, front);
        HostApplication host({}, withTray(true));
        host.start({});
        QTRY_VERIFY(host.window().isVisible());
        // Hides the window first, so its visibility at the end shows whether the answer brought it
        // to the front.
        host.window().close();
        QStringList asked;
        // With an empty answer no handler is set, which plays the case of a library that is not
        // listening.
        if (!answer.isEmpty()) {
            host.channel().setLibraryCallHandler([&asked, answer](const QString &method,
                                                                  const QVariant &argument) {
                asked << method + ":" + argument.toString();
                return answer == "success" ? MethodResult::success()
                                           : MethodResult::error(answer, "Nothing to connect to");
            });
        }
        host.window().updateTrayConnection({.state = HostWindow::TrayIconState::disconnected,
                                            .action = "connect",
                                            .actionText = "Connect"});
        host.tray().connectAction()->trigger();
        if (!answer.isEmpty()) {
            QTRY_COMPARE(asked, QStringList{"trayConnectionAction:connect"});
        }
        // Gives the answer time to come back. The success row expects nothing to happen, so there
        // is no condition to poll for.
        QTest::qWait(50);
        // Success leaves the window hidden; an error, or nobody to answer, brings it up so the
        // user can act there.
        QCOMPARE(host.window().isVisible(), front);
        // A greyed item asks nothing.
        host.window().updateTrayConnection(
            {.state = HostWindow::TrayIconState::connecting, .actionText = "Disconnect"});
        host.tray().connectAction()->trigger();
        QTest::qWait(50);
        QCOMPARE(asked.size(), answer.isEmpty() ? 0 : 1);
    }

    void trayFollowsTheStatus() {
        HostApplication host({}, withTray(true));
        HostTray &tray = host.tray();
        // With an empty status text the tooltip is the bare product name, while the menu line gets
        // a text made from the connecting flag.
        host.window().updateTrayStatus({.connecting = true, .statusText = QString()});
        QCOMPARE(tray.icon()->toolTip(), QString("Orvel VPN"));
        QCOMPARE(tray.statusAction()->text(), "Status " + kDash + " Connecting" + QChar(0x2026));

        const QString longText(200, QChar('x'));
        host.window().updateTrayStatus({.statusText = longText});
        // The 200-character text is cut to 127 for the tooltip only; the menu line keeps all of
        // it.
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

        // Emitting the signal stands in for a click on the icon. A context click is for the menu
        // and must leave the window hidden, while a plain click shows it.
        emit host.tray().icon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!host.window().isVisible());
        emit host.tray().icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(host.window().isVisible());

        host.window().close();
        host.tray().openAction()->trigger();
        QVERIFY(host.window().isVisible());

        host.tray().quitAction()->trigger();
        QVERIFY(host.window().isQuitting());
        // Checked straight after the trigger with no turn of the event loop, so the icon and
        // window must disappear at once, not when the process ends.
        QVERIFY(!host.tray().icon()->isVisible());
        QVERIFY(!host.window().isVisible());
    }

    void windowShowsOnlyAfterTheLibraryStarted() {
        HostApplication host({"--flag", "x"}, withTray(true));
        host.start({});
        // start returns before the window is shown; it appears only once the event loop runs,
        // which the next line lets happen.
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
        // A grabbed pixmap is measured in device pixels and the window in logical ones, so this
        // equality needs a display scale of 1.
        QCOMPARE(window.size(), host.window().size());
        QVERIFY(window.save("/tmp/orvel-host-window.png"));

        host.window().updateTrayStatus({.connected = true, .statusText = QString()});
        QMenu *menu = host.tray().menu();
        // popup returns at once, unlike exec, so the test can go on to wait for the menu and
        // capture it.
        menu->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(menu->grab().save("/tmp/orvel-tray-menu.png"));
        QCOMPARE(host.tray().statusAction()->text(), "Status " + kDash + " Connected");
        menu->hide();
        QVERIFY(host.tray().icon()->icon().pixmap(64).save("/tmp/orvel-host-icon.png"));
    }
};

// Creates the single QApplication in which the tests run one after another, which is why widgets
// and draw counts from one test can be seen by the next.
QTEST_MAIN(TestHostWindow)
#include "test_host_window.moc"
