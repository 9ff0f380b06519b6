/*
 * Drives the settings page inside a shown navigator window and checks what it displays, what
 * reaches the settings controller and in which order it calls the operations it was given. Those
 * operations are scripted: they answer from plain fields and short sleeping coroutines, and write
 * what happened back into the same object. The page acts through coroutines, so a test triggers
 * something, pumps the event loop until the result shows, and only then compares. The scripted
 * object has to be created before the window and stay in place, because the operations point back
 * into it.
 */
#include "client/screens/diagnostics_dialog.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/settings/settings_controller.h"
#include "client/settings/settings_repository.h"
#include "support/task_helpers.h"
#include "tests/client/account/account_test_support.h"
#include "tests/client/settings/settings_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace orvel;
using namespace orvel::testing;
using namespace std::chrono_literals;

namespace {

// Looks expected text up by key in the strings of the given language, so the tests check which
// string the page picked rather than its wording.
QString txt(const QString &language, const char *key) {
    return DesktopStrings::forLanguage(language).text(QString::fromLatin1(key));
}

// Does nothing unless the environment variable names a folder. The result of the save is ignored,
// so a picture that can't be written does not fail a test.
void saveShot(QWidget &w, const QString &name) {
    if (const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
        w.grab().save(QStringLiteral("%1/settingspage-%2.png").arg(dir, name));
    }
}

// Everything outside the page, scripted; `events` records the order of what the page did.
struct Outside {
    // Has no repository behind it. Tests that check saving point `ops.settings` at their own
    // controller instead.
    SettingsController settings{nullptr};
    AccessSession session = makeSession(QDateTime::currentDateTimeUtc());
    // An empty optional means the system language; otherwise it holds a code such as "ru".
    std::optional<QString> localeCode;
    QList<std::optional<QString>> localeChoices;
    QStringList events;
    // What `logout` returns when it doesn't throw. With `logoutThrows` set this value is not
    // looked at, since the throw comes first.
    bool logoutConfirmed = true;
    bool logoutThrows = false;
    int routingOpened = 0;

    // Takes a pointer as a parameter instead of being a capturing lambda: parameters are kept in
    // the coroutine frame across the sleep, while captures would live in a closure that may be
    // gone on resumption. The sleep separates start from finish, so a caller that didn't wait
    // would record "disconnect", "logout", "disconnected" instead of finishing the disconnect
    // first.
    static QCoro::Task<> disconnect(QStringList *events) {
        co_await sleepFor(5ms);
        *events << QStringLiteral("disconnected");
    }
    // Throws after the sleep, so the error reaches the page through the awaited task and not from
    // the call itself. In that case "signedOut" is never recorded.
    static QCoro::Task<bool> logout(QStringList *events, bool confirmed, bool throws) {
        co_await sleepFor(5ms);
        if (throws) {
            throw std::runtime_error("keychain locked");
        }
        *events << QStringLiteral("signedOut");
        co_return confirmed;
    }
    static QCoro::Task<QList<AccessDevice>> noDevices() { co_return QList<AccessDevice>{}; }
    static QCoro::Task<> nothing() { co_return; }

