// The client on screen as in the product: the real container against the development service
// and the stand-in core, driven through the widgets' own controls.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/locations/flag_cache_service.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {
// Runs the client's screens against a local service and checks both what the widgets show and what
// the controllers' state says. The tests share one pattern: build an AppContainer from the
// fixture's overrides, put a LumoApp into a window, find controls by object name, act on them,
// then poll until the state arrives, because the work finishes on later turns of the event loop.
// Before leaving, a test settles the container and deletes the root widget while the container
// still exists. The small coroutine here wraps a Completion in a task so that the blocking await
// helper can take it.
QCoro::Task<> awaitDone(Completion<> completion) {
    co_await completion;
}
} // namespace

// Qt Test runs the private slots as tests, one after another on this one object, so m_client is
// shared by them all. Helpers such as tap and row stay outside that section, or they would be
// treated as tests too.
class AppScreensTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;

    static void tap(QWidget *widget) {
        // Sends a press and release to the widget itself, so it also works on plain widgets that
        // have no click(). The widget must not be null, since its rectangle is read first.
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }

    // The rows of the open locations sheet, by the name they show.
    static QWidget *row(QWidget *root, const QString &name) {
        // The search covers the whole tree below root. Returning null when nothing matches lets
        // callers poll with QTRY_VERIFY until the row has been built.
        for (QWidget *r : root->findChildren<QWidget *>(QStringLiteral("location-row"))) {
            for (QLabel *label : r->findChildren<QLabel *>()) {
                if (label->text() == name && r->isVisible()) {
                    return r;
                }
            }
            // Covers names not found as a label's exact text: the full name is then taken from a
            // property or the accessible name. A widget without the property yields an empty
            // string, so the accessible name decides.
            for (QWidget *w : r->findChildren<QWidget *>(QStringLiteral("location-name"))) {
                if (w->property("fullText").toString() == name || w->accessibleName() == name) {
                    return r;
                }
            }
        }
        return nullptr;
    }

