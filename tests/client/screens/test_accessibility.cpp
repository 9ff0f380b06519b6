// The client as a keyboard user and a screen reader meet it: the real container against the
// development service, every screen reached with Tab and Return only, and what a screen reader
// reads taken from the accessibility interfaces (names, roles, states, focus).

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/screens/access_panel.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/focus_ring.h"
#include "client/screens/login_screen.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_desktop.h"
#include "client/screens/routing_page.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/screens/vless_connection_page.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <functional>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {

// Ties the device that startClient() adds to the remove button that the remove-device-confirm
// screen looks up.
const QString kPhoneId = QStringLiteral("android_7c1f0e");

// Decides which checks a screen gets in everyScreenByKeyboardAndScreenReader(): where Tab may go,
// and what Escape must do.
enum class Kind {
    // The home screen: a back request changes nothing.
    home,
    // A page of the shell: a back request goes one page back.
    page,
    // A dialog or sheet: it holds the keyboard and a back request closes it.
    modal,
    // The required update: it holds the keyboard and stays.
    overlay,
};

struct Screen {
    Kind kind;
    // The object name of the control that has the focus when the screen opens (empty: any).
    QString initialFocus;
};

// Roles of controls that a user operates, and which therefore need a spoken name. Everything else,
// such as plain text and containers, is passed over, so a control with a role not listed here goes
// unchecked.
bool actionable(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
        return true;
    default:
        return false;
    }
}

// A copy of what one accessible interface said at the time of the walk. `widget` is null when the
// interface does not stand for a widget, as can happen with an item inside a control.
struct Spoken {
    QString name;
    QString description;
    QAccessible::Role role;
    QAccessible::State state;
    QWidget *widget;
};

// Every interface a screen reader can reach from `root`, skipping what is not shown.
void collect(QAccessibleInterface *iface, QList<Spoken> &out, int depth = 0) {
    // Null children are caught here and not at the call. The depth limit ends the walk if the tree
    // should lead back into itself.
    if (!iface || !iface->isValid() || depth > 60) {
        return;
    }
    const QAccessible::State state = iface->state();
    // Returning here drops everything below the hidden element too, so the controls of a hidden
    // page are not collected.
    if (state.invisible) {
        return;
    }
    out.append({iface->text(QAccessible::Name), iface->text(QAccessible::Description),
                iface->role(), state, qobject_cast<QWidget *>(iface->object())});
    for (int i = 0; i < iface->childCount(); ++i) {
        collect(iface->child(i), out, depth + 1);
    }
}

} // namespace