    // The lambdas hold `this`, so the object must not be moved and must outlive the page that
    // receives them. Diagnostics, tray and quit are left unset here; the tests that need them fill
    // them in before building the window.
    OrvelSettingsPage::Operations operations() {
        OrvelSettingsPage::Operations ops;
        ops.account.session = [this]() -> std::optional<AccessSession> { return session; };
        ops.account.remainingDays = [] { return 30; };
        ops.account.devices = [] { return noDevices(); };
        ops.account.revokeDevice = [](QString) { return nothing(); };
        ops.account.openUrl = [](const QUrl &) { return true; };
        ops.account.renewalUrl = QUrl(QStringLiteral("https://orvel-vpn.example"));
        ops.settings = &settings;
        ops.language.localeCode = [this] { return localeCode; };
        // Records the choice and also makes it current, so a later read of `localeCode` agrees
        // with what was just chosen.
        ops.language.setLocale = [this](std::optional<QString> code) {
            localeChoices << code;
            localeCode = code;
        };
        // Logs the request at the moment of the call; the coroutine logs the completion later. The
        // same split is used for `logout`.
        ops.disconnect = [this] {
            events << QStringLiteral("disconnect");
            return disconnect(&events);
        };
        ops.logout = [this] {
            events << QStringLiteral("logout");
            return logout(&events, logoutConfirmed, logoutThrows);
        };
        ops.openRouting = [this] { ++routingOpened; };
        return ops;
    }
};

// Diagnostics sources that answer after a while: the core with a version, the log unreadable.
QCoro::Task<CoreVersion> slowCore(std::chrono::milliseconds delay) {
    co_await sleepFor(delay);
    co_return CoreVersion{QStringLiteral("9.9.9"), QStringLiteral("go1.24.11 windows/amd64")};
}
QCoro::Task<FailureLogRead> unreadableLog() {
    co_await sleepFor(5ms);
    co_return FailureLogRead{FailureLogRead::Status::unreadable, {}};
}

// Fills the log with identical entries up to the report's limit. Equal entries must still be
// listed one by one, because the test counts the texts shown.
QCoro::Task<FailureLogRead> longLog() {
    co_await sleepFor(5ms);
    FailureLogRead read{FailureLogRead::Status::ok, {}};
    for (int i = 0; i < kDiagnosticsReportFailures; ++i) {
        read.entries.append(parseFailureLogLine(
            QStringLiteral("2026-12-24T22:48:04.123 adapter coreAdapterNotReady (21)")));
    }
    co_return read;
}

// Puts a page on a navigator of fixed size. `page` is a plain pointer that stops being usable once
// another home widget replaces the page.
struct Window {
    OrvelNavigator navigator;
    OrvelSettingsPage *page;
    Window(OrvelSettingsPage::Operations ops, QString language = "en") {
        // The fixed size matters to the tests that check scrolling and whether a dialog fits
        // inside the window.
        navigator.resize(380, 660);
        page = new OrvelSettingsPage(std::move(ops), std::move(language));
        navigator.setHome(page);
        navigator.show();
    }
    // Runs the event loop once more while the navigator is still alive, so short tasks that are
    // still sleeping can finish before their widgets go away.
    ~Window() { QTest::qWait(10); }
    // Gives null when the top widget is of another type, which makes it usable as a condition to
    // pump on.
    template <typename T> T *topAs() { return qobject_cast<T *>(navigator.top()); }

    // Item 4 is the custom entry, and its dialog appears only after the event loop has run. On a
    // timeout this returns null, so callers verify the pointer themselves; QVERIFY can't be used
    // here because it leaves the function without a value.
    ValueDialog *openCustomDns() {
        page->chooseDns(4);
        pumpUntil([&] { return topAs<ValueDialog>() != nullptr; });
        return topAs<ValueDialog>();
    }
};

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name
// ending in `_data`. The tests build their own scripted operations and window, so no settings
// carry over from one row to the next.
class TestSettingsPage : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests, so every page is built with the theme already in place.
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    void pageShowsEveryPanel_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    void pageShowsEveryPanel() {
        QFETCH(QString, language);
        Outside outside;
        Window window(outside.operations(), language);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        OrvelSettingsPage *page = window.page;
        // A fresh controller starts on Cloudflare, which is item 1. Other tests rely on this
        // starting point.
        QCOMPARE(page->dnsBox()->currentText(), "Cloudflare · 1.1.1.1");
        QCOMPARE(page->dnsBox()->itemText(0), txt(language, "automatic"));
        QCOMPARE(page->dnsBox()->itemText(4), txt(language, "customDns"));
        QCOMPARE(page->languageBox()->currentText(), txt(language, "systemLanguage"));
        // The scripted device list is empty, so the 2 can't come from counting that list.
        QCOMPARE(page->devicesButton()->countText(), "2 / 10");
        QCOMPARE(page->logoutButton()->text(), txt(language, "logout"));
        QCOMPARE(page->reserveRouteBox(ReserveRoute::reality)->text(), "TCP / REALITY");
        QCOMPARE(page->reserveRouteBox(ReserveRoute::websocket)->text(), "WebSocket / TLS");
        saveShot(window.navigator, "page-" + language);
        // The page is taller than the window, so a second picture is taken with the lower part
        // scrolled into view.
        if (auto *scroll = page->findChild<QScrollArea *>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            saveShot(window.navigator, "page-bottom-" + language);
        }

        QTest::mouseClick(page->routingEntry(), Qt::LeftButton);
        QCOMPARE(outside.routingOpened, 1);
        QCOMPARE(page->routingEntry()->objectName(), "open-routing");
    }

