/*
 * Checks the sign-in screen and the session retry screen from the outside, by typing, clicking and
 * reading what their controls show. Some tests put the real access controller over a scripted
 * repository; the others use Outside, which replaces the screen's operations with recorded and
 * scripted answers. A Completion held by the test keeps a request pending, so the busy state can
 * be examined before the test lets it finish. Operations refer back to the test's local objects,
 * which are therefore declared before the window that uses them. Published state reaches the
 * screen only through setAuthState, which a test calls itself or connects to the controller.
 */
#include "client/screens/login_screen.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "support/task_helpers.h"
#include "tests/client/account/account_test_support.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace orvel;
using namespace orvel::testing;
using namespace std::chrono_literals;

namespace {

// Looks the expected text up by key in the application's own strings, so a reworded text doesn't
// break a test, while a screen using the wrong key does.
QString txt(const QString &language, const char *key) {
    return DesktopStrings::forLanguage(language).text(QString::fromLatin1(key));
}

// The outside things the sign-in screen drives, scripted: answers of the sign-in, the URL
// opener and the language preference.
struct Outside {
    int logins = 0;
    QString email, password;
    std::optional<Completion<bool>> answer; // none: answer false at once
    std::optional<QString> lastError;
    QList<QUrl> opened;
    // Succeeds unless a test replaces it. It may also return false or throw, and the screen has to
    // cope with both.
    std::function<bool(const QUrl &)> opener = [](const QUrl &) { return true; };
    std::optional<QString> localeCode;
    // Keeps each choice in order. An entry without a value is the choice of the system language,
    // which is different from no choice at all.
    QList<std::optional<QString>> localeChoices;

    // Takes its argument by value, so the coroutine holds its own copy while suspended and the
    // caller's variable may go away. A Completion that fails makes the co_await throw, and the
    // task passes the exception on.
    static QCoro::Task<bool> reply(std::optional<Completion<bool>> answer) {
        if (!answer) {
            co_return false;
        }
        co_return co_await *answer;
    }

    OrvelDesktopLogin::Operations operations() {
        OrvelDesktopLogin::Operations ops;
        // The lambdas capture this, so the Outside object has to stay alive and in place as long
        // as a screen holds these operations.
        ops.login = [this](QString e, QString p) {
            ++logins;
            email = e;
            password = p;
            return reply(answer);
        };
        ops.lastError = [this] { return lastError; };
        ops.openUrl = [this](const QUrl &url) {
            // Recorded before the opener runs, so an attempt that is refused or throws still
            // counts as having reached it.
            opened << url;
            return opener(url);
        };
        ops.renewalUrl = QUrl("https://orvel-vpn.example");
        ops.supportUrl = QUrl("https://t.me/orvel_support");
        ops.language.localeCode = [this] { return localeCode; };
        ops.language.setLocale = [this](std::optional<QString> code) {
            localeChoices << code;
            // Remembers the choice so that localeCode reports it from now on. The screen's own
            // texts don't change through this; that takes a call to setLanguage.
            localeCode = code;
        };
        return ops;
    }
};

// A sign-in screen as the window shows it: the home of a navigator, 380 x 660.
struct LoginWindow {
    OrvelNavigator navigator;
    OrvelDesktopLogin *screen;