// One ClientFixture serves the whole class, while the container, window and root are made by
// startClient() for each run and taken down in cleanup(), which Qt Test calls even after a failed
// check. The helpers use these fields directly, so they work only between the two.
class AccessibilityTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;
    // Declared before the window because members are destroyed in reverse order: the window and
    // its widgets go first, then the container they work on.
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<QWidget> m_window;
    // Not owned here: the root is a child of m_window. restartWithRefreshFailing() replaces it, so
    // pointers taken from it earlier must not be used after that call.
    LumoApp *m_root = nullptr;
    // The control that opened the screen under test.
    QPointer<QWidget> m_opener;
    // How many locations the service lists for the screen under test.
    int m_servers = 2;

    OrvelNavigator *navigator() const { return m_root->navigator(); }
    // Several widgets can have the same object name, for example on pages that are not in view, so
    // the first visible one is taken. Null when none is visible, which is what the QTRY_VERIFY
    // calls wait on.
    template <typename T> T *shown(const QString &name) const {
        for (T *widget : m_root->findChildren<T *>(name)) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    QWidget *control(const QString &name) const { return shown<QWidget>(name); }

    // A key as the window delivers it: to the focused control, or to the window itself when
    // nothing has the focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        orvel::testing::pressKey(m_window.get(), key, modifiers);
    }
    bool tabTo(QWidget *target) { return orvel::testing::tabTo(m_window.get(), target); }
    // Goes to the control with Tab alone and presses the key only once it has the focus. Switches
    // and check boxes are given Space instead of the default Return.
    bool activate(const QString &name, Qt::Key key = Qt::Key_Return) {
        QWidget *target = control(name);
        if (!tabTo(target)) {
            qWarning() << "Tab never reaches" << name;
            return false;
        }
        press(key);
        return true;
    }

    // The phone and the running process are set up before the window opens, so they are there when
    // the devices dialog and the app picker ask for them. The phone was last seen 7200 seconds, or
    // two hours, ago.
    void startClient(const QString &language) {
        m_client.start();
        m_client.service->addDevice(kClientEmail,
                                    {.id = kPhoneId,
                                     .name = QStringLiteral("Pixel 8"),
                                     .platform = QStringLiteral("android"),
                                     .lastSeenAt = QDateTime::currentDateTimeUtc().addSecs(-7200)});
        m_client.runningProcesses = {
            QVariantMap{{"name", "gedit"}, {"path", "/usr/bin/gedit"}, {"pid", qint64(4100)}}};
        m_client.openWindow(language, m_container, m_window, m_root);
    }
    // Signed in once, then started again while the service cannot refresh the saved session:
    // the session-retry screen.
    void restartWithRefreshFailing() {
        signIn();
        m_client.settle(*m_container);
        // The root was built on a reference to the container, so it has to go before the container
        // does.
        delete m_root;
        m_root = nullptr;
        m_container.reset();
        // The fault is scripted before the new container exists, so that its first refresh already
        // meets it. The 300ms delay makes a refresh last long enough for a test to see the screen
        // busy.
        dev::DevFault busy = dev::DevFault::answer(503, R"({"code":"unavailable"})");
        busy.delay = 300ms;
        m_client.service->scriptFault(dev::Endpoint::Refresh, busy);
        // The same overrides as the first time, so this start finds the session that signIn() left
        // behind.
        m_container = std::make_unique<AppContainer>(m_client.overrides());
        m_root = new LumoApp(*m_container, productScreens(), m_window.get());
        // The window is the old one and openWindow() is not called again, so the new root is sized
        // and shown by hand.
        m_root->setGeometry(0, 0, 380, 660);
        m_root->show();
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::sessionRetry, 5000);
    }

    void stopClient() {
        // The client is closed while the service is still running, and only then is the service
        // stopped.
        m_client.closeWindow(m_container, m_window, m_root);
        m_client.stop();
    }

    // Signed in with the keyboard alone, on the connection page with its servers.
    void signIn() {
        // The field has to get the focus by itself, as nothing is clicked. A failed check in this
        // helper returns from the helper only, so callers that must not go on have to look at
        // currentTestFailed().
        QTRY_VERIFY(QApplication::focusWidget() == control(QStringLiteral("login-email")));
        QTest::keyClicks(QApplication::focusWidget(), kClientEmail);
        // Return in the e-mail field moves on to the password; Return in the password field sends
        // the form.
        press(Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("login-password")));
        QTest::keyClicks(QApplication::focusWidget(), kClientPassword);
        press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::shell, 5000);
        // Waits for the exact number of locations, so m_servers must match what the service has
        // before this is called.
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vpnServers().state().servers.size(), m_servers,
                                  5000);
        QTRY_VERIFY(control(QStringLiteral("open-locations")));
    }
    // Null while the sign-in or the session-retry screen is the home, since the cast fails then.
    OrvelDesktopShell *shell() const {
        return qobject_cast<OrvelDesktopShell *>(m_root->homeWidget());
    }
    void toPage(int index) {
        // Expects to start on the connection page. Routing is reached through the settings, so
        // asking for routingPage runs both steps below, and asking for settingsPage only the
        // first. Each step waits until the page slide is over before it sends keys.
        QTRY_VERIFY(shell() && !shell()->animating());
        if (index >= OrvelDesktopShell::settingsPage) {
            QVERIFY(activate(QStringLiteral("open-settings")));
            QTRY_VERIFY(shown<OrvelSettingsPage>(QStringLiteral("settings-page")));
        }
        if (index == OrvelDesktopShell::routingPage) {
            QTRY_VERIFY(!shell()->animating());
            QVERIFY(activate(QStringLiteral("open-routing")));
            QTRY_VERIFY(shown<OrvelRoutingPage>(QStringLiteral("routingPage")));
        }
        QTRY_VERIFY(!shell()->animating());
    }
    // The buttons for adding an app or a site can be used only when split tunnelling is on, so the
    // tests that open those dialogs call this first.
    void splitTunnellingOn() {
        QVERIFY(activate(QStringLiteral("routingSwitch"), Qt::Key_Space));
        QTRY_COMPARE(m_container->settingsController().state().splitTunnel.mode,
                     SplitTunnelMode::selectedApps);
        QTRY_VERIFY(control(QStringLiteral("addApp"))->isEnabled());
    }
    void offerUpdate(bool required) {
        dev::DevUpdate update;
        update.latestVersion = QStringLiteral("1.1.0");
        update.title = QStringLiteral("Orvel VPN 1.1");
        update.changelog = QStringLiteral("Faster start");
        update.installer = QByteArray(1024, 'x');
        // With the minimum equal to the offered 1.1.0, the running client is below it and the
        // update becomes required. Without a minimum the same update is only an offer.
        if (required) {
            update.minVersion = QStringLiteral("1.1.0");
        }
        m_client.service->setUpdate(update);
        // Waits for the check to end, so that the lines after it wait only for the overlay to
        // appear.
        await(m_container->appUpdateService().checkForUpdate());
        QTRY_VERIFY(control(QStringLiteral("updateOverlay")));
    }

    // Opens the screen by the keyboard; the control that opened it, if any.
    void open(const QString &screen) {
        QPointer<QWidget> &opener = m_opener;
        // Stays null for screens that no control is recorded for: the home screens and the pages.
        // For the others it is the control that must have the focus again after closing.
        opener = nullptr;
        if (screen == u"login") {
            return;
        }
        // Handled before the common signIn() below, because the restart signs in by itself.
        if (screen == u"session-retry") {
            restartWithRefreshFailing();
            return;
        }
        if (screen == u"locations-search") {
            // More than eight: the list gets its search field.
            for (int i = 0; i < 10; ++i) {
                m_client.service->addServer({.id = QStringLiteral("x-%1").arg(i),
                                             .countryCode = QStringLiteral("fr"),
                                             .countryName = QStringLiteral("France %1").arg(i)});
            }
            // The service starts with two locations and ten were just added, so signIn() has to
            // wait for 12. cleanup() sets the number back.
            m_servers = 12;
        }
        signIn();
        if (screen == u"connection") {
            return;
        }
        if (screen == u"connected") {
            activate(QStringLiteral("vpn-power"));
            QTRY_COMPARE_WITH_TIMEOUT(m_container->vlessController().state().phase,
                                      VlessPhase::connected, 10000);
            QTRY_VERIFY(control(QStringLiteral("connection-details")));
            return;
        }
        if (screen == u"locations" || screen == u"locations-search") {
            opener = control(QStringLiteral("open-locations"));
            activate(QStringLiteral("open-locations"));
            return;
        }
        // No control opens the overlay, it comes by itself. The focus is put on a known control
        // first, so the test can check that it returns there after the overlay closes.
        if (screen == u"update-optional" || screen == u"update-required") {
            tabTo(control(QStringLiteral("open-settings")));
            opener = QApplication::focusWidget();
            offerUpdate(screen == u"update-required");
            return;
        }
        // Chooses the page that holds the control for the wanted screen: the app picker and the
        // site dialog open from routing, the rest from the settings.
        toPage(screen == u"routing" || screen == u"app-picker" || screen == u"add-site"
                   ? OrvelDesktopShell::routingPage
                   : OrvelDesktopShell::settingsPage);
        if (screen == u"settings" || screen == u"routing") {
            return;
        }
        // Pairs of a screen and the object name of the control that opens it. The removal question
        // starts from the devices dialog, so it shares that button and needs the further step
        // after the loop.
        const std::pair<const char *, const char *> openers[] = {
            {"devices", "open-devices"},
            {"sign-out-confirm", "logout"},
            {"custom-dns", "dns-dropdown"},
            {"app-picker", "addApp"},
            {"add-site", "addSite"},
            {"remove-device-confirm", "open-devices"},
            {"diagnostics", "open-diagnostics"},
        };
        for (const auto &[name, id] : openers) {
            if (screen != QLatin1String(name)) {
                continue;
            }
            if (screen == u"app-picker" || screen == u"add-site") {
                splitTunnellingOn();
            }
            opener = control(QString::fromLatin1(id));
            // On a closed drop-down End chooses the last entry without opening the list, and
            // choosing that entry brings up the dialog.
            activate(QString::fromLatin1(id),
                     screen == u"custom-dns" ? Qt::Key_End : Qt::Key_Return);
        }
        if (screen == u"remove-device-confirm") {
            auto *devices = qobject_cast<DevicesDialog *>(navigator()->top());
            if (!devices) {
                QFAIL("no devices dialog");
            }
            // The remove buttons come with the list, so it must be loaded before one is looked up.
            QTRY_COMPARE_WITH_TIMEOUT(devices->phase(), DevicesDialog::Phase::loaded, 5000);
            // Replaces the button that opened the devices dialog: what opened the question is the
            // remove button of the phone.
            opener = devices->removeButton(kPhoneId);
            tabTo(opener);
            press(Qt::Key_Return);
        }
        return;
    }

    // What each screen is expected to do, looked up by the names that open() knows. Both
    // confirmations start on their "no" button, so a stray Return does no harm. A name absent here
    // would yield a default Screen, which counts as Kind::home with no expected focus, so a new
    // screen has to be added here as well as to the list of rows.
    static QHash<QString, Screen> screens() {
        return {
            {"login", {Kind::home, "login-email"}},
            {"session-retry", {Kind::home, "session-retry"}},
            {"connection", {Kind::home, {}}},
            {"connected", {Kind::home, {}}},
            {"locations-search", {Kind::modal, "close-locations"}},
            {"settings", {Kind::page, {}}},
            {"routing", {Kind::page, {}}},
            {"locations", {Kind::modal, "close-locations"}},
            {"devices", {Kind::modal, "devices-refresh"}},
            {"remove-device-confirm", {Kind::modal, "confirm-no"}},
            {"sign-out-confirm", {Kind::modal, "confirm-no"}},
            {"custom-dns", {Kind::modal, "valueField"}},
            {"app-picker", {Kind::modal, "processSearch"}},
            {"add-site", {Kind::modal, "valueField"}},
            {"update-optional", {Kind::overlay, "updateButton"}},
            {"update-required", {Kind::overlay, "updateButton"}},
            {"diagnostics", {Kind::modal, "diagnostics-copy"}},
        };
    }

    // What holds the keyboard on this screen: the top route, or the overlay.
    QWidget *keyboardOwner(Kind kind) const {
        // The overlay is not a route of the navigator, so it is found by its object name.
        if (kind == Kind::overlay) {
            return control(QStringLiteral("updateOverlay"));
        }
        return navigator()->top();
    }

    // The names a screen reader reads on the window: the visible human text of the language,
    // never a control identifier, never empty on a control that does something.
    void checkSpokenNames(const QString &language) {
        // Object names of the whole window, hidden widgets included. A spoken name equal to one of
        // them means that an identifier reached the user in place of a text.
        QSet<QString> identifiers;
        for (QObject *object : m_window->findChildren<QObject *>()) {
            if (!object->objectName().isEmpty()) {
                identifiers.insert(object->objectName());
            }
        }
        // English texts that Russian says otherwise: heard in Russian, they were not updated.
        QSet<QString> englishOnly;
        const DesktopStrings en(QStringLiteral("en"));
        const DesktopStrings ru(QStringLiteral("ru"));
        for (const QString &key : DesktopStrings::keys(QStringLiteral("en"))) {
            // Texts that are the same in both languages are left out, because hearing one says
            // nothing about which language is in use.
            if (en.text(key) != ru.text(key)) {
                englishOnly.insert(en.text(key));
            }
        }
        QList<Spoken> spoken;
        collect(QAccessible::queryAccessibleInterface(m_window.get()), spoken);
        // Guards the loop below: with an almost empty tree it would check nothing and still pass.
        QVERIFY(spoken.size() > 5);
        for (const Spoken &s : spoken) {
            const QString where = s.widget
                                      ? QString::fromLatin1(s.widget->metaObject()->className()) +
                                            QLatin1Char('#') + s.widget->objectName()
                                      : QStringLiteral("?");
            if (!actionable(s.role)) {
                continue;
            }
            QVERIFY2(!s.name.trimmed().isEmpty(), qPrintable("unnamed control " + where));
            QVERIFY2(!identifiers.contains(s.name),
                     qPrintable("identifier read aloud: " + s.name + " on " + where));
            if (language == u"ru") {
                QVERIFY2(!englishOnly.contains(s.name),
                         qPrintable("English in Russian: " + s.name + " on " + where));
            }
        }
    }

    // Tab and Shift+Tab stop only on shown, named controls (never on a bare scroll area) and,
    // with an `owner`, never leave it.
    void checkTabWalk(QWidget *owner) {
        // Fourteen steps forward, then fourteen back, starting from wherever the focus is. On a
        // screen with fewer stops this goes round more than once and so crosses the ends of the
        // Tab chain, where the focus could slip out of a dialog.
        for (const Qt::KeyboardModifiers mods : {Qt::NoModifier, Qt::ShiftModifier}) {
            for (int i = 0; i < 14; ++i) {
                press(Qt::Key_Tab, mods);
                QWidget *focus = QApplication::focusWidget();
                // Without an owner the focus may be nowhere for a step. A modal route or an
                // overlay must keep it at every step, so there a null focus fails.
                if (!owner && !focus) {
                    continue;
                }
                QVERIFY(focus);
                const QString what = QString::fromLatin1(focus->metaObject()->className()) +
                                     QLatin1Char('#') + focus->objectName();
                QVERIFY2(!owner || focus == owner || owner->isAncestorOf(focus),
                         qPrintable("Tab left the route for " + what));
                QVERIFY2(!qobject_cast<QAbstractScrollArea *>(focus),
                         qPrintable("Tab stopped on a scroll area " + what));
                QVERIFY2(focus->isVisible(), qPrintable("Tab stopped on a hidden " + what));
                QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(focus);
                QVERIFY2(iface && !iface->text(QAccessible::Name).trimmed().isEmpty(),
                         qPrintable("Tab stopped on an unnamed " + what));
            }
        }
    }

    void checkFocusRing() {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        OrvelFocusRing *ring = navigator()->focusRing();
        // The ring may appear a moment after the key, so this waits for it.
        QTRY_VERIFY(ring->showing());
        QCOMPARE(ring->target(), focus);
        const QRect control(focus->mapTo(navigator(), QPoint(0, 0)), focus->size());
        // Both rectangles are in navigator coordinates. The ring is grown by one pixel so that
        // edges that only touch count as well; the check asks for an overlap, not an exact fit.
        QVERIFY(ring->ringRect().adjusted(-1, -1, 1, 1).intersects(control));
    }

