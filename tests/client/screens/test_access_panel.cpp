/*
 * Checks the access panel, the devices button and the devices dialog from outside, by pressing
 * their buttons and reading back texts and phases. Most tests fill an Account, whose operations()
 * gives the widget callbacks that read and change that same struct, so a test scripts an answer by
 * setting a field and sees the calls in its lists and counters. A Window then shows the widget in
 * a navigator, where dialogs and snack bars appear. The scripted answers are coroutines that end
 * some milliseconds later, so tests pump the event loop until the expected phase comes. One test
 * uses a real AuthController instead.
 */
#include "client/screens/access_panel.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "support/task_helpers.h"
#include "tests/client/account/account_test_support.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include <memory>

using namespace orvel;
using namespace orvel::testing;
using namespace std::chrono_literals;

namespace {

// Expected texts are looked up by key in the string table, so a new wording there does not break
// the comparisons.
QString txt(const QString &language, const char *key) {
    return DesktopStrings::forLanguage(language).text(QString::fromLatin1(key));
}

// Does nothing unless ORVEL_SCREENSHOT_DIR is set. The result of save() is not checked, so a
// picture that cannot be written does not fail a test.
void saveShot(QWidget &w, const QString &name) {
    if (const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
        w.grab().save(QStringLiteral("%1/settingspage-%2.png").arg(dir, name));
    }
}

// A fixed moment in UTC. At 14:07 on the 5th the local date is the 5th or the 6th of March in any
// time zone, so checks on the month hold wherever the tests run.
const QDateTime kSeen = QDateTime(QDate(2026, 3, 5), QTime(14, 7), QTimeZone::utc());

// The account as the tests script it: a session with three devices, and the answers of the
// device list and of removals.
struct Account {
    AccessSession session;
    // While false, the session callback answers nullopt, though `session` keeps its contents.
    bool signedIn = true;
    int days = 12;
    // Lets a test tell a real reload from a list that was merely left in place.
    int listCalls = 0;
    QString listFailure;   // an AccessFailure key; "!" throws a plain error
    QString revokeFailure; // the same for removals
    // Ids in the order they were asked for. An id is recorded even when the removal is scripted to
    // fail.
    QStringList revoked;
    // While set, removals wait, so a test can look at the dialog while one is under way.
    std::shared_ptr<bool> holdRevoke = std::make_shared<bool>(false);
    QList<QUrl> opened;
    bool openerWorks = true;

    // Adds a third device behind those of makeSession(). Tests rely on the order: index 0 is this
    // device, which cannot be removed, while 1 and 2 can.
    Account() {
        session = makeSession(kSeen);
        session.devices << AccessDevice{QStringLiteral("laptop-000000000002"),
                                        QStringLiteral("Work laptop"), QStringLiteral("windows"),
                                        kSeen.addDays(-3)};
    }

    // The parameters are taken by value because a coroutine keeps its own copies across co_await.
    // The answer is therefore the list as it was at the call, and later changes to the Account do
    // not reach a request under way.
    static QCoro::Task<QList<AccessDevice>> list(QList<AccessDevice> devices, QString failure) {
        // The pause keeps the dialog in its loading phase long enough for a test to see it.
        co_await sleepFor(5ms);
        // An exception that carries no text key, for checking what the dialog shows when the error
        // is not an AccessFailure.
        if (failure == QLatin1String("!")) {
            throw std::runtime_error("socket closed");
        }
        if (!failure.isEmpty()) {
            throw AccessFailure(failure);
        }
        co_return devices;
    }
    // Shares ownership of the flag, so the loop can go on reading it even if the Account is gone.
    // It looks again every 2ms and ends only after the test has cleared the flag.
    static QCoro::Task<> revoke(QString failure, std::shared_ptr<bool> hold) {
        co_await sleepFor(5ms);
        while (*hold) {
            co_await sleepFor(2ms);
        }
        if (!failure.isEmpty()) {
            throw AccessFailure(failure);
        }
    }