    // The state is given at construction, so a message for it can be shown without any later
    // setAuthState.
    LoginWindow(OrvelDesktopLogin::Operations ops, AuthState state, QString language = "en") {
        navigator.resize(380, 660);
        screen = new OrvelDesktopLogin(std::move(ops), std::move(state), std::move(language));
        navigator.setHome(screen);
        navigator.show();
    }
    // Never returns null: a missing control ends the run with its name, so callers use the result
    // without a check.
    template <typename T> T *find(const char *name) const {
        T *w = screen->findChild<T *>(QString::fromLatin1(name));
        if (!w) {
            qFatal("no control %s", name);
        }
        return w;
    }
    QLineEdit *email() const { return find<QLineEdit>("login-email"); }
    QLineEdit *password() const { return find<QLineEdit>("login-password"); }
    OrvelButton *submit() const { return find<OrvelButton>("login-submit"); }
    QLabel *error() const { return find<QLabel>("login-error"); }
    QLabel *stateMessage() const { return find<QLabel>("login-state-message"); }
    OrvelButton *website() const { return find<OrvelButton>("open-website"); }
    OrvelButton *support() const { return find<OrvelButton>("contact-support"); }
    // The error text shown below the fields, or the empty text when none is shown.
    QString shownError() const {
        // isVisibleTo asks whether the label would show if the screen did, so the answer doesn't
        // depend on the window already being on the display.
        return error()->isVisibleTo(screen) ? error()->text() : QString();
    }
    QString shownMessage() const {
        return stateMessage()->isVisibleTo(screen) ? stateMessage()->text() : QString();
    }
};

// Pictures for looking at the screens, when asked for.
void saveShot(QWidget &w, const QString &name) {
    // Without the variable this does nothing. With it set, the name "login-en" gives the file
    // screens-login-en.png in that folder; the folder has to exist, as save doesn't create it.
    if (const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
        w.grab().save(QStringLiteral("%1/screens-%2.png").arg(dir, name));
    }
}

} // namespace