private slots:
    void initTestCase() {
        installOrvelVpnTheme(*qApp);
        // Qt otherwise turns accessibility on when an assistive tool asks for it. Here the test is
        // the only reader, so it is switched on by hand.
        QAccessible::setActive(true);
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }
    // Runs after each row. The number of locations goes back to two, or the next signIn() would
    // wait for 12 that a fresh service does not have.
    void cleanup() {
        stopClient();
        m_servers = 2;
    }

    void everyScreenByKeyboardAndScreenReader_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("language");
        const QStringList order = {"login",
                                   "session-retry",
                                   "connection",
                                   "connected",
                                   "settings",
                                   "routing",
                                   "locations",
                                   "locations-search",
                                   "devices",
                                   "remove-device-confirm",
                                   "sign-out-confirm",
                                   "custom-dns",
                                   "app-picker",
                                   "add-site",
                                   "update-optional",
                                   "update-required",
                                   "diagnostics"};
        // Seventeen screens in two languages give 34 rows, named like "login-en", which is the
        // name to pass for running a single one.
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("ru")}) {
            for (const QString &screen : order) {
                QTest::newRow(qPrintable(screen + QLatin1Char('-') + language))
                    << screen << language;
            }
        }
    }
    void everyScreenByKeyboardAndScreenReader() {
        QFETCH(QString, screen);
        QFETCH(QString, language);
        const Screen expected = screens().value(screen);
        startClient(language);
        // Taken before the screen opens, as the base for counting the routes that it adds.
        const int depthBefore = navigator()->depth();
        open(screen);
        const QPointer<QWidget> opener = m_opener;
        // A failed check inside open() ends only that function, so the test has to stop here
        // itself and not go on with a screen that never came.
        if (QTest::currentTestFailed()) {
            return;
        }
        if (expected.kind == Kind::modal) {
            // The removal question lies on top of the devices dialog and so adds two routes; every
            // other modal screen adds one.
            QTRY_COMPARE(navigator()->depth(),
                         depthBefore + (screen == u"remove-device-confirm" ? 2 : 1));
            QVERIFY(opener);
        }
        QWidget *owner = keyboardOwner(expected.kind);
        QVERIFY(owner);
        QTRY_VERIFY(owner->isVisible());

        // It opens with the focus on its first control (or the field it asks for).
        if (!expected.initialFocus.isEmpty()) {
            QTRY_VERIFY(QApplication::focusWidget());
            QCOMPARE(QApplication::focusWidget()->objectName(), expected.initialFocus);
        }
        // What lies below a modal route takes no input at all.
        if (expected.kind == Kind::modal) {
            // The bound leaves out the top route, which must stay enabled.
            for (int i = 0; i + 1 < navigator()->depth(); ++i) {
                QVERIFY(!navigator()->routeAt(i)->isEnabled());
            }
            checkTabWalk(owner);
        }
        if (expected.kind == Kind::overlay) {
            // The overlay lies above all routes, so here even the top one must be disabled.
            QVERIFY(!navigator()->routeAt(navigator()->depth() - 1)->isEnabled());
            checkTabWalk(owner);
        }
        if (expected.kind == Kind::home || expected.kind == Kind::page) {
            checkTabWalk(nullptr);
        }
        checkSpokenNames(language);
        if (screen == u"session-retry") {
            // Try again shows that it is trying, and the keyboard is back on it afterwards.
            auto *retry = qobject_cast<SessionRetryScreen *>(m_root->homeWidget());
            QVERIFY(tabTo(control(QStringLiteral("session-retry"))));
            press(Qt::Key_Return);
            // The scripted delay of 300ms keeps the request open long enough to see the busy
            // state. The service still refuses afterwards, so the same screen remains and can be
            // tried again.
            QTRY_VERIFY(retry->busy());
            QVERIFY(retry->retryProgress()->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!retry->busy(), 5000);
            QCOMPARE(m_root->home(), LumoApp::Home::sessionRetry);
            QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("session-retry")));
        }

        // A keyboard user sees where the focus is.
        if (!QApplication::focusWidget()) {
            press(Qt::Key_Tab);
        } else {
            // Tab and Shift+Tab bring the focus back to where it was, but now by a key press,
            // which is when the ring has to show.
            press(Qt::Key_Tab);
            press(Qt::Key_Tab, Qt::ShiftModifier);
        }
        checkFocusRing();
        // Gives running animations time to end before the picture is taken.
        orvel::testing::pump(300ms);
        m_client.shot(*m_window, QStringLiteral("a11y-%1-%2").arg(screen, language));

        // Escape reaches the top route even with the focus nowhere.
        const int shownIndex = shell() ? shell()->index() : -1;
        const int depth = navigator()->depth();
        // With the focus cleared, Escape goes to the window itself. It also means that an opener
        // focused afterwards was given the focus by the closing screen.
        if (QWidget *focus = QApplication::focusWidget()) {
            focus->clearFocus();
        }
        press(Qt::Key_Escape);
        switch (expected.kind) {
        case Kind::home:
            QCOMPARE(navigator()->depth(), depth);
            QCOMPARE(shell() ? shell()->index() : -1, shownIndex);
            break;
        case Kind::page:
            // The target comes from the shell's own rule for the page that was shown, so from
            // routing it is the settings, and from there the connection page.
            QTRY_COMPARE(shell()->index(), OrvelDesktopShell::backTarget(shownIndex));
            break;
        case Kind::modal:
            QTRY_COMPARE(navigator()->depth(), depth - 1);
            if (screen != u"remove-device-confirm") {
                // Back on the control that opened it.
                QTRY_COMPARE(QApplication::focusWidget(), opener.data());
            } else {
                // Here the top route is the devices dialog again. The focus may be on the remove
                // button or anywhere else inside the dialog, but not outside it.
                QTRY_VERIFY(QApplication::focusWidget() == opener.data() ||
                            qobject_cast<DevicesDialog *>(navigator()->top())
                                ->isAncestorOf(QApplication::focusWidget()));
            }
            break;
        case Kind::overlay: {
            auto *overlay = control(QStringLiteral("updateOverlay"));
            // Escape must leave a required update in place. An optional one goes away, gives the
            // focus back and enables the route below it again.
            if (screen == u"update-required") {
                QVERIFY(overlay && overlay->isVisible());
            } else {
                QTRY_VERIFY(!control(QStringLiteral("updateOverlay")));
                QTRY_COMPARE(QApplication::focusWidget(), opener.data());
                QVERIFY(navigator()->top()->isEnabled());
            }
            break;
        }
        }
    }

    // The ring follows the keyboard: a key shows it, a pointer press hides it, and a text field
    // shows it whenever it has the focus.
    void focusRingOnlyForTheKeyboard() {
        startClient(QStringLiteral("en"));
        OrvelFocusRing *ring = navigator()->focusRing();
        QTRY_COMPARE(QApplication::focusWidget(), control(QStringLiteral("login-email")));
        // No key has been pressed yet; the ring is there because the focus is in a text field.
        QVERIFY(ring->showing());
        QVERIFY(tabTo(control(QStringLiteral("login-submit"))));
        QVERIFY(ring->showing());
        QCOMPARE(ring->target(), control(QStringLiteral("login-submit")));
        // A click on the title takes no focus: the button keeps it, without the ring.
        auto *login = qobject_cast<OrvelDesktopLogin *>(m_root->homeWidget());
        QTest::mouseClick(control(QStringLiteral("login-title")), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("login-submit")));
        QVERIFY(!ring->showing());
        // The other half of the rule: this pointer press moves the focus into a text field, so the
        // ring has to show in spite of the click.
        QTest::mouseClick(control(QStringLiteral("login-password")), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("login-password")));
        QVERIFY(ring->showing());
        press(Qt::Key_Tab);
        QVERIFY(ring->showing());
        QCOMPARE(ring->target(), login->passwordVisibilityButton());
    }

    // A new language renames every control at once, on the page that is shown.
    void languageChangeRenamesEveryControl() {
        startClient(QStringLiteral("en"));
        signIn();
        toPage(OrvelDesktopShell::settingsPage);
        auto *languages = shown<QComboBox>(QStringLiteral("language-dropdown"));
        QVERIFY(tabTo(languages));
        // "Русский" is the second item; the keyboard chooses it.
        languages->setCurrentIndex(0);
        // Starting from the first item, set just above, one Down lands on the second, whatever
        // language was chosen before.
        press(Qt::Key_Down);
        QTRY_COMPARE(m_container->preferencesController().state().localeCode,
                     std::optional<QString>(QStringLiteral("ru")));
        orvel::testing::pump(50ms);
        // Reads the page again in full: a control still named in English fails here, as its name
        // is among the texts that Russian says otherwise.
        checkSpokenNames(QStringLiteral("ru"));
        QCOMPARE(control(QStringLiteral("logout"))->accessibleName(),
                 DesktopStrings(QStringLiteral("ru")).text(QStringLiteral("logout")));
    }

    // Every way of asking to go back reaches the top route.
    void everyBackRequestReachesTheTopRoute_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier);
        QTest::newRow("back key") << int(Qt::Key_Back) << int(Qt::NoModifier);
        // Key 0 is no real key; it tells the `back` lambda to use the mouse button.
        QTest::newRow("mouse back button") << 0 << 0;
    }
    void everyBackRequestReachesTheTopRoute() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        startClient(QStringLiteral("en"));
        signIn();
        toPage(OrvelDesktopShell::routingPage);
        const auto back = [&] {
            if (key == 0) {
                // The press goes back; the release reaches whatever is there by then.
                QWidget *at = m_window->childAt(m_window->rect().center());
                QTest::mousePress(at ? at : m_window.get(), Qt::BackButton);
                // Sent to the window and not to the pressed widget, since the press may already
                // have closed the dialog that held it.
                QTest::mouseRelease(m_window.get(), Qt::BackButton);
                orvel::testing::pump(20ms);
            } else {
                press(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            }
        };
        // A dialog first, then each page in turn.
        splitTunnellingOn();
        QVERIFY(activate(QStringLiteral("addSite")));
        // The home route and the dialog on it make two.
        QTRY_COMPARE(navigator()->depth(), 2);
        back();
        QTRY_COMPARE(navigator()->depth(), 1);
        // The first request closes only the dialog. The page below must not move, or one key would
        // have gone back twice.
        QCOMPARE(shell()->index(), int(OrvelDesktopShell::routingPage));
        back();
        QTRY_COMPARE(shell()->index(), int(OrvelDesktopShell::settingsPage));
        back();
        QTRY_COMPARE(shell()->index(), int(OrvelDesktopShell::connectionPage));
    }

    // The sign-out confirmation holds the keyboard: Tab and Return cannot press anything
    // behind it, "Sign out" signs out, and the sign-in screen after it has the keyboard.
    void confirmedSignOutActsWhateverTheKeyboardDidBehind() {
        startClient(QStringLiteral("en"));
        signIn();
        toPage(OrvelDesktopShell::settingsPage);
        QVERIFY(activate(QStringLiteral("logout")));
        QTRY_VERIFY(qobject_cast<ConfirmDialog *>(navigator()->top()));
        // Signing out can delete the dialog, so it is held by a QPointer, which then becomes null;
        // the check below accepts either a deleted or a hidden dialog.
        QPointer<ConfirmDialog> confirm = qobject_cast<ConfirmDialog *>(navigator()->top());
        press(Qt::Key_Tab);
        press(Qt::Key_Return);
        // Tab went from Cancel to Sign out, and Return pressed it.
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::login, 5000);
        QVERIFY(!confirm || !confirm->isVisible());
        // Exactly one request must reach the service. It may arrive after the sign-in screen is
        // shown, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(m_client.service->requestCount(dev::Endpoint::Logout), 1, 5000);
        // The sign-in screen that replaces the shell has the keyboard in its e-mail field.
        QTRY_COMPARE(QApplication::focusWidget(), control(QStringLiteral("login-email")));
    }

    // Turning the wheel over a drop-down scrolls the page and changes no setting, even over
    // the DNS drop-down while connected.
    void wheelOverDropDownsScrollsThePage_data() {
        QTest::addColumn<QString>("dropDown");
        QTest::newRow("language") << QStringLiteral("language-dropdown");
        QTest::newRow("dns") << QStringLiteral("dns-dropdown");
    }
    void wheelOverDropDownsScrollsThePage() {
        QFETCH(QString, dropDown);
        startClient(QStringLiteral("en"));
        signIn();
        // Connected first, so that a DNS setting changed by the wheel would meet a live
        // connection. The phase is compared again at the end.
        QVERIFY(activate(QStringLiteral("vpn-power")));
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vlessController().state().phase,
                                  VlessPhase::connected, 10000);
        toPage(OrvelDesktopShell::settingsPage);
        auto *page = shown<OrvelSettingsPage>(QStringLiteral("settings-page"));
        // Low enough to scroll, with the drop-down in view.
        m_window->resize(380, 420);
        // The root does not follow the window by itself in this test, so it gets the same size. At
        // a height of 420 the page no longer fits, which gives the scroll bar a range.
        m_root->setGeometry(0, 0, 380, 420);
        auto *combo = shown<QComboBox>(dropDown);
        QVERIFY(combo);
        page->scrollArea()->ensureWidgetVisible(combo, 0, 60);
        orvel::testing::pump(50ms);
        QScrollBar *bar = page->scrollArea()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        // From the middle there is room to scroll both ways. Moving there can push the drop-down
        // out of view, so it is brought back, and only then is the starting value read.
        bar->setValue(bar->maximum() / 2);
        page->scrollArea()->ensureWidgetVisible(combo, 0, 20);
        const int before = bar->value();
        const int index = combo->currentIndex();
        // A copy of the whole state, so a change to any setting is noticed and not just one to the
        // drop-down under test.
        const SettingsState settings = m_container->settingsController().state();
        const std::optional<QString> locale =
            m_container->preferencesController().state().localeCode;

        const QPointF at = QPointF(combo->rect().center());

        // One notch is 120. Two down and one up leave a net move of one notch down, so the page
        // must end at another place, while the drop-down has been tried in both directions.
        for (const int delta : {-120, -120, 120}) {
            QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // As the window system delivers it (sendEvent would mark it as the program's own).
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            qApp->notify(combo, &wheel);
        }
        orvel::testing::pump(100ms);
        QVERIFY2(bar->value() != before, "the page did not scroll");
        QCOMPARE(combo->currentIndex(), index);
        QCOMPARE(m_container->settingsController().state(), settings);
        QCOMPARE(m_container->preferencesController().state().localeCode, locale);
        QCOMPARE(m_container->vlessController().state().phase, VlessPhase::connected);
        // The wheel gives it no focus either.
        QVERIFY(!combo->hasFocus());
    }

    // A failed sign-in puts the cursor back where the fix is to be made.
    void failedSignInFocusesTheFieldToFix_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("field");
        // The focus has to land on the field that needs the correction: the e-mail when it is
        // missing or malformed, the password when that is missing or refused.
        QTest::newRow("no password") << kClientEmail << QString() << "login-password";
        QTest::newRow("no e-mail") << QString() << kClientPassword << "login-email";
        QTest::newRow("bad e-mail") << "not-an-address" << kClientPassword << "login-email";
        QTest::newRow("wrong password") << kClientEmail << "wrong"
                                        << "login-password";
    }
    void failedSignInFocusesTheFieldToFix() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, field);
        startClient(QStringLiteral("en"));
        QTRY_COMPARE(QApplication::focusWidget(), control(QStringLiteral("login-email")));
        // For an empty string keyClicks() types nothing, so such a row presses Return on a field
        // left empty.
        QTest::keyClicks(QApplication::focusWidget(), email);
        press(Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), password);
        press(Qt::Key_Return);
        auto *login = qobject_cast<OrvelDesktopLogin *>(m_root->homeWidget());
        // Waits for both, because an error seen while the request is still running would not yet
        // be the final state.
        QTRY_VERIFY_WITH_TIMEOUT(login->localError() && !login->busy(), 5000);
        QTRY_COMPARE(QApplication::focusWidget(), control(field));
        // The password's eye is a Tab stop of its own, named for what it does.
        QVERIFY(tabTo(login->passwordVisibilityButton()));
        QAccessibleInterface *eye =
            QAccessible::queryAccessibleInterface(login->passwordVisibilityButton());
        QCOMPARE(eye->text(QAccessible::Name),
                 DesktopStrings(QStringLiteral("en")).text(QStringLiteral("showPassword")));
        // The name tells what the button will do next, so after the password is shown it must
        // change from the "show" text to the "hide" text.
        press(Qt::Key_Space);
        QVERIFY(!login->passwordHidden());
        QCOMPARE(eye->text(QAccessible::Name),
                 DesktopStrings(QStringLiteral("en")).text(QStringLiteral("hidePassword")));
    }

    // Chosen items read as checked: the selected location, the current routing type and the
    // ticked backup routes.
    void choicesReadAsChecked() {
        startClient(QStringLiteral("ru"));
        signIn();
        QVERIFY(activate(QStringLiteral("open-locations")));
        QTRY_COMPARE(navigator()->depth(), 2);
        const QString selected = m_container->vpnServers().state().selectedServerId.value_or("");
        int checked = 0;
        // All rows share one object name and are told apart by their serverId property.
        for (QWidget *row : navigator()->top()->findChildren<QWidget *>("location-row")) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(row);
            // A radio button tells the listener that one of several is chosen; the state then says
            // which.
            QCOMPARE(iface->role(), QAccessible::RadioButton);
            QVERIFY(iface->state().checkable);
            QCOMPARE(bool(iface->state().checked),
                     row->property("serverId").toString() == selected);
            checked += iface->state().checked ? 1 : 0;
        }
        // Also catches an empty list, for which the loop above would pass without checking
        // anything.
        QCOMPARE(checked, 1);
        press(Qt::Key_Escape);
        QTRY_COMPARE(navigator()->depth(), 1);

        toPage(OrvelDesktopShell::routingPage);
        splitTunnellingOn();
        // Looks the tile up again at each call, so the waiting check below reads the current state
        // and not an old copy.
        const auto tileState = [this](const char *name) {
            return QAccessible::queryAccessibleInterface(control(QString::fromLatin1(name)))
                ->state();
        };
        // Exclude is the type in force when split tunnelling has just been switched on, so
        // choosing include is a real change.
        QVERIFY(tileState("typeTile_exclude").checked);
        QVERIFY(!tileState("typeTile_include").checked);
        QVERIFY(activate(QStringLiteral("typeTile_include")));
        QTRY_VERIFY(tileState("typeTile_include").checked);
        QVERIFY(!tileState("typeTile_exclude").checked);
        QCOMPARE(m_container->settingsController().state().splitTunnel.type,
                 SplitTunnelType::include);

        // Goes back from routing to the settings, where the backup routes are. The slide must be
        // over before Tab is used again.
        press(Qt::Key_Escape);
        QTRY_VERIFY(shown<OrvelSettingsPage>(QStringLiteral("settings-page")));
        QTRY_VERIFY(!shell()->animating());
        QVERIFY(activate(QStringLiteral("reserve-route-reality"), Qt::Key_Space));
        QTRY_VERIFY(
            QAccessible::queryAccessibleInterface(control(QStringLiteral("reserve-route-reality")))
                ->state()
                .checked);
    }

    // A connection failure that comes while another page is open is there on the way back.
    void failureWhileAwayIsShownOnReturn() {
        startClient(QStringLiteral("en"));
        signIn();
        // The location is refused, a moment after the user has left for the settings.
        dev::DevFault refused = dev::DevFault::answer(404, R"({"code":"server_not_found"})");
        // The refusal is held back for 400ms, so that there is time to Tab to the settings button
        // and leave before it arrives.
        refused.delay = 400ms;
        m_client.service->scriptFault(dev::Endpoint::Connect, refused);
        auto *power = control(QStringLiteral("vpn-power"));
        QVERIFY(tabTo(power));
        press(Qt::Key_Return);
        QVERIFY(activate(QStringLiteral("open-settings")));
        QTRY_VERIFY_WITH_TIMEOUT(m_container->vlessController().state().error, 10000);
        // The error is already in the state while the connection page is out of view, so a message
        // found later was not simply left standing from before.
        QVERIFY(!shown<OrvelConnectionPage>(QStringLiteral("connection-page")));
        QTRY_VERIFY(!shell()->animating());
        press(Qt::Key_Escape);
        QTRY_VERIFY(shown<OrvelConnectionPage>(QStringLiteral("connection-page")));
        auto *page = shown<OrvelConnectionPage>(QStringLiteral("connection-page"));
        // The state holds the key of a text, not the text itself. Reading it is fine here, as the
        // wait above has seen that it is set.
        const QString text = DesktopStrings(QStringLiteral("en"))
                                 .text(*m_container->vlessController().state().error);
        QCOMPARE(page->errorMessage(), text);
        // It reads as an error, leaves the location card free and can be closed.
        QCOMPARE(page->errorBox()->property("orvelRole").toString(),
                 QString::fromLatin1(OrvelRole::snackBarError));
        QVERIFY(!page->errorBox()->geometry().intersects(page->locationCard()->geometry()));
        QTRY_VERIFY(!shell()->animating());
        orvel::testing::pump(300ms);
        m_client.shot(*m_window, QStringLiteral("a11y-failure-on-return"));
        // The close button is reached with Tab like any other control, which shows that the
        // message can be dismissed without a mouse.
        QVERIFY(activate(QStringLiteral("connection-error-close")));
        QTRY_VERIFY(page->errorMessage().isEmpty());
    }
};

QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