    // The callbacks capture `this` and read the fields at each call, so a test can change an
    // answer after the widget is built. For the same reason the Account has to outlive the widget;
    // the tests declare it before the Window, which is then destroyed first.
    AccountOperations operations() {
        AccountOperations ops;
        ops.session = [this]() -> std::optional<AccessSession> {
            return signedIn ? std::optional(session) : std::nullopt;
        };
        ops.remainingDays = [this] { return days; };
        ops.devices = [this] {
            ++listCalls;
            return list(session.devices, listFailure);
        };
        ops.revokeDevice = [this](QString id) {
            revoked << id;
            // The device leaves the list at the call, before the returned task has finished, so a
            // reload after the removal finds it gone. With a scripted failure the list stays
            // whole.
            if (revokeFailure.isEmpty()) {
                session.devices.removeIf([&](const AccessDevice &d) { return d.id == id; });
            }
            return revoke(revokeFailure, holdRevoke);
        };
        ops.openUrl = [this](const QUrl &url) {
            opened << url;
            return openerWorks;
        };
        ops.renewalUrl = QUrl(QStringLiteral("https://orvel-vpn.example/account"));
        return ops;
    }
};

struct Window {
    OrvelNavigator navigator;
    QWidget *home = new QWidget;
    explicit Window(QWidget *content) {
        navigator.resize(380, 660);
        auto *layout = new QVBoxLayout(home);
        layout->addWidget(content);
        // The stretch takes the spare height, which keeps the content at the top.
        layout->addStretch();
        navigator.setHome(home);
        navigator.show();
    }
    // Null when the top route is of another type. Tests use that to wait for a dialog to appear.
    template <typename T> T *topAs() { return qobject_cast<T *>(navigator.top()); }
};

} // namespace

