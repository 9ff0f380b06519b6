/*
 * Runs the app's root widget against a container built from a test fixture and checks which home
 * it shows: loading, login, shell or the preferences error. The fixture is started and stopped
 * around each test, and its overrides give the container the data folder and secrets store that
 * the test controls. A gate on that store holds back the restore of a saved session, so a test can
 * look at the loading state for as long as it needs. Each test that builds a container settles it
 * before it goes out of scope.
 */
#include "client/screens/desktop_strings.h"
#include "client/screens/lumo_app.h"

#include "client/screens/client_fixture.h"

#include "client/locations/flag_cache_service.h"
#include "client/screens/navigator.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

// Notes that a widget has been painted.
class PaintSeen : public QObject {
public:
    // The flag belongs to the caller and has to outlive this filter, which writes through the
    // pointer on each paint.
    PaintSeen(QWidget *widget, bool *painted) : m_painted(painted) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            *m_painted = true;
        }
        // False passes the event on, so the watched widget still paints itself.
        return false;
    }

private:
    bool *m_painted;
};

class LumoAppTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;

private slots:
    void initTestCase() { QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError())); }
    void init() { m_client.start(); }
    void cleanup() { m_client.stop(); }

    // Russian is followed from the system when nothing is stored; German and the "C" locale fall
    // back to English. A stored choice wins in both directions.
    void localeResolution_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::newRow("german system") << ""
                                       << "de_DE"
                                       << "en";
        QTest::newRow("russian system") << ""
                                        << "ru_RU"
                                        << "ru";
        QTest::newRow("stored wins") << "ru"
                                     << "en_US"
                                     << "ru";
        QTest::newRow("stored english") << "en"
                                        << "ru_RU"
                                        << "en";
        QTest::newRow("no system locale") << ""
                                          << "C"
                                          << "en";
    }
    void localeResolution() {
        QFETCH(QString, stored);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        // The table has plain strings, so an empty one is turned into "no stored choice" here.
        const std::optional<QString> choice =
            stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
        QCOMPARE(LumoApp::resolveLocale(choice, QLocale(system)), expected);
    }

    void theLoadingScreenIsPaintedBeforeAnythingStarts() {
        // Store operations wait at the gate, so a started read is seen even before it ends.
        Completion<> gate;
        // The gate goes in before the container exists, so that no store operation can get past
        // it.
        m_client.secrets->setGate(gate);
        AppContainer container(m_client.overrides());
        QWidget window;
        window.resize(380, 660);
        bool painted = false;
        // Empty until the callback runs, which tells "not called yet" from "called, and nothing
        // was painted".
        std::optional<bool> paintedAtStart;
        std::optional<int> storeStepsAtStart;
        LumoApp::Screens screens;
        // Copies the values at the moment of the call. Reading them after the wait below would be
        // too late, as the loop may have painted or started a read by then.
        screens.afterFirstFrame = [&] {
            paintedAtStart = painted;
            // Operations held at the gate and those already logged both count as started.
            storeStepsAtStart = m_client.secrets->waiting() + int(m_client.secrets->log().size());
        };
        auto *root = new LumoApp(container, screens, &window);
        root->setGeometry(0, 0, 380, 660);
        QCOMPARE(root->home(), LumoApp::Home::loading);
        // The filter has to be in place before show(), or the first paint could be missed.
        PaintSeen seen(root->homeWidget(), &painted);
        window.show();
        QTRY_VERIFY(paintedAtStart.has_value());
        QVERIFY(*paintedAtStart);
        QCOMPARE(*storeStepsAtStart, 0);
        // Then the protected-store read starts, and the sign-in screen follows it.
        QTRY_VERIFY(m_client.secrets->waiting() > 0);
        QCOMPARE(root->home(), LumoApp::Home::loading);
        // The gate is removed before it is completed, so operations that start as a result of the
        // release do not meet it.
        m_client.secrets->setGate(std::nullopt);
        gate.complete();
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        m_client.settle(container);
        // Deleted by hand while the container it refers to and the paint filter are both still
        // alive.
        delete root;
    }

    void loadsThenSignsInAndSignOutClosesWhatWasOpen() {
        AppContainer container(m_client.overrides());
        LumoApp app(container, {});
        app.resize(380, 660);
        QCOMPARE(app.home(), LumoApp::Home::loading);
        // A screen reader hears the table's text, in the language in use.
        app.setSystemLocale(QLocale(QLocale::Russian));
        QCOMPARE(app.homeWidget()->accessibleName(),
                 DesktopStrings(QStringLiteral("ru")).text(QStringLiteral("loading")));
        app.setSystemLocale(QLocale(QLocale::English));
        QCOMPARE(app.homeWidget()->accessibleName(),
                 DesktopStrings(QStringLiteral("en")).text(QStringLiteral("loading")));
        QTRY_COMPARE(app.home(), LumoApp::Home::login);
        QVERIFY(app.findChild<QWidget *>(QStringLiteral("login-email")));

        QVERIFY(await(container.authController().login(kClientEmail, kClientPassword)));
        QTRY_COMPARE(app.home(), LumoApp::Home::shell);
        QWidget *shell = app.homeWidget();

        // A refreshed session keeps the same shell.
        QVERIFY(await(container.authController().refreshAccess()));
        // Comparing pointers shows that the widget was kept, not rebuilt with the same look.
        QCOMPARE(app.homeWidget(), shell);

        auto *dialog = new QLabel(QStringLiteral("open dialog"));
        app.navigator()->push(dialog, OrvelRouteKind::dialog);
        // The home counts as one route, so the shell and the dialog make 2.
        QCOMPARE(app.navigator()->depth(), 2);
        QVERIFY(await(container.authController().logout()));
        QTRY_COMPARE(app.navigator()->depth(), 1);
        // Checked without a retry: once the dialog is gone, the sign-in screen must already be in
        // place.
        QCOMPARE(app.home(), LumoApp::Home::login);
        m_client.settle(container);
    }

    void followsTheStoredLanguage() {
        AppContainer container(m_client.overrides());
        LumoApp app(container, {});
        // German has no table of its own here and resolves to English, so the later switch to
        // Russian can come only from the stored setting.
        app.setSystemLocale(QLocale(QStringLiteral("de_DE")));
        QTRY_COMPARE(app.home(), LumoApp::Home::login);
        QCOMPARE(app.languageCode(), QStringLiteral("en"));
        await(container.preferencesController().setLocale(QStringLiteral("ru")));
        QCOMPARE(app.languageCode(), QStringLiteral("ru"));
        // Looked up after the switch, so the check holds whether the screen was rebuilt or just
        // given new texts.
        auto *submit = app.findChild<QWidget *>(QStringLiteral("login-submit"));
        QVERIFY(submit);
        QCOMPARE(submit->accessibleName(),
                 DesktopStrings::forLanguage(QStringLiteral("ru")).text(QStringLiteral("login")));
        m_client.settle(container);
    }

    void unreadableSettingsShowTheError() {
        QDir().mkpath(m_client.dataFolder());
        QFile config(m_client.dataFolder() + QStringLiteral("/config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Valid JSON, but an array at the top level. The file is written before the container is
        // built, so the first load of the preferences meets it.
        config.write("[1, 2]");
        config.close();
        // The saved session is still being restored when the preferences fail: loading stays
        // until both gates are through.
        Completion<> restoreHeld;
        m_client.secrets->setGate(restoreHeld);
        AppContainer container(m_client.overrides());
        LumoApp app(container, {});
        QTRY_VERIFY(container.preferencesReady().isFailed());
        // Gives the app time to leave the loading screen too early, which the next checks would
        // catch.
        orvel::testing::pump(50ms);
        QVERIFY(!container.authReady().isDone());
        QCOMPARE(app.home(), LumoApp::Home::loading);
        m_client.secrets->setGate(std::nullopt);
        restoreHeld.complete();
        QTRY_COMPARE(app.home(), LumoApp::Home::preferencesError);
        auto *text = app.findChild<QLabel *>(QStringLiteral("preferences-error-text"));
        QVERIFY(text);
        QVERIFY(text->text().startsWith(QStringLiteral("Could not load preferences.\n")));
        // Something must follow the fixed first line, so that the reason for the failure is shown
        // too.
        QVERIFY(text->text().size() > QStringLiteral("Could not load preferences.\n").size());
        m_client.settle(container);
    }
};

// The test class is declared in a .cpp, so its moc output has to be included below for Q_OBJECT to
// link.
QTEST_MAIN(LumoAppTest)
#include "test_lumo_app.moc"