    void publicResolversAndAutomaticAreStoredAsCustomLists_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("automatic") << 0 << QStringList{};
        QTest::newRow("cloudflare") << 1 << QStringList{"1.1.1.1"};
        QTest::newRow("google") << 2 << QStringList{"8.8.8.8"};
        QTest::newRow("quad9") << 3 << QStringList{"9.9.9.9"};
    }
    void publicResolversAndAutomaticAreStoredAsCustomLists() {
        QFETCH(int, index);
        QFETCH(QStringList, stored);
        Outside outside;
        Window window(outside.operations());
        window.page->chooseDns(index);
        QVERIFY(pumpUntil(
            [&] { return outside.settings.state().protocol.dnsOption == VpnDnsOption::custom; }));
        QCOMPARE(outside.settings.state().protocol.customDns, stored);
        // The effective servers equal the stored list, so for "automatic" no default address is
        // filled in.
        QCOMPARE(outside.settings.state().protocol.dnsServers(), stored);
        QCOMPARE(window.page->dnsBox()->currentIndex(), index);
    }

    void aStoredAddressSelectsItsItem() {
        Outside outside;
        Window window(outside.operations());
        await(outside.settings.setCustomDns({"8.8.8.8"}));
        QCOMPARE(window.page->dnsBox()->currentText(), "Google · 8.8.8.8");
        await(outside.settings.setCustomDns({"10.0.0.53"}));
        QCOMPARE(window.page->dnsBox()->currentIndex(), 4);
    }

    void customDnsStoresTheTypedAddress() {
        Outside outside;
        Window window(outside.operations());
        ValueDialog *dialog = window.openCustomDns();
        QVERIFY(dialog);
        // The field starts with the server currently in use, here the Cloudflare default.
        QCOMPARE(dialog->field()->text(), "1.1.1.1");
        saveShot(window.navigator, "custom-dns-en");
        // The surrounding spaces are there to be trimmed; the stored value must be the bare
        // address.
        dialog->field()->setText("  2001:db8::53 ");
        dialog->save();
        QVERIFY(pumpUntil([&] {
            return outside.settings.state().protocol.customDns == QStringList{"2001:db8::53"};
        }));
        // Depth 1 means only the page is left, so a successful save has also closed the dialog.
        QCOMPARE(window.navigator.depth(), 1);
        QCOMPARE(window.page->dnsBox()->currentIndex(), 4);
        QCOMPARE(window.page->dnsBox()->currentText(), txt("en", "customDns"));
    }

    // Only a plain address passes. A three-part form such as 1.1.1, which some parsers expand to a
    // full address, is refused, and so are brackets and zone suffixes. Blank input is an error
    // too, not another way to choose "automatic".
    void customDnsRefusesWhatIsNotAnAddress_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("host name") << "dns.google";
        QTest::newRow("three parts") << "1.1.1";
        QTest::newRow("octet too big") << "1.1.1.256";
        QTest::newRow("five parts") << "1.1.1.1.1";
        QTest::newRow("bracketed") << "[2001:db8::1]";
        QTest::newRow("zone") << "fe80::1%eth0";
        QTest::newRow("empty") << "   ";
    }
    void customDnsRefusesWhatIsNotAnAddress() {
        QFETCH(QString, input);
        Outside outside;
        Window window(outside.operations(), "ru");
        ValueDialog *dialog = window.openCustomDns();
        QVERIFY(dialog);
        dialog->field()->setText(input);
        dialog->save();
        QVERIFY(dialog->showsError());
        QCOMPARE(dialog->errorLabel()->text(), txt("ru", "invalidDns"));
        QVERIFY(dialog->errorLabel()->isVisible());
        // A refused value keeps the dialog open, so the input can be corrected.
        QCOMPARE(window.navigator.top(), dialog);
        // Only one row takes the picture; otherwise each row would overwrite the same file.
        if (QTest::currentDataTag() == QLatin1String("three parts")) {
            saveShot(window.navigator, "custom-dns-invalid-ru");
        }

        // Cancelling keeps the stored value and shows its item again.
        dialog->cancel();
        QVERIFY(pumpUntil([&] { return window.navigator.depth() == 1; }));
        // Gives the page a moment to react after the dialog has left the navigator. The option
        // must still be `cloudflare`, not `custom` holding the same address, which shows that
        // nothing was written.
        QTest::qWait(5);
        QCOMPARE(window.page->dnsBox()->currentIndex(), 1);
        QCOMPARE(outside.settings.state().protocol.dnsOption, VpnDnsOption::cloudflare);
    }

    // The last row has eight groups (2001, db8, 1, 53, 1, 2, 3, 4) and also a "::", which leaves
    // no group for the "::" to stand for. A leading zero is refused because some parsers read such
    // an octet as octal.
    void dnsAddressCheck_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ipv4") << "9.9.9.9" << true;
        QTest::newRow("ipv4 zero") << "0.0.0.0" << true;
        QTest::newRow("leading zero") << "01.1.1.1" << false;
        QTest::newRow("sign") << "+1.1.1.1" << false;
        QTest::newRow("ipv6 short") << "::1" << true;
        QTest::newRow("ipv6 mapped") << "::ffff:192.0.2.1" << true;
        QTest::newRow("ipv6 bad") << "2001:db8:::1" << false;
        QTest::newRow("ipv6 port") << "2001:db8::1:53:1:2:3:4" << false;
    }
    void dnsAddressCheck() {
        QFETCH(QString, input);
        QFETCH(bool, accepted);
        const std::optional<QString> out = checkDnsAddress(input);
        QCOMPARE(out.has_value(), accepted);
        // An accepted address comes back exactly as typed, with no rewriting into another
        // notation.
        if (accepted) {
            QCOMPARE(*out, input);
        }
    }

    // Covers both directions: a click on the box changes the settings, and a change in the
    // settings ticks the box. Switching one route must leave the other alone, and no message may
    // appear while saving works.
    void reserveRoutesFollowTheSettings() {
        Outside outside;
        Window window(outside.operations());
        QCheckBox *websocket = window.page->reserveRouteBox(ReserveRoute::websocket);
        QVERIFY(!websocket->isChecked());
        websocket->click();
        QVERIFY(pumpUntil([&] {
            return outside.settings.state().reserveRoutes.contains(ReserveRoute::websocket);
        }));
        QVERIFY(!outside.settings.state().reserveRoutes.contains(ReserveRoute::reality));
        await(outside.settings.setReserveRoute(ReserveRoute::reality, true));
        QVERIFY(window.page->reserveRouteBox(ReserveRoute::reality)->isChecked());
        websocket->click();
        QVERIFY(pumpUntil([&] {
            return !outside.settings.state().reserveRoutes.contains(ReserveRoute::websocket);
        }));
        QVERIFY(window.navigator.snackBarText().isEmpty());
    }

    void aBackupRouteThatCannotBeSavedStaysTickedAndSaysSo() {
        StoreFolder dir;
        SettingsController settings(std::make_shared<SettingsRepository>(dir.open()));
        Outside outside;
        OrvelSettingsPage::Operations ops = outside.operations();
        // Must be set before the operations are moved into the window. The controller and the
        // folder are declared before the window, so they outlive the page that uses them.
        ops.settings = &settings;
        Window window(std::move(ops));
        // Writes are blocked only after the page is up, so the click is the first thing to meet
        // the failure.
        QVERIFY(dir.blockWrites());
        QCheckBox *reality = window.page->reserveRouteBox(ReserveRoute::reality);
        reality->click();
        QVERIFY(pumpUntil([&] { return !window.navigator.snackBarText().isEmpty(); }));
        QCOMPARE(window.navigator.snackBarText(), txt("en", "storageError"));
        QVERIFY(settings.state().reserveRoutes.contains(ReserveRoute::reality));
        QVERIFY(reality->isChecked());
    }

    void connectOptionSwitchesFollowAndStoreTheRules() {
        StoreFolder dir;
        SettingsController settings(std::make_shared<SettingsRepository>(dir.open()));
        Outside outside;
        OrvelSettingsPage::Operations ops = outside.operations();
        ops.settings = &settings;
        Window window(std::move(ops));
        OrvelSwitch *launch = window.page->connectOnLaunchSwitch();
        OrvelSwitch *network = window.page->reconnectOnNetworkChangeSwitch();
        QVERIFY(!launch->isChecked());
        QVERIFY(network->isChecked());
        // A change made elsewhere shows.
        await(settings.updateAutoConnect(AutoConnectRules{}.copyWith({.connectOnBoot = true})));
        QVERIFY(window.page->connectOnBootSwitch()->isChecked());
        launch->click();
        QVERIFY(pumpUntil([&] { return settings.state().autoConnect.connectOnLaunch; }));
        // Opens the folder through a new repository, so the value is read from storage and not
        // from the controller's memory.
        QCOMPARE(SettingsRepository(dir.open()).loadAutoConnect().connectOnLaunch, true);

        // A save that fails: the new state stays (as for every setting) and the page says so.
        QVERIFY(dir.blockWrites());
        network->click();
        QVERIFY(pumpUntil([&] { return !window.navigator.snackBarText().isEmpty(); }));
        QCOMPARE(window.navigator.snackBarText(), txt("en", "storageError"));
        QVERIFY(!settings.state().autoConnect.reconnectOnNetworkChange);
        QVERIFY(!network->isChecked());
    }

    void languageChoiceStoresTheCode() {
        Outside outside;
        outside.localeCode = QStringLiteral("ru");
        Window window(outside.operations(), "ru");
        QCOMPARE(window.page->languageBox()->currentText(), QStringLiteral("Русский"));
        // Item 2 is English and item 0 the system language, so the recorded choices are "en"
        // followed by an empty optional, in that order.
        window.page->chooseLanguage(2);
        window.page->chooseLanguage(0);
        QCOMPARE(outside.localeChoices,
                 (QList<std::optional<QString>>{QStringLiteral("en"), std::nullopt}));
        QCOMPARE(window.page->languageBox()->currentIndex(), 0);
        // Switching the page's language rewrites the item texts but must keep both selections.
        window.page->setLanguage("en");
        QCOMPARE(window.page->languageBox()->currentText(), txt("en", "systemLanguage"));
        QCOMPARE(window.page->dnsBox()->currentText(), "Cloudflare · 1.1.1.1");
    }

    void cancellingSignOutChangesNothing() {
        Outside outside;
        Window window(outside.operations());
        window.page->logoutButton()->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        window.topAs<ConfirmDialog>()->noButton()->click();
        // There is no event to wait for when nothing should happen, so this waits a fixed time,
        // longer than the two 5 ms sleeps of a scripted disconnect and sign-out together.
        QTest::qWait(30);
        QVERIFY(outside.events.isEmpty());
        QCOMPARE(window.navigator.depth(), 1);
    }

    // "disconnected" must come before "logout": the page has to wait for the connection to end,
    // not just ask for it. In the pending row sign-out completes but returns false, which brings
    // up a message. In the last row it throws, so "signedOut" is missing.
    void signOutDisconnectsFirst_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QString>("snackKey");
        QTest::addColumn<QStringList>("events");
        const QStringList all{"disconnect", "disconnected", "logout", "signedOut"};
        QTest::newRow("confirmed") << true << false << "" << all;
        QTest::newRow("pending") << false << false << "deviceRemovalPending" << all;
        QTest::newRow("store failed") << true << true << "storageError"
                                      << QStringList{"disconnect", "disconnected", "logout"};
    }
    void signOutDisconnectsFirst() {
        QFETCH(bool, confirmed);
        QFETCH(bool, throws);
        QFETCH(QString, snackKey);
        QFETCH(QStringList, events);
        Outside outside;
        outside.logoutConfirmed = confirmed;
        outside.logoutThrows = throws;
        Window window(outside.operations());
        window.page->logoutButton()->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        if (QTest::currentDataTag() == QLatin1String("confirmed")) {
            saveShot(window.navigator, "logout-confirm-en");
        }
        QCOMPARE(window.topAs<ConfirmDialog>()->yesButton()->text(), txt("en", "logout"));
        window.topAs<ConfirmDialog>()->yesButton()->click();
        QVERIFY(pumpUntil([&] { return outside.events.size() == events.size(); }));
        // In the row that throws, the expected count is reached at "logout", about 5 ms before the
        // error arrives. The extra wait lets the message appear and would also expose an
        // unexpected further event.
        QTest::qWait(20);
        QCOMPARE(outside.events, events);
        // An empty key stands for no message at all.
        QCOMPARE(window.navigator.snackBarText(),
                 snackKey.isEmpty() ? QString() : txt("en", snackKey.toLatin1()));
    }

    void russianScreens() {
        Outside outside;
        Window window(outside.operations(), "ru");
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        ValueDialog *dialog = window.openCustomDns();
        QVERIFY(dialog);
        saveShot(window.navigator, "custom-dns-ru");
        dialog->cancel();
        // The first dialog has to be gone before sign-out is asked for, so that the next top
        // widget is the confirmation.
        QVERIFY(pumpUntil([&] { return window.navigator.depth() == 1; }));
        window.page->logoutButton()->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        saveShot(window.navigator, "logout-confirm-ru");
        QCOMPARE(window.topAs<ConfirmDialog>()->noButton()->text(), txt("ru", "cancel"));
        window.topAs<ConfirmDialog>()->noButton()->click();
        QTest::qWait(20);
        QVERIFY(outside.events.isEmpty());
    }

    // Without a notification area the window is the only way out: the page offers Quit. With
    // one, it says that closing the window leaves the client running there.
    void quitWhereThereIsNoNotificationArea_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("notification area") << true;
        QTest::newRow("none") << false;
    }
    void quitWhereThereIsNoNotificationArea() {
        QFETCH(bool, tray);
        Outside outside;
        OrvelSettingsPage::Operations ops = outside.operations();
        int quits = 0;
        ops.trayAvailable = [tray] { return tray; };
        ops.quit = [&quits] { ++quits; };
        Window window(std::move(ops), QStringLiteral("ru"));
        // Visibility is asked relative to the page, so the answer doesn't depend on whether the
        // window itself is already on screen.
        QCOMPARE(window.page->quitButton()->isVisibleTo(window.page), !tray);
        QCOMPARE(window.page->trayHint()->isVisibleTo(window.page), tray);
        const DesktopStrings ru(QStringLiteral("ru"));
        QCOMPARE(window.page->quitButton()->accessibleName(), ru.text(QStringLiteral("quit")));
        QCOMPARE(window.page->trayHint()->text(), ru.text(QStringLiteral("trayHint")));
        if (!tray) {
            window.page->quitButton()->click();
            QCOMPARE(quits, 1);
        }
    }

    // The entry opens the diagnostics; a copy asked for while the core is still answering waits
    // for its answer; Escape closes the dialog and gives the keyboard back to the entry.
    void diagnosticsFromTheEntry_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    void diagnosticsFromTheEntry() {
        QFETCH(QString, language);
        Outside outside;
        OrvelSettingsPage::Operations ops = outside.operations();
        ops.diagnostics.clientVersion = QStringLiteral("1.0.17+18");
        // Far slower than the 5 ms log, so the dialog is still checking when the copy is requested
        // below.
        ops.diagnostics.coreVersion = [] { return slowCore(300ms); };
        ops.diagnostics.failureLog = [] { return unreadableLog(); };
        ops.diagnostics.context = [] {
            DiagnosticsContext context;
            context.signedIn = true;
            context.email = QStringLiteral("someone@mail.example");
            context.connection = QStringLiteral("idle");
            return context;
        };
        Window window(std::move(ops), language);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        OrvelTapSurface *entry = window.page->diagnosticsEntry();
        QCOMPARE(entry->objectName(), QStringLiteral("open-diagnostics"));
        QCOMPARE(entry->accessibleName(), txt(language, "diagnostics"));
        // Focus is set and the entry opened by key, so that there is a definite widget for the
        // focus to return to at the end.
        entry->setFocus();
        QTest::keyClick(entry, Qt::Key_Return);
        QVERIFY(pumpUntil([&] { return window.topAs<DiagnosticsDialog>() != nullptr; }));
        DiagnosticsDialog *dialog = window.topAs<DiagnosticsDialog>();
        QCOMPARE(dialog->coreText(), txt(language, "diagnosticsChecking"));
        // Cleared first, so the text read later can only have come from this copy.
        QGuiApplication::clipboard()->clear();
        dialog->copyReport();
        // The copy must still be pending here, since the core has not answered; it completes only
        // once the version is known.
        QVERIFY(!dialog->copied().isDone());
        QVERIFY(pumpUntil([&] { return dialog->copied().isDone(); }));
        QCOMPARE(dialog->corePhase(), DiagnosticsDialog::CorePhase::done);
        QCOMPARE(dialog->coreText(), QStringLiteral("9.9.9"));
        QCOMPARE(dialog->emptyText(), txt(language, "diagnosticsLogUnreadable"));
        const QString report = QGuiApplication::clipboard()->text();
        QVERIFY2(report.contains(
                     QStringLiteral("VPN engine: sing-box 9.9.9 (go1.24.11 windows/amd64)\n")),
                 qPrintable(report));
        QVERIFY(report.contains(QStringLiteral("  the failure log could not be read\n")));
        QVERIFY(report.contains(QStringLiteral("Account: signed in, e-mail at mail.example\n")));
        QVERIFY(!report.contains(QStringLiteral("someone")));
        QCOMPARE(window.navigator.snackBarText(), txt(language, "reportCopied"));
        saveShot(window.navigator, "diagnostics-" + language);
        QVERIFY(window.navigator.handleBack());
        QVERIFY(pumpUntil([&] { return window.navigator.depth() == 1; }));
        QCOMPARE(QApplication::focusWidget(), entry);
    }

    // However many long failures there are, the dialog stays inside the window with its buttons
    // in view; what does not fit scrolls, by the keyboard too.
    void longFailuresScrollAndTheButtonsStay() {
        Outside outside;
        OrvelSettingsPage::Operations ops = outside.operations();
        ops.diagnostics.clientVersion = QStringLiteral("1.0.17+18");
        ops.diagnostics.coreVersion = [] { return slowCore(5ms); };
        ops.diagnostics.failureLog = [] { return longLog(); };
        Window window(std::move(ops), QStringLiteral("ru"));
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        window.page->openDiagnostics();
        QVERIFY(pumpUntil([&] { return window.topAs<DiagnosticsDialog>() != nullptr; }));
        DiagnosticsDialog *dialog = window.topAs<DiagnosticsDialog>();
        // Both answers have to be in before measuring, because each can change the height of the
        // content.
        QVERIFY(pumpUntil([&] {
            return dialog->failuresLoaded() &&
                   dialog->corePhase() == DiagnosticsDialog::CorePhase::done;
        }));
        // Lets the layout settle before positions are compared.
        QTest::qWait(50);
        // The log holds as many entries as a report may carry, but the dialog lists only up to its
        // own limit.
        QCOMPARE(dialog->failureTexts().size(), kDiagnosticsShownFailures);
        // Translates the dialog's rectangle into the navigator's coordinates, so the two can be
        // compared directly.
        const QRect inWindow(dialog->mapTo(&window.navigator, QPoint(0, 0)), dialog->size());
        QVERIFY(window.navigator.rect().contains(inWindow));
        for (QWidget *button : {static_cast<QWidget *>(dialog->copyButton()),
                                static_cast<QWidget *>(dialog->closeButton())}) {
            QVERIFY(button->isVisible());
            QVERIFY(dialog->rect().contains(
                QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())));
        }
        QScrollBar *bar = dialog->scrollArea()->verticalScrollBar();
        // A range above zero proves that the content really overflows; without that the key checks
        // below would show nothing.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        saveShot(window.navigator, "diagnostics-long-ru");
        // The keys go to a button and not to the scroll area, so the dialog itself has to turn
        // them into scrolling.
        dialog->copyButton()->setFocus();
        QTest::keyClick(dialog->copyButton(), Qt::Key_PageDown);
        QVERIFY(bar->value() > 0);
        QTest::keyClick(dialog->copyButton(), Qt::Key_PageUp);
        QCOMPARE(bar->value(), 0);
        QTest::keyClick(dialog->copyButton(), Qt::Key_End);
        QCOMPARE(bar->value(), bar->maximum());
        QTest::keyClick(dialog->copyButton(), Qt::Key_Home);
        QCOMPARE(bar->value(), 0);
        // The keys moved the text, not the keyboard.
        QCOMPARE(QApplication::focusWidget(), dialog->copyButton());
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QVERIFY(pumpUntil([&] { return window.navigator.depth() == 1; }));
    }

    // Sign out acts once confirmed even when the page is gone by then.
    void aConfirmedSignOutOutlivesThePage() {
        Outside outside;
        Window window(outside.operations());
        window.page->logoutButton()->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        // Fetched before the home widget is replaced, because the dialog has to stay usable after
        // that. `window.page` must not be touched from then on.
        ConfirmDialog *confirm = window.topAs<ConfirmDialog>();
        window.navigator.setHome(new QWidget);
        // Gives a deferred deletion of the old page time to happen before the answer is given.
        QTest::qWait(10);
        confirm->yesButton()->click();
        // The events live in the scripted object and not in the page, so they can still be
        // recorded and read once the page is gone.
        QVERIFY(pumpUntil([&] { return outside.events.contains(QStringLiteral("signedOut")); }));
        QCOMPARE(outside.events.first(), QStringLiteral("disconnect"));
    }
};

// Creates the QApplication that the widgets need and runs the tests. The generated moc code is
// included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