// The class has no fields: each test builds its own account or harness, so one can run alone or in
// any order.
class TestAccessPanel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    void devicesDialogListsDevicesAndMarksThisOne_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    // Runs once for each language row. The 3 in "3 / 10" is the number of devices in the Account,
    // and the button and the dialog have to agree on it.
    void devicesDialogListsDevicesAndMarksThisOne() {
        QFETCH(QString, language);
        Account account;
        auto *button = new OrvelDevicesButton(account.operations(), language);
        Window window(button);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        QCOMPARE(button->countText(), "3 / 10");
        QCOMPARE(button->objectName(), "open-devices");
        saveShot(window.navigator, "devices-button-" + language);

        QTest::mouseClick(button, Qt::LeftButton);
        auto *dialog = window.topAs<DevicesDialog>();
        QVERIFY(dialog);
        // list() sleeps for 5ms before it answers, so right after the click the dialog must still
        // be loading.
        QCOMPARE(dialog->phase(), DevicesDialog::Phase::loading);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        QCOMPARE(dialog->countText(), "3 / 10");

        QCOMPARE(dialog->removeButton(kDeviceId), nullptr);
        QCOMPARE(dialog->rowTitle(kDeviceId), "Linux (test-host) · " + txt(language, "thisDevice"));
        // mid(1) leaves out this device, whose row has a different title and no remove button.
        for (const AccessDevice &other : account.session.devices.mid(1)) {
            QVERIFY(dialog->removeButton(other.id));
            QCOMPARE(dialog->rowTitle(other.id), other.name);
            QCOMPARE(dialog->rowSubtitle(other.id), lastSeenText(other.lastSeenAt, language));
        }
        saveShot(window.navigator, "devices-dialog-" + language);

        dialog->closeButton()->click();
        QCOMPARE(window.navigator.depth(), 1);
    }

    void lastSeenIsLocalTimeInTheInterfaceLanguage() {
        // The expected text is built from local time as well, so the test does not depend on the
        // time zone. On a machine set to UTC the English text is "Mar 5, 14:07".
        const QDateTime local = kSeen.toLocalTime();
        const QString time = local.toString(QStringLiteral("HH:mm"));
        QCOMPARE(lastSeenText(kSeen, "en"),
                 QLocale(QLocale::English).toString(local, QStringLiteral("MMM d")) + ", " + time);
        const QString ru = lastSeenText(kSeen, "ru");
        QVERIFY2(ru.startsWith(QString::number(local.date().day()) + " ") && ru.endsWith(time),
                 qPrintable(ru));
        // Only the stem of the month is compared, which fits both the short form and the full
        // "марта".
        QVERIFY2(ru.contains(QStringLiteral("мар")), qPrintable(ru));
    }

    void devicesDialogShowsTheFailureAndReloads_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("shownKey");
        // A key from the service is shown as its own text, while an error without a key is shown
        // as accessUnavailable.
        QTest::newRow("service key") << "tooManyAttempts"
                                     << "tooManyAttempts";
        QTest::newRow("other error") << "!"
                                     << "accessUnavailable";
    }
    void devicesDialogShowsTheFailureAndReloads() {
        QFETCH(QString, failure);
        QFETCH(QString, shownKey);
        Account account;
        account.listFailure = failure;
        auto *dialog = new DevicesDialog(account.operations(), "en");
        Window window(new QWidget);
        window.navigator.push(dialog, OrvelRouteKind::dialog);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::failed; }));
        QCOMPARE(dialog->failureText(), txt("en", shownKey.toLatin1()));

        // The callback reads listFailure at each call, so clearing it is enough for the next
        // request to succeed.
        account.listFailure.clear();
        dialog->refreshButton()->click();
        QCOMPARE(dialog->phase(), DevicesDialog::Phase::loading);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        QCOMPARE(account.listCalls, 2);
        QCOMPARE(dialog->devices().size(), 3);
    }

    void removingADeviceAsksThenRevokesAndReloads() {
        Account account;
        auto *dialog = new DevicesDialog(account.operations(), "en");
        Window window(new QWidget);
        window.navigator.push(dialog, OrvelRouteKind::dialog);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        const QString phone = account.session.devices.at(1).id;

        // Cancelled: nothing is removed.
        dialog->removeButton(phone)->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        window.topAs<ConfirmDialog>()->noButton()->click();
        // Leaves time for a removal started by mistake to show up in `revoked`; an immediate check
        // could miss it.
        QTest::qWait(20);
        QVERIFY(account.revoked.isEmpty());
        QCOMPARE(window.navigator.top(), dialog);

        dialog->removeButton(phone)->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        auto *confirm = window.topAs<ConfirmDialog>();
        QCOMPARE(confirm->yesButton()->text(), txt("en", "remove"));
        *account.holdRevoke = true;
        // The hold is set before this click. Otherwise the removal could be over after 5ms, before
        // the busy state is looked at.
        confirm->yesButton()->click();
        QVERIFY(pumpUntil([&] { return dialog->busy(); }));
        QVERIFY(!dialog->refreshButton()->isEnabled());
        QVERIFY(!dialog->removeButton(phone)->isEnabled());
        *account.holdRevoke = false;
        // Waits for the end of the busy state first, since the phase can still read loaded from
        // the first listing.
        QVERIFY(pumpUntil([&] { return !dialog->busy(); }));
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        QCOMPARE(account.revoked, QStringList{phone});
        QCOMPARE(dialog->countText(), "2 / 10");
        QCOMPARE(dialog->removeButton(phone), nullptr);
        QVERIFY(window.navigator.snackBarText().isEmpty());
    }

    void removingADeviceOfflineShowsTheFailureAndKeepsTheList() {
        Account account;
        account.revokeFailure = QStringLiteral("accessUnavailable");
        auto *dialog = new DevicesDialog(account.operations(), "ru");
        Window window(new QWidget);
        window.navigator.push(dialog, OrvelRouteKind::dialog);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        const QString laptop = account.session.devices.at(2).id;
        dialog->removeButton(laptop)->click();
        QVERIFY(pumpUntil([&] { return window.topAs<ConfirmDialog>() != nullptr; }));
        saveShot(window.navigator, "remove-confirm-ru");
        window.topAs<ConfirmDialog>()->yesButton()->click();
        QVERIFY(pumpUntil([&] { return !window.navigator.snackBarText().isEmpty(); }));
        QCOMPARE(window.navigator.snackBarText(), txt("ru", "accessUnavailable"));
        QVERIFY(!dialog->busy());
        // A failed removal asks for no new list: the one call is the listing made when the dialog
        // opened.
        QCOMPARE(account.listCalls, 1);
        QCOMPARE(dialog->countText(), "3 / 10");
        QVERIFY(dialog->removeButton(laptop));
        QVERIFY(dialog->removeButton(laptop)->isEnabled());
    }

    // Against the real access controller: the days come from its own count.
    void accessPanelShowsEmailAndRemainingDays_data() {
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<int>("hours");
        QTest::addColumn<QString>("shownEmail");
        QTest::addColumn<int>("days");
        // A part of a day counts as a whole one: 36 hours are 1.5 days and show as 2, 1 hour shows
        // as 1, and 24 * 30 hours show as 30.
        QTest::newRow("36 hours") << std::optional<QString>("user@example.com") << 36
                                  << "user@example.com" << 2;
        QTest::newRow("no e-mail") << std::optional<QString>() << 24 * 30 << "" << 30;
        QTest::newRow("empty e-mail") << std::optional<QString>("") << 1 << "" << 1;
    }
    void accessPanelShowsEmailAndRemainingDays() {
        QFETCH(std::optional<QString>, email);
        QFETCH(int, hours);
        QFETCH(QString, shownEmail);
        QFETCH(int, days);
        AccessHarness harness;
        AuthController &auth = harness.start();
        SessionTerms terms;
        terms.subscription = std::chrono::hours(hours);
        terms.email = email;
        harness.signIn(terms);
        auto *panel = new OrvelAccessPanel(AccountOperations::forController(&auth), "en");
        Window window(panel);
        QCOMPARE(auth.getRemainingDays(), days);
        QCOMPARE(panel->daysText(), DesktopStrings::forLanguage("en").count("days", days));
        // A missing and an empty e-mail both fall back to the general "account" text.
        QCOMPARE(panel->emailText(), shownEmail.isEmpty() ? txt("en", "account") : shownEmail);
        QCOMPARE(panel->renewButton()->objectName(), "renew-access");
        // The panel's operations were made from the harness's controller, so the panel is deleted,
        // together with the home widget that holds it, before the harness stops.
        delete window.navigator.home();
        harness.stop();
    }

    void accessPanelWithoutSessionAndRenewal() {
        Account account;
        account.signedIn = false;
        account.days = 0;
        auto *panel = new OrvelAccessPanel(account.operations(), "en");
        Window window(panel);
        QCOMPARE(panel->emailText(), txt("en", "account"));
        QCOMPARE(panel->daysText(), DesktopStrings::forLanguage("en").count("days", 0));

        panel->renewButton()->click();
        QCOMPARE(account.opened, QList<QUrl>{account.operations().renewalUrl});
        QVERIFY(window.navigator.snackBarText().isEmpty());
        // The opener now reports failure. The address is still handed to it, but the user gets a
        // snack bar.
        account.openerWorks = false;
        panel->renewButton()->click();
        QCOMPARE(window.navigator.snackBarText(), txt("en", "supportError"));
    }

    // Long texts from the service stay inside the window: the e-mail on one line, a device
    // name on two, each cut with an ellipsis and whole in the tooltip.
    void longTextsAreCutToTheirLines() {
        // Reads the label as it is drawn: its text already holds the line breaks and the ellipsis.
        // A failed check returns from this lambda only; the test goes on but is marked as failed.
        const auto checkShown = [](QLabel *label, const QString &full, int maxLines) {
            QVERIFY(label);
            const QStringList lines = label->text().split(QLatin1Char('\n'));
            QVERIFY2(lines.size() <= maxLines, qPrintable(label->text()));
            QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(label->text()));
            for (const QString &line : lines) {
                QVERIFY2(label->fontMetrics().horizontalAdvance(line) <=
                             label->contentsRect().width(),
                         qPrintable(line));
            }
            QCOMPARE(label->toolTip(), full);
        };

        Account account;
        const QString email =
            QStringLiteral("a.very.long.mailbox.name.for.testing@subscribers.orvel-vpn.example");
        account.session.email = email;
        const QString name = QStringLiteral("Conference room workstation on the third floor "
                                            "next to the kitchen, left of the window");
        account.session.devices[1].name = name;
        auto *panel = new OrvelAccessPanel(account.operations(), "en");
        Window window(panel);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        // Lets pending layout events run, since the cut depends on the width the label ends up
        // with.
        pump(10ms);
        // emailText() gives the whole address even though the label shows it cut, so the label is
        // looked up separately.
        QCOMPARE(panel->emailText(), email);
        checkShown(panel->findChild<QLabel *>(QStringLiteral("access-email")), email, 1);

        auto *dialog = new DevicesDialog(account.operations(), "en");
        window.navigator.push(dialog, OrvelRouteKind::dialog);
        QVERIFY(pumpUntil([&] { return dialog->phase() == DevicesDialog::Phase::loaded; }));
        pump(10ms);
        const QString id = account.session.devices.at(1).id;
        QCOMPARE(dialog->rowTitle(id), name);
        checkShown(dialog->findChild<QLabel *>(QStringLiteral("device-name-") + id), name, 2);
        saveShot(window.navigator, "devices-dialog-long-name");
    }
};

QTEST_MAIN(TestAccessPanel)
#include "test_access_panel.moc"