private slots:
    void initTestCase() {
        // As the library's entry point does.
        installOrvelVpnTheme(*qApp);
        // A failure here keeps Qt Test from running any of the tests, so none of them starts with
        // an unprepared fixture.
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }

    // Start and stop surround each test, and the stop also runs after a failed one. By then the
    // test's local container and window are already destroyed.
    void init() { m_client.start(); }
    void cleanup() { m_client.stop(); }

    void signInConnectAndDisconnectThroughTheScreens() {
        AppContainer container(m_client.overrides());
        QWidget window;
        window.resize(380, 660);
        // The window owns the root. If a check fails and returns early, the window, declared after
        // the container, is destroyed first and takes the root with it, so the widgets never
        // outlive the container they refer to.
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE(root->home(), LumoApp::Home::login);

        // An empty password is refused locally: nothing reaches the service.
        auto *email = root->findChild<QLineEdit *>(QStringLiteral("login-email"));
        auto *password = root->findChild<QLineEdit *>(QStringLiteral("login-password"));
        auto *submit = root->findChild<QAbstractButton *>(QStringLiteral("login-submit"));
        QVERIFY(email && password && submit);
        QTest::keyClicks(email, kClientEmail);
        submit->click();
        // A fixed wait is needed because the expected count is zero: polling would succeed at
        // once, before a wrongly sent request had time to arrive.
        QTest::qWait(50);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Login), 0);
        QCOMPARE(root->home(), LumoApp::Home::login);
        m_client.shot(window, QStringLiteral("login-empty-password"));

        // The email typed earlier is still in its field, so only the password is added. Return
        // submits this time, which covers the keyboard path as well as the button.
        QTest::keyClicks(password, kClientPassword);
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);

        auto *power = root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
        QVERIFY(power);
        m_client.shot(window, QStringLiteral("connection-idle"));
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        m_client.shot(window, QStringLiteral("connection-connected"));

        // Looked up again instead of reusing the earlier pointer, so this step holds even if the
        // button was replaced while connecting.
        power = root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::idle,
                                  10000);
        // An idle phase alone does not tell a requested disconnect from a failed connection, so
        // the error is checked separately.
        QCOMPARE(container.vlessController().state().error, std::nullopt);

        m_client.settle(container);
        delete root;
    }
    void aBanAtStartShowsAboveTheFieldsUntilTheFirstAttempt() {
        {
            // Signs in with a container that ends with this block. The second container, built
            // from the same fixture, is expected to find that sign-in at start and have it refused
            // because of the ban.
            AppContainer first(m_client.overrides());
            QVERIFY(await(first.authController().login(kClientEmail, kClientPassword)));
            m_client.settle(first);
        }
        m_client.service->setAccountBanned(kClientEmail, true);
        AppContainer container(m_client.overrides());
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::login, 5000);
        auto *message = root->findChild<QLabel *>(QStringLiteral("login-state-message"));
        QVERIFY(message);
        // The expected text is taken in whatever language the root is using, so the comparison
        // does not depend on the machine's locale.
        const QString banned =
            DesktopStrings::forLanguage(root->languageCode()).text(QStringLiteral("accountBanned"));
        QTRY_COMPARE(message->text(), banned);
        QVERIFY(message->isVisible());
        m_client.shot(window, QStringLiteral("login-banned"));

        // The first attempt replaces the start-up message with its own outcome.
        m_client.service->setAccountBanned(kClientEmail, false);
        root->findChild<QLineEdit *>(QStringLiteral("login-email"))->setText(kClientEmail);
        root->findChild<QLineEdit *>(QStringLiteral("login-password"))->setText(kClientPassword);
        root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
        m_client.settle(container);
        delete root;
    }

    void sheetTapsConnectAndSignOutClosesTheSheet() {
        AppContainer container(m_client.overrides());
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        m_client.signIn(root);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        // Fixes the starting point: with de-1 selected, the later nl-1 can only come from the tap
        // on Netherlands.
        QCOMPARE(container.vpnServers().state().selectedServerId, QStringLiteral("de-1"));

        // Tapping another location while idle selects it and connects to it.
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        QTRY_VERIFY(root->findChild<QWidget *>(QStringLiteral("locations-sheet")));
        QTRY_VERIFY(row(root, QStringLiteral("Netherlands")));
        orvel::testing::pump(300ms); // the sheet's rise and layout
        m_client.shot(window, QStringLiteral("locations"));
        tap(row(root, QStringLiteral("Netherlands")));
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        QCOMPARE(container.vpnServers().state().selectedServerId, QStringLiteral("nl-1"));
        // The connected phase has been reached by now, so at least one connect request is expected
        // and last() has something to return. Its body shows that the choice reached the service,
        // not just the local state.
        const dev::DevRequest connect = m_client.service->requests(dev::Endpoint::Connect).last();
        QVERIFY2(connect.body.contains("nl-1"), connect.body.constData());

        // Signing out while the sheet is open closes it and shows the sign-in screen.
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        // The open sheet counts as an extra level on the navigator, so a depth of 1 after logout
        // means that only the base page is left.
        QTRY_VERIFY(root->navigator()->depth() > 1);
        QVERIFY(await(container.authController().logout()));
        QTRY_COMPARE(root->navigator()->depth(), 1);
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::idle,
                                  10000);
        m_client.settle(container);
        delete root;
    }

    // The overlay lies above every screen from the start and follows a change of language.
    void updateOverlayFollowsTheLanguage() {
        dev::DevUpdate offer;
        offer.latestVersion = QStringLiteral("9.0.0");
        m_client.service->setUpdate(offer);
        AppContainer container(m_client.overrides());
        await(awaitDone(container.preferencesReady()));
        // Pins the language so that the literal "Later" matches on any machine. It waits for the
        // preferences to be ready first, so that their loading cannot compete with this change.
        await(container.preferencesController().setLocale(QStringLiteral("en")));
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        // Built on the turn after the first frame.
        MandatoryUpdateOverlay *overlay = nullptr;
        // The macro evaluates its expression again on every poll, so the assignment repeats the
        // search until it returns a non-null overlay. The pointer is then ready for the checks
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (overlay = root->findChild<MandatoryUpdateOverlay *>(QStringLiteral("updateOverlay"))),
            5000);
        QTRY_VERIFY_WITH_TIMEOUT(overlay->isVisible(), 5000);
        auto *later = overlay->findChild<QAbstractButton *>(QStringLiteral("updateLaterButton"));
        QCOMPARE(later->text(), QStringLiteral("Later"));
        await(container.preferencesController().setLocale(QStringLiteral("ru")));
        QTRY_COMPARE(overlay->language(), QStringLiteral("ru"));
        // This is the same button pointer as before the change, so the text must be updated in
        // place. It is read without polling: once the overlay reports "ru", its button must
        // already be translated.
        QCOMPARE(later->text(), QStringLiteral("Позже"));
        m_client.settle(container);
        delete root;
    }

    void russianScreens() {
        AppContainer container(m_client.overrides());
        await(awaitDone(container.preferencesReady()));
        await(container.preferencesController().setLocale(QStringLiteral("ru")));
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        QCOMPARE(root->languageCode(), QStringLiteral("ru"));
        QCOMPARE(
            root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->accessibleName(),
            DesktopStrings::forLanguage(QStringLiteral("ru")).text(QStringLiteral("login")));
        m_client.shot(window, QStringLiteral("ru-sign-in"));
        m_client.signIn(root);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        orvel::testing::pump(200ms);
        m_client.shot(window, QStringLiteral("ru-connection-idle"));
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        QTRY_VERIFY(root->navigator()->depth() > 1);
        orvel::testing::pump(300ms);
        m_client.shot(window, QStringLiteral("ru-locations"));
        // Takes the sheet off first, so that the power button is pressed on the base page.
        root->navigator()->popUntilFirst();
        root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        orvel::testing::pump(1100ms);
        m_client.shot(window, QStringLiteral("ru-connected"));

        // Choosing English on the settings page retranslates the page on screen at once.
        root->findChild<QAbstractButton *>(QStringLiteral("open-settings"))->click();
        QTRY_VERIFY(root->findChild<QWidget *>(QStringLiteral("open-routing")));
        // Finds the visible label bearing the Russian settings title and keeps its pointer. The
        // check after the switch to English reads that same label, so the page must retranslate it
        // rather than build a new one. Hidden labels with the same text are passed over.
        auto *heading = [&]() -> QLabel * {
            for (QLabel *label : root->findChildren<QLabel *>()) {
                if (label->isVisible() &&
                    label->text() == DesktopStrings::forLanguage(QStringLiteral("ru"))
                                         .text(QStringLiteral("settingsTab"))) {
                    return label;
                }
            }
            return nullptr;
        }();
        QVERIFY(heading);
        await(container.preferencesController().setLocale(QStringLiteral("en")));
        QTRY_COMPARE(
            heading->text(),
            DesktopStrings::forLanguage(QStringLiteral("en")).text(QStringLiteral("settingsTab")));
        // Disconnects through the controller because the settings page, not the power button's
        // page, is in front.
        await(container.vlessController().disconnect());
        m_client.settle(container);
        delete root;
    }
};

// Creates the QApplication and runs the slots in order of declaration. The moc output is included
// below because the Q_OBJECT class is defined in a source file, and Qt Test finds the slots
// through its meta-object.
QTEST_MAIN(AppScreensTest)
#include "test_app_screens.moc"