class TestLogin : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    // Against the real access controller over a scripted service.
    void emptyPasswordShowsEmptyFieldsAndSendsNothing() {
        AccessHarness access;
        AuthController &auth = access.start();
        auto ops = OrvelDesktopLogin::forControllers(&auth, nullptr);
        LoginWindow window(ops, auth.state());
        // Only the address is filled in; the password stays empty.
        window.email()->setText("user@example.com");
        QTest::mouseClick(window.submit(), Qt::LeftButton);
        QTRY_VERIFY(!window.screen->busy());
        QCOMPARE(window.shownError(), txt("en", "emptyFields"));
        // The count shows that the empty field was caught before anything reached the service.
        QCOMPARE(access.repository->count("login"), 0);
    }

    void enterMovesOnThenSubmitsAndBusyBlocksASecondRequest() {
        AccessHarness access;
        AuthController &auth = access.start();
        LoginWindow window(OrvelDesktopLogin::forControllers(&auth, nullptr), auth.state());
        // Keyboard focus belongs to the active window, so the window must be exposed and activated
        // before hasFocus can be relied on.
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        window.navigator.activateWindow();
        // Passes published states on to the screen. With the screen as context object, the
        // connection ends when the screen is destroyed.
        QObject::connect(&auth, &AuthController::stateChanged, window.screen,
                         [&window](const AuthState &, const AuthState &next) {
                             window.screen->setAuthState(next);
                         });

        window.email()->setFocus();
        QTest::keyClicks(window.email(), "  User@Example.com ");
        QTest::keyClick(window.email(), Qt::Key_Return);
        QVERIFY(window.password()->hasFocus());
        QCOMPARE(access.repository->count("login"), 0);

        // Holds the login inside the repository until complete is called, which gives the checks
        // in between a request that is surely still running.
        Completion<> gate;
        access.repository->gate = gate;
        const QDateTime at = access.clock.nowUtc();
        access.repository->loginAnswer = [at](const FakeRepository::Call &) {
            return makeSession(at);
        };
        QTest::keyClicks(window.password(), " secret pass ");
        QTest::keyClick(window.password(), Qt::Key_Return);
        // Checked without waiting: the key press itself must make the screen busy, or a quick
        // second press could send another request.
        QVERIFY(window.screen->busy());
        QTRY_COMPARE(access.repository->count("login"), 1);
        QCOMPARE(access.repository->calls.last().email, QString("user@example.com"));
        QCOMPARE(access.repository->calls.last().password, QString(" secret pass "));

        // Busy: controls off, the button shows the progress ring instead of its text.
        QVERIFY(!window.email()->isEnabled());
        QVERIFY(!window.password()->isEnabled());
        QVERIFY(!window.submit()->isEnabled());
        QVERIFY(window.submit()->text().isEmpty());
        QVERIFY(window.submit()->findChild<QWidget *>()->isVisible());
        saveShot(window.navigator, "login-busy-en");
        // Calls submit directly, past the disabled button, so the screen's own busy check is
        // tested as well as its controls.
        window.screen->submit();
        QTest::keyClick(window.password(), Qt::Key_Return);
        // Gives a wrongly queued second request time to arrive; without the pause the count could
        // be read too early and still be one.
        QTest::qWait(20);
        QCOMPARE(access.repository->count("login"), 1);

        gate.complete();
        QTRY_VERIFY(!window.screen->busy());
        QVERIFY(auth.state().isAuthenticated());
        QVERIFY(window.shownError().isEmpty());
        QVERIFY(window.submit()->isEnabled());
        QCOMPARE(window.submit()->text(), txt("en", "login"));
    }

    void startUpErrorShowsUntilTheFirstAttempt() {
        AccessHarness access;
        // A stored session makes the controller ask for a refresh at start, and the scripted
        // refusal turns that into the error state the window opens with.
        access.store->setValue(kAccessSessionKey, R"({"remote":true,"token":"tok-1"})");
        access.repository->refreshAnswer = FakeRepository::failing("accountBanned");
        AuthController &auth = access.start();
        QCOMPARE(auth.state(), AuthState::error("accountBanned"));

        LoginWindow window(OrvelDesktopLogin::forControllers(&auth, nullptr), auth.state());
        QObject::connect(&auth, &AuthController::stateChanged, window.screen,
                         [&window](const AuthState &, const AuthState &next) {
                             window.screen->setAuthState(next);
                         });
        // The controller reached this state before the window existed, so the message comes from
        // the constructor's argument and not from the signal.
        QCOMPARE(window.shownMessage(), txt("en", "accountBanned"));
        QVERIFY(window.shownError().isEmpty());
        // Above the fields.
        QVERIFY(window.stateMessage()->geometry().bottom() < window.email()->geometry().top());

        access.repository->loginAnswer = FakeRepository::failing("invalidCredentials");
        window.email()->setText("user@example.com");
        window.password()->setText("wrong");
        window.screen->submit();
        QTRY_VERIFY(!window.screen->busy());
        QCOMPARE(access.repository->count("login"), 1);
        // The attempt replaces the start-up message: the new failure appears below the fields and
        // the old one is gone, so the two are never shown together here.
        QVERIFY(window.shownMessage().isEmpty());
        QCOMPARE(window.shownError(), txt("en", "invalidCredentials"));
    }

    void outcomeOfAnAttempt_data() {
        QTest::addColumn<int>("outcome"); // 0 false, 1 throws
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("renew");
        // A refusal without a key falls back to invalidCredentials, so the user still gets a
        // reason.
        QTest::newRow("false without key") << 0 << QString() << "invalidCredentials" << false;
        QTest::newRow("false with key") << 0 << "tooManyAttempts"
                                        << "tooManyAttempts" << false;
        // The attempt fails but the error line stays empty, unlike a refusal that has no key.
        QTest::newRow("revoked is never shown") << 0 << "sessionRevoked" << QString() << false;
        QTest::newRow("expired offers renewal") << 0 << "subscriptionExpired"
                                                << "subscriptionExpired" << true;
        // A key is set here as well, but an exception takes precedence: the screen shows
        // storageError and not the older invalidEmail.
        QTest::newRow("failure") << 1 << "invalidEmail"
                                 << "storageError" << false;
    }
    void outcomeOfAnAttempt() {
        QFETCH(int, outcome);
        QFETCH(QString, lastError);
        QFETCH(QString, shown);
        QFETCH(bool, renew);
        Outside outside;
        // An empty column stands for no key at all, because the operation tells a missing value
        // from a present one.
        outside.lastError = lastError.isEmpty() ? std::nullopt : std::optional<QString>(lastError);
        Completion<bool> answer;
        // The copy shares its state with the local variable, so finishing answer below releases
        // the login waiting on the copy.
        outside.answer = answer;
        LoginWindow window(outside.operations(), AuthState::unauthenticated());
        window.email()->setText("a@b.cd");
        window.password()->setText("pw");
        window.screen->submit();
        QVERIFY(window.screen->busy());
        if (outcome == 0) {
            answer.complete(false);
        } else {
            answer.fail(std::make_exception_ptr(std::runtime_error("store")));
        }
        QTRY_VERIFY(!window.screen->busy());
        QCOMPARE(outside.logins, 1);
        QCOMPARE(window.shownError(), shown.isEmpty() ? QString() : txt("en", shown.toLatin1()));
        // The same button serves both cases; only its text tells whether renewal is offered.
        QCOMPARE(window.website()->text(),
                 renew ? txt("en", "renew") : txt("en", "websiteAccount"));
    }

    void stateMessageFollowsThePublishedState_data() {
        QTest::addColumn<int>("variant"); // 0 unauth, 1 expired, 2 error
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        QTest::newRow("unauthenticated") << 0 << QString() << QString();
        QTest::newRow("expired") << 1 << QString() << "subscriptionExpired";
        QTest::newRow("unavailable") << 2 << "accessUnavailable"
                                     << "accessUnavailable";
        // The expected value goes through txt as well, so this row compares the message with
        // whatever the strings give for a key they don't list.
        QTest::newRow("unknown key as is") << 2 << "brandNewKey"
                                           << "brandNewKey";
        // From here on the keys leave the message empty. invalidCredentials does appear below the
        // fields after an attempt, but not as a message about the published state.
        QTest::newRow("invalid key") << 2 << "invalidKey" << QString();
        QTest::newRow("invalid credentials") << 2 << "invalidCredentials" << QString();
        QTest::newRow("revoked") << 2 << "sessionRevoked" << QString();
    }
    void stateMessageFollowsThePublishedState() {
        QFETCH(int, variant);
        QFETCH(QString, key);
        QFETCH(QString, shown);
        Outside outside;
        LoginWindow window(outside.operations(), AuthState::unauthenticated());
        // Starts from a screen without a message, so one that appears later must come from the
        // setAuthState call.
        QVERIFY(window.shownMessage().isEmpty());
        window.screen->setAuthState(variant == 0   ? AuthState::unauthenticated()
                                    : variant == 1 ? AuthState::expired()
                                                   : AuthState::error(key));
        QCOMPARE(window.shownMessage(), shown.isEmpty() ? QString() : txt("en", shown.toLatin1()));
        QCOMPARE(window.website()->text(),
                 variant == 1 ? txt("en", "renew") : txt("en", "websiteAccount"));
    }

    void linksOpenOrShowTheSupportError_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<int>("opener"); // 0 opens, 1 reports failure, 2 throws
        QTest::addColumn<bool>("reachesOpener");
        QTest::addColumn<bool>("warned");
        const QUrl support("https://t.me/orvel_support");
        const QUrl site("https://orvel-vpn.example");
        QTest::newRow("support opens") << "contact-support" << support << 0 << true << false;
        QTest::newRow("support refused") << "contact-support" << support << 1 << true << true;
        QTest::newRow("support throws") << "contact-support" << support << 2 << true << true;
        QTest::newRow("site opens") << "open-website" << site << 0 << true << false;
        QTest::newRow("site refused") << "open-website" << site << 1 << true << true;
        // The opener would succeed in this row and the next two, so the warning can only come from
        // the screen's own check of the address.
        QTest::newRow("plain http never opened")
            << "contact-support" << QUrl("http://t.me/orvel_support") << 0 << false << true;
        QTest::newRow("user info never opened")
            << "open-website" << QUrl("https://me@orvel-vpn.example") << 0 << false << true;
        QTest::newRow("no host never opened")
            << "open-website" << QUrl("https:///path") << 0 << false << true;
    }
    void linksOpenOrShowTheSupportError() {
        QFETCH(QString, button);
        QFETCH(QUrl, url);
        QFETCH(int, opener);
        QFETCH(bool, reachesOpener);
        QFETCH(bool, warned);
        Outside outside;
        outside.opener = [opener](const QUrl &) -> bool {
            if (opener == 2) {
                throw std::runtime_error("no browser");
            }
            return opener == 0;
        };
        auto ops = outside.operations();
        // Both links get the same address, so the row's button leads to it whichever of the two it
        // is.
        ops.supportUrl = ops.renewalUrl = url;
        LoginWindow window(ops, AuthState::unauthenticated());
        QTest::mouseClick(window.find<OrvelButton>(button.toLatin1()), Qt::LeftButton);
        QCOMPARE(outside.opened, reachesOpener ? QList<QUrl>{url} : QList<QUrl>{});
        QCOMPARE(window.navigator.snackBarText(), warned ? txt("en", "supportError") : QString());
        // The text shown to the user must have its placeholder already filled in.
        QVERIFY(!txt("en", "supportError").contains("{support}"));
    }

    void passwordBulletsToggleWithTheEye() {
        Outside outside;
        LoginWindow window(outside.operations(), AuthState::unauthenticated());
        QCOMPARE(window.password()->echoMode(), QLineEdit::Password);
        // The eye is an action inside the password field, so it is looked up there and triggered
        // without a mouse position.
        auto *eye = window.password()->findChild<QAction *>("login-password-visibility");
        QVERIFY(eye);
        eye->trigger();
        QCOMPARE(window.password()->echoMode(), QLineEdit::Normal);
        QVERIFY(!window.screen->passwordHidden());
        eye->trigger();
        QCOMPARE(window.password()->echoMode(), QLineEdit::Password);
    }

    void languageMenuChoosesAndTextsFollow() {
        Outside outside;
        outside.localeCode = "ru";
        LoginWindow window(outside.operations(), AuthState::unauthenticated(), "ru");
        QCOMPARE(window.submit()->text(), txt("ru", "login"));
        QCOMPARE(window.email()->placeholderText(), txt("ru", "emailHint"));
        auto *menuButton = window.find<OrvelButton>("language-menu");
        QCOMPARE(menuButton->toolTip(), txt("ru", "language"));
        QTest::mouseClick(menuButton, Qt::LeftButton);
        auto *menu = window.screen->findChild<QMenu *>("language-menu-popup");
        QVERIFY(menu);
        QStringList labels;
        QString checked;
        // Reads the labels in menu order and the object name of the checked entry. Names such as
        // language-ru stay the same in both languages, while the system entry's label is
        // translated.
        for (QAction *a : menu->actions()) {
            labels << a->text();
            if (a->isChecked()) {
                checked = a->objectName();
            }
        }
        QCOMPARE(labels, (QStringList{txt("ru", "systemLanguage"), "Русский", "English"}));
        QCOMPARE(checked, QString("language-ru"));

        window.email()->setFocus();
        menu->findChild<QAction *>("language-en")->trigger();
        menu->close();
        // One click must give exactly one choice, with the code "en".
        QCOMPARE(outside.localeChoices, (QList<std::optional<QString>>{QString("en")}));
        QVERIFY(!window.email()->hasFocus());
        // Stands in for the owner of the preference: choosing only reports the code, and the texts
        // follow once the new language is handed back.
        window.screen->setLanguage("en");
        QCOMPARE(window.submit()->text(), txt("en", "login"));
        QCOMPARE(menuButton->toolTip(), txt("en", "language"));

        QTest::mouseClick(menuButton, Qt::LeftButton);
        menu->findChild<QAction *>("language-system")->trigger();
        menu->close();
        QCOMPARE(outside.localeChoices.last(), std::nullopt);
    }

    void sessionRetryRunsItsOperations() {
        int refreshes = 0, logouts = 0;
        Completion<bool> refresh;
        bool logoutFails = false;
        // The lambdas below capture local variables by reference. They are declared before the
        // navigator, so they outlive the screen that calls them.
        SessionRetryScreen::Operations ops;
        ops.refreshAccess = [&]() {
            ++refreshes;
            return Outside::reply(refresh);
        };
        ops.logout = [&]() {
            ++logouts;
            // Finished before it is awaited, so signing out ends without the test having to
            // release it, unlike the refresh above.
            Completion<bool> c;
            if (logoutFails) {
                c.fail(std::make_exception_ptr(std::runtime_error("store")));
            } else {
                c.complete(true);
            }
            return Outside::reply(c);
        };
        OrvelNavigator navigator;
        navigator.resize(380, 660);
        auto *screen = new SessionRetryScreen(ops, "en");
        navigator.setHome(screen);
        navigator.show();
        auto *retry = screen->findChild<OrvelButton *>("session-retry");
        auto *logout = screen->findChild<OrvelButton *>("session-logout");
        QCOMPARE(screen->findChild<QLabel *>("session-retry-message")->text(),
                 txt("en", "accessUnavailable"));
        QCOMPARE(retry->text(), txt("en", "retry"));

        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(refreshes, 1);
        QVERIFY(screen->busy());
        QCOMPARE(retry->text(), txt("en", "loading"));
        QVERIFY(!retry->isEnabled() && !logout->isEnabled());
        // The try shows its progress inside the button.
        QVERIFY(screen->retryProgress()->isVisible());
        QVERIFY(retry->rect().contains(screen->retryProgress()->geometry()));
        // Called directly, past the disabled buttons: while one operation runs, neither a second
        // try nor a sign-out may start.
        screen->retry();
        screen->signOut();
        QCOMPARE(refreshes, 1);
        QCOMPARE(logouts, 0);
        // A refused refresh still ends the busy state, so the user can try again or sign out.
        refresh.complete(false);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(retry->text(), txt("en", "retry"));
        QVERIFY(!screen->retryProgress()->isVisible());

        QTest::mouseClick(logout, Qt::LeftButton);
        QTRY_COMPARE(logouts, 1);
        QVERIFY(navigator.snackBarText().isEmpty());
        // Read through the reference at the next call, so the same screen now meets a sign-out
        // that throws and must report it in the snack bar.
        logoutFails = true;
        QTest::mouseClick(logout, Qt::LeftButton);
        QTRY_COMPARE(navigator.snackBarText(), txt("en", "storageError"));
    }

    // Everything fits the fixed window in both languages, with room to spare for the longest
    // message and an error: nothing scrolls, nothing is cut.
    void screensFitTheWindow_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    void screensFitTheWindow() {
        QFETCH(QString, language);
        Outside outside;
        outside.lastError = "tooManyAttempts";
        LoginWindow window(outside.operations(), AuthState::error("accessUnavailable"), language);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        saveShot(window.navigator, "login-" + language);
        window.screen->submit();
        QTRY_VERIFY(!window.screen->busy());
        QVERIFY(!window.shownError().isEmpty());
        window.screen->setAuthState(AuthState::expired());
        // Lets the layout settle after the state change before sizes are read.
        QTest::qWait(10);
        saveShot(window.navigator, "login-error-" + language);
        auto *scroll = window.screen->findChild<QScrollArea *>();
        // A maximum of 0 means the content is no taller than the visible area, so there is nothing
        // to scroll.
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        for (auto *label : window.screen->findChildren<QLabel *>()) {
            // Only a wrapping label trades width for height. If its text needs 40 pixels at the
            // current width and the label has 30, the last line would be cut.
            if (label->isVisibleTo(window.screen) && label->wordWrap()) {
                QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                         qPrintable(label->text()));
            }
        }
        for (auto *button : window.screen->findChildren<OrvelButton *>()) {
            if (button->isVisibleTo(window.screen)) {
                // A button narrower than its size hint would cut its text. Buttons of the main
                // kind are exempt from this comparison.
                QVERIFY2(button->width() >= button->sizeHint().width() ||
                             button->kind() == OrvelButtonKind::main,
                         qPrintable(button->text()));
            }
        }

        OrvelNavigator retryWindow;
        retryWindow.resize(380, 660);
        // Empty operations are enough, since nothing is clicked here; the screen is only shown and
        // pictured.
        retryWindow.setHome(new SessionRetryScreen({}, language));
        retryWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&retryWindow));
        saveShot(retryWindow, "session-retry-" + language);
    }
};

QTEST_MAIN(TestLogin)
#include "test_login.moc"
