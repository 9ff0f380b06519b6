/*
 * Drives the update overlay with hand-made states and checks what it shows, what it asks of its
 * caller and when it stays hidden. Most tests build a state from the helpers below, hand it to a
 * Fixture, look widgets up by object name and compare their texts, visibility or size. Button, key
 * and back requests end in recorded callbacks that change no state, so the overlay stays as it was
 * until a test sets the next state itself. Two tests leave the Fixture out: one feeds the overlay
 * through a real service's signal, the other installs it in a navigator above dialogs. Time limits
 * are tested with a manual clock instead of waiting.
 */
#include "client/core/clock.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/updates/app_update_service.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimeZone>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Base data for the tests. The expected strings below repeat these versions, such as "New: v1.1.0"
// and the dismissed "1.1.0", so a change here has to be carried over to them.
AppUpdateInfo optionalInfo() {
    AppUpdateInfo info;
    info.updateAvailable = true;
    info.platform = QStringLiteral("windows");
    info.currentVersion = QStringLiteral("1.0.17");
    info.latestVersion = QStringLiteral("1.1.0");
    info.changelog = QStringLiteral("- Faster connection\n- Fixes");
    return info;
}

// Fills in nothing but the info. Download, installation, error and put-off keep their defaults,
// and a test sets just the fields it is about.
AppUpdateState stateWith(AppUpdateInfo info) {
    AppUpdateState state;
    state.info = std::move(info);
    return state;
}

// Clears updateAvailable on purpose: the overlay has to come up on updateRequired alone.
AppUpdateInfo requiredInfo() {
    AppUpdateInfo info = optionalInfo();
    info.updateAvailable = false;
    info.updateRequired = true;
    return info;
}

// Records what the overlay asks of the update service.
struct Calls {
    // Counts presses instead of keeping a flag, so a test can tell one start from two.
    int starts = 0;
    QStringList dismissed;

    // Both callbacks capture this, so the Calls object has to stay at its address while an overlay
    // can still call them. Don't copy or move it after handing the actions out.
    MandatoryUpdateOverlay::Actions actions() {
        return {.startUpdate = [this] { ++starts; },
                .dismissUpdate = [this](const QString &v) { dismissed.append(v); }};
    }
};

// The overlay over a plain page of the window's size.
struct Fixture {
    // Parent of the overlay, which is therefore deleted together with the page and needs no delete
    // of its own.
    QWidget page;
    Calls calls;
    MandatoryUpdateOverlay *overlay;

    // The state is taken by value, so a test can go on changing its own copy and pass it to
    // setState later. The clock is needed only where a put-off is tested; otherwise null is passed
    // on.
    explicit Fixture(AppUpdateState state, QString language = QStringLiteral("en"),
                     const Clock *clock = nullptr) {
        page.resize(380, 660);
        overlay = new MandatoryUpdateOverlay(std::move(state), calls.actions(), std::move(language),
                                             &page, clock);
        // The page has no layout, so the overlay is sized by hand. Tests that resize the page have
        // to repeat this call.
        overlay->setGeometry(page.rect());
        page.show();
        page.activateWindow();
        // The focus and key checks need an active window. This comes last because a failed
        // QVERIFY2 returns from the constructor, and setup placed after it would be skipped.
        QVERIFY2(QTest::qWaitForWindowActive(&page), "window not active");
    }

    // Matches both the type and the object name among all descendants, and gives null when there
    // is no match. text() and shown() use the result at once, so a part that should be hidden must
    // still exist under its name.
    template <typename T = QWidget> T *find(const char *name) const {
        return overlay->findChild<T *>(QLatin1String(name));
    }
    QString text(const char *name) const { return find<QLabel>(name)->text(); }
    // Asks whether the widget would be visible if the overlay were, so the answer depends on the
    // widget and its parents up to the overlay, not on the window.
    bool shown(const char *name) const { return find(name)->isVisibleTo(overlay); }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies the rows for the slot of the same name, which then runs once per row.
class TestUpdateOverlay : public QObject {
    Q_OBJECT

private slots:
    // The service serves as a signal source here: the test emits stateChanged itself with a
    // made-up pair of states, so no real download is needed to see how the overlay paces its
    // drawing.
    void progressFromTheServiceIsPacedAndEndsOnTheLast() {
        AppUpdateService::Options options;
        options.serviceUrl = QStringLiteral("https://127.0.0.1:9");
        // No version: the check at creation asks nothing.
        options.appVersion = [] { return std::optional<QString>(); };
        options.observeLifecycle = false;
        AppUpdateService service(options);
        QWidget page;
        page.resize(380, 660);
        auto *overlay = MandatoryUpdateOverlay::forService(service, QStringLiteral("en"), &page);
        overlay->setGeometry(page.rect());
        page.show();

        // Each emission passes the state sent just before as the first argument, which is why next
        // is copied into previous before it is changed.
        AppUpdateState previous;
        AppUpdateState next = stateWith(optionalInfo());
        next.isDownloading = true;
        next.totalBytes = 100 * 1048576;
        emit service.stateChanged(previous, next);
        auto *line = overlay->findChild<QLabel *>(QStringLiteral("updateDownloadLine"));
        QVERIFY(line);
        // Read straight after the emit with no event loop in between, so the start of a download
        // has to be drawn within the signal call.
        QCOMPARE(line->text(), QStringLiteral("Downloading 0%"));
        // A burst of chunks within one frame: the first is drawn at once, the rest wait for
        // the next frame, and the state is always the latest.
        for (int mib = 1; mib <= 50; ++mib) {
            previous = next;
            next.downloadedBytes = qint64(mib) * 1048576;
            next.downloadProgress = mib / 100.0;
            emit service.stateChanged(previous, next);
        }
        // The event loop has not run since the burst began, so no deferred redraw could happen:
        // the label still shows the first chunk, 0.01 or 1%, while the state already holds 50 MiB.
        QCOMPARE(line->text(), QStringLiteral("Downloading 1%"));
        QCOMPARE(overlay->state().downloadedBytes, qint64(50) * 1048576);
        // Waiting here runs the event loop, and the pending redraw must show the newest value, not
        // the next one in the queue.
        QTRY_COMPARE(line->text(), QStringLiteral("Downloading 50%"));
        QCOMPARE(overlay->findChild<QLabel *>(QStringLiteral("updateDownloadSizes"))->text(),
                 QStringLiteral("50.0 / 100.0 МБ"));
        // Anything but progress is drawn at once, even within the frame.
        previous = next;
        // This step may still be waiting for its frame when the failure arrives right behind it.
        // The failure must not wait with it, nor may the late progress cover the error.
        next.downloadedBytes = qint64(51) * 1048576;
        next.downloadProgress = 0.51;
        emit service.stateChanged(previous, next);
        previous = next;
        next.isDownloading = false;
        next.error = QStringLiteral("invalidUpdate");
        emit service.stateChanged(previous, next);
        QVERIFY(
            !overlay->findChild<QWidget *>(QStringLiteral("updateDownload"))->isVisibleTo(overlay));
        QVERIFY(overlay->findChild<QWidget *>(QStringLiteral("updateError"))->isVisibleTo(overlay));
    }

    // Qt Test calls this before the first test wherever it stands in the class, so the overlays
    // are all created with the theme in place.
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    // The language part of the locale decides, not the territory: Russian in Ukraine gives "ru",
    // while Ukrainian falls back to "en" as German does.
    void languageFollowsTheLocale() {
        QCOMPARE(UpdateOverlayTexts::languageFor(QLocale(QLocale::Russian, QLocale::Russia)),
                 QString("ru"));
        QCOMPARE(UpdateOverlayTexts::languageFor(QLocale(QLocale::Russian, QLocale::Ukraine)),
                 QString("ru"));
        QCOMPARE(UpdateOverlayTexts::languageFor(QLocale(QLocale::German)), QString("en"));
        QCOMPARE(UpdateOverlayTexts::languageFor(QLocale(QLocale::Ukrainian)), QString("en"));
    }

    // An empty serverTitle means the info keeps its default title. An empty "later" means the
    // button must be hidden, which is expected for the required rows.
    void textsPerLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("required");
        QTest::addColumn<QString>("serverTitle");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("later");

        // The English message is the same for an optional and a required update; only the title
        // tells them apart.
        const QString en = "A new version of Orvel VPN is available.";
        const QString ruDefault =
            "Для продолжения работы обновите приложение до актуальной версии.";
        QTest::newRow("en optional") << "en" << false << ""
                                     << "Orvel VPN update available" << en << "Current: v1.0.17"
                                     << "New: v1.1.0"
                                     << "What’s new"
                                     << "Update"
                                     << "Later";
        QTest::newRow("en required ignores the server title")
            << "en" << true << "Сервер"
            << "Orvel VPN update required" << en << "Current: v1.0.17"
            << "New: v1.1.0"
            << "What’s new"
            << "Update"
            << "";
        // Without a title in the answer the Russian default reads "required" even here.
        QTest::newRow("ru optional, default title")
            << "ru" << false << ""
            << "Обязательное обновление Orvel VPN" << ruDefault << "Текущая: v1.0.17"
            << "Новая: v1.1.0"
            << "Что нового"
            << "Обновить"
            << "Позже";
        // Russian takes the server's title as it is. The tags in it must appear as characters,
        // which together with the PlainText check shows that no markup is interpreted.
        QTest::newRow("ru required, server title")
            << "ru" << true << "Сервер <b>просит</b>"
            << "Сервер <b>просит</b>" << ruDefault << "Текущая: v1.0.17"
            << "Новая: v1.1.0"
            << "Что нового"
            << "Обновить"
            << "";
    }

    void textsPerLanguage() {
        QFETCH(QString, language);
        QFETCH(bool, required);
        QFETCH(QString, serverTitle);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, current);
        QFETCH(QString, latest);
        QFETCH(QString, heading);
        QFETCH(QString, update);
        QFETCH(QString, later);

        AppUpdateInfo info = required ? requiredInfo() : optionalInfo();
        if (!serverTitle.isEmpty()) {
            info.title = serverTitle;
        }
        Fixture f(stateWith(info), language);
        QVERIFY(f.overlay->isVisible());
        QCOMPARE(f.text("updateTitle"), title);
        // Server texts are never taken as markup.
        QCOMPARE(f.find<QLabel>("updateTitle")->textFormat(), Qt::PlainText);
        QCOMPARE(f.text("updateMessage"), message);
        QCOMPARE(f.text("updateCurrentVersion"), current);
        QCOMPARE(f.text("updateNewVersion"), latest);
        // The accessible name has to follow the visible text, so that a screen reader announces
        // the same version.
        QCOMPARE(f.find("updateNewVersion")->accessibleName(), latest);
        QVERIFY(f.shown("updateChangelog"));
        QCOMPARE(f.text("updateChangelogHeading"), heading);
        QCOMPARE(f.text("updateChangelogText"), info.changelog);
        QVERIFY(!f.shown("updateError"));
        QVERIFY(!f.shown("updateDownload"));
        QVERIFY(!f.shown("updateInstalling"));

        auto *button = f.find<QAbstractButton>("updateButton");
        QVERIFY(button->isVisibleTo(f.overlay) && button->isEnabled());
        QCOMPARE(button->text(), update);
        QCOMPARE(button->accessibleName(), update);
        auto *laterButton = f.find<QAbstractButton>("updateLaterButton");
        QCOMPARE(laterButton->isVisibleTo(f.overlay), !later.isEmpty());
        if (!later.isEmpty()) {
            QCOMPARE(laterButton->text(), later);
        }

        // The language can change under a shown overlay.
        f.overlay->setLanguage(language == "ru" ? "en" : "ru");
        // The version line differs between the two languages, "Current: v1.0.17" against "Текущая:
        // v1.0.17", so an unequal text shows that the labels were rewritten in place.
        QVERIFY(f.text("updateCurrentVersion") != current);
    }

    // The box is still looked up by name, so it has to be present but hidden, not left out.
    void emptyChangelogHasNoBox() {
        AppUpdateInfo info = optionalInfo();
        info.changelog.clear();
        Fixture f(stateWith(info));
        QVERIFY(!f.shown("updateChangelog"));
    }

    void errorBoxPerKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("russian");
        QTest::newRow("updatePermission")
            << "updatePermission"
            << "Allow Orvel VPN to install updates and try again."
            << "Разрешите Orvel VPN устанавливать обновления и повторите.";
        QTest::newRow("invalidUpdate") << "invalidUpdate"
                                       << "The update file could not be verified."
                                       << "Файл обновления не прошёл проверку.";
        QTest::newRow("updateCancelled") << "updateCancelled"
                                         << "Installation cancelled."
                                         << "Установка отменена.";
        QTest::newRow("updateVpnStopFailed")
            << "updateVpnStopFailed"
            << "Could not disconnect the VPN. Disconnect it and try updating again."
            << "Не удалось отключить VPN. Отключите его и повторите обновление.";
        QTest::newRow("updateFailed") << "updateFailed"
                                      << "Could not install the update."
                                      << "Не удалось установить обновление.";
        // A text that is not a known key falls back to the same wording as updateFailed, so raw
        // internal messages don't reach the user.
        QTest::newRow("a parser message") << "Invalid URL: ftp://x"
                                          << "Could not install the update."
                                          << "Не удалось установить обновление.";
    }

    void errorBoxPerKey() {
        QFETCH(QString, key);
        QFETCH(QString, english);
        QFETCH(QString, russian);
        AppUpdateState state = stateWith(optionalInfo());
        state.error = key;
        // Each row runs once per language with a new Fixture. The first page and its overlay are
        // gone before the second is built, so nothing carries over between them.
        for (const auto &[language, expected] :
             {std::pair{QString("en"), english}, std::pair{QString("ru"), russian}}) {
            Fixture f(state, language);
            QVERIFY(f.shown("updateError"));
            QCOMPARE(f.text("updateErrorText"), expected);
            QCOMPARE(f.find("updateError")->accessibleName(), expected);
            // Failure returns to idle: both buttons are back.
            QVERIFY(f.shown("updateButton"));
            QVERIFY(f.shown("updateLaterButton"));
        }
    }

    void downloadShowsPercentAndSizes() {
        AppUpdateState state = stateWith(optionalInfo());
        state.isDownloading = true;
        state.downloadedBytes = 12582912;
        state.totalBytes = 52428800;
        // 12582912 / 52428800 is 0.24, hence 24%, and divided by 1048576 the two sizes are 12.0
        // and 50.0.
        state.downloadProgress = double(state.downloadedBytes) / double(state.totalBytes);
        Fixture f(state);
        QVERIFY(f.shown("updateDownload"));
        QCOMPARE(f.text("updateDownloadLine"), QString("Downloading 24%"));
        QCOMPARE(f.text("updateDownloadSizes"), QString("12.0 / 50.0 МБ"));
        auto *bar = f.find<QProgressBar>("updateProgress");
        // A maximum above zero means the bar shows a value; it also keeps the division below
        // valid.
        QVERIFY(bar->maximum() > 0);
        // Compares the filled share, not the raw value, so the bar's range may change as long as
        // it can express 0.24: 24 of 100 or 240 of 1000 both pass.
        QCOMPARE(double(bar->value()) / bar->maximum(), 0.24);
        QVERIFY(!f.shown("updateButton"));
        QVERIFY(!f.shown("updateLaterButton"));
        QVERIFY(!f.shown("updateInstalling"));

        state.downloadProgress = 0.999;
        // 52376371 / 1048576 is about 49.9499998, just under 49.95, so one decimal still reads
        // 49.9 and the line does not claim the full 50.0 before the end.
        state.downloadedBytes = 52376371;
        f.overlay->setLanguage("ru");
        f.overlay->setState(state);
        QCOMPARE(f.text("updateDownloadLine"), QString("Загрузка 99%"));
        QCOMPARE(f.text("updateDownloadSizes"), QString("49.9 / 50.0 МБ"));

        // Before the first byte the bar runs without a value and no sizes are known.
        state.downloadProgress = 0;
        state.downloadedBytes = 0;
        state.totalBytes = 0;
        f.overlay->setState(state);
        QCOMPARE(f.text("updateDownloadLine"), QString("Загрузка 0%"));
        QVERIFY(!f.shown("updateDownloadSizes"));
        // With minimum and maximum both zero QProgressBar shows a busy indicator. The pointer was
        // fetched before setLanguage and setState, so those calls must update the existing bar and
        // not replace it.
        QCOMPARE(bar->maximum(), 0);
    }

    void percentIsTheIntegerPart_data() {
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("percent");
        QTest::newRow("0") << 0.0 << 0;
        QTest::newRow("0.009") << 0.009 << 0;
        // 0.29 * 100 is 28.999999999999996 in a double, so plain truncation would give 28. The
        // same happens to 0.57, which would become 56.
        QTest::newRow("0.29") << 0.29 << 29;
        QTest::newRow("0.57") << 0.57 << 57;
        QTest::newRow("0.999") << 0.999 << 99;
        // The opposite limit: 99.999 must stay 99. Rounding to the nearest integer would show 100%
        // too early, so any allowance for double error has to be smaller than 0.001 of a percent.
        QTest::newRow("0.99999") << 0.99999 << 99;
        QTest::newRow("1") << 1.0 << 100;
    }

    void percentIsTheIntegerPart() {
        QFETCH(double, progress);
        QFETCH(int, percent);
        QCOMPARE(UpdateOverlayTexts::percent(progress), percent);
    }

    void installingShowsTheLineAndNoButtons() {
        AppUpdateState state = stateWith(optionalInfo());
        state.isInstalling = true;
        Fixture f(state, "ru");
        QVERIFY(f.shown("updateInstalling"));
        QVERIFY(f.shown("updateSpinner"));
        QCOMPARE(f.text("updateInstallLine"), QString("Установка обновления…"));
        QVERIFY(!f.shown("updateButton"));
        QVERIFY(!f.shown("updateLaterButton"));
        QVERIFY(!f.shown("updateDownload"));
        f.overlay->setLanguage("en");
        QCOMPARE(f.text("updateInstallLine"), QString("Installing the update…"));

        // Neither a back request nor a stray click starts or puts anything off.
        QVERIFY(f.overlay->handleBack());
        QTest::keyClick(f.overlay, Qt::Key_Escape);
        QVERIFY(f.calls.dismissed.isEmpty());
        QCOMPARE(f.calls.starts, 0);
    }

    void updateButtonStartsTheUpdate() {
        Fixture f(stateWith(requiredInfo()));
        QTest::mouseClick(f.find("updateButton"), Qt::LeftButton);
        // The recorded start leaves the state alone, so the button stays visible and enabled and
        // can be pressed again below.
        QCOMPARE(f.calls.starts, 1);
        // Enter on the focused button too.
        QCOMPARE(QApplication::focusWidget(), f.find("updateButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // Waits instead of comparing at once, because a press made by key may be delivered through
        // the event loop.
        QTRY_COMPARE(f.calls.starts, 2);
        QVERIFY(f.calls.dismissed.isEmpty());
    }

    void laterAndBackPutOffOnlyAnOptionalUpdate() {
        Fixture optional(stateWith(optionalInfo()));
        QTest::mouseClick(optional.find("updateLaterButton"), Qt::LeftButton);
        QVERIFY(optional.overlay->handleBack());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // One entry for each way of putting off: the button, the back request and Escape. Each
        // reports the offered version, 1.1.0, and the overlay stays up in between because no new
        // state was set.
        QCOMPARE(optional.calls.dismissed, QStringList({"1.1.0", "1.1.0", "1.1.0"}));
        QCOMPARE(optional.calls.starts, 0);

        // Built while the first page is still open. The Fixture activates its own window, so the
        // focus widget used for Escape below belongs to this one.
        Fixture required(stateWith(requiredInfo()));
        QVERIFY(!required.shown("updateLaterButton"));
        // The back request is taken (nothing below moves) but puts nothing off.
        QVERIFY(required.overlay->handleBack());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(required.calls.dismissed.isEmpty());
        QVERIFY(required.overlay->isVisible());
    }

    void hiddenWhenThereIsNothingToShow() {
        // Fixed start at 12:00 UTC. Moving this clock is what ends or restores the put-off below.
        ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
        Fixture f(AppUpdateState{}, "en", &clock);
        QVERIFY(!f.overlay->isShowing());
        QVERIFY(!f.overlay->isVisible());
        // While hidden the overlay must refuse the back request, so that whatever lies below can
        // handle it.
        QVERIFY(!f.overlay->handleBack());
        // A parent showing its children does not bring it up.
        f.overlay->show();
        QVERIFY(!f.overlay->isVisible());

        AppUpdateInfo none = optionalInfo();
        // An info object is present, but neither flag is set, so having an answer is not enough to
        // show the overlay.
        none.updateAvailable = false;
        f.overlay->setState(stateWith(none));
        QVERIFY(!f.overlay->isVisible());

        AppUpdateState putOff = stateWith(optionalInfo());
        putOff.dismissedVersion = QStringLiteral("1.1.0");
        // Three hours ahead, 15:00 on the manual clock. The put-off holds while the version
        // matches and this time has not passed.
        putOff.dismissedUntil = clock.nowUtc().addSecs(10800);
        f.overlay->setState(putOff);
        QVERIFY(!f.overlay->isVisible());

        // When the put-off runs out the service republishes the same state.
        clock.advance(std::chrono::milliseconds(10800s) + 1ms);
        f.overlay->setState(putOff);
        QVERIFY(f.overlay->isVisible());
        QCOMPARE(f.overlay->geometry(), f.page.rect());
        // The card, first built for this update, fills the overlay that was sized while hidden.
        QCOMPARE(f.find("updateScroll")->geometry(), f.overlay->rect());
        QVERIFY(f.find("updateCard")->isVisible());

        // A different version shows at once, whatever was put off.
        clock.advance(-(std::chrono::milliseconds(10800s) + 1ms));
        // Back at 12:00 the put-off is in force again. refresh() judges the state the overlay
        // already holds against the clock, without a new setState.
        f.overlay->refresh();
        QVERIFY(!f.overlay->isVisible());
        AppUpdateState other = putOff;
        // The dismissed version stays 1.1.0 and its time has not run out, so the mismatch with
        // 1.2.0 alone brings the overlay up.
        other.info->latestVersion = QStringLiteral("1.2.0");
        f.overlay->setState(other);
        QVERIFY(f.overlay->isVisible());
        QCOMPARE(f.text("updateNewVersion"), QString("New: v1.2.0"));

        // A required update ignores any put-off.
        AppUpdateState required = putOff;
        // Version 1.1.0 is still the dismissed one and the clock still reads 12:00, so nothing but
        // the required flag can make this visible.
        required.info = requiredInfo();
        f.overlay->setState(required);
        QVERIFY(f.overlay->isVisible());
    }

    void staysAboveADialogAndKeepsBackAndFocus() {
        OrvelNavigator nav;
        nav.resize(380, 660);
        auto *home = new QLabel("home");
        nav.setHome(home);
        auto *field = new QLineEdit;
        field->setObjectName("dialogField");
        nav.push(field, OrvelRouteKind::dialog);
        nav.show();
        nav.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&nav));
        field->setFocus();

        Calls calls;
        // Created without a parent, since install() is what places it in the navigator.
        auto *overlay =
            new MandatoryUpdateOverlay(AppUpdateState{}, calls.actions(), "en", nullptr);
        overlay->install(nav);
        QCOMPARE(nav.overlay(), overlay);
        // Nothing to show: the dialog takes the pointer.
        const QPoint centre(190, 330);
        QVERIFY(!overlay->isVisible());
        // childAt skips hidden widgets and returns the innermost child at the point, so it tells
        // which side would receive a click there.
        QWidget *hit = nav.childAt(centre);
        QVERIFY(hit && !overlay->isAncestorOf(hit) && hit != overlay);

        overlay->setState(stateWith(optionalInfo()));
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->geometry(), nav.rect());
        hit = nav.childAt(centre);
        QVERIFY(hit == overlay || overlay->isAncestorOf(hit));
        // A point by the corner shows that the overlay covers the whole window, not just the area
        // around the centre.
        hit = nav.childAt(QPoint(5, 5));
        QVERIFY(hit == overlay || overlay->isAncestorOf(hit));
        // A dialog pushed later still stays below.
        nav.push(new QLabel("late"), OrvelRouteKind::dialog);
        hit = nav.childAt(centre);
        QVERIFY(hit == overlay || overlay->isAncestorOf(hit));

        // The keyboard moved to the overlay, a click or a dialog below cannot take it, and Tab
        // stays in it.
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus && overlay->isAncestorOf(focus));
        // The line edit below asks for the focus directly, and the check follows at once, so the
        // overlay has to hold or regain it without waiting for the event loop.
        field->setFocus();
        QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));
        }

        // Escape is "Later" and leaves the dialogs where they are.
        const int depth = nav.depth();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(calls.dismissed, QStringList({"1.1.0"}));
        QCOMPARE(nav.depth(), depth);

        // Once put off, the screens below are usable again.
        overlay->setState(AppUpdateState{});
        QVERIFY(!overlay->isVisible());
        hit = nav.childAt(centre);
        QVERIFY(hit && hit != overlay && !overlay->isAncestorOf(hit));
    }

    // The page is made white so that the dimming can be measured at a pixel near the corner, away
    // from the card. Black at 80% over white would give 51, which passes, while at 70% it would
    // give about 77 and fail.
    void backdropDimsThePageBelowWithoutHidingIt() {
        Fixture f(stateWith(optionalInfo()));
        f.page.setAutoFillBackground(true);
        QPalette white = f.page.palette();
        white.setColor(QPalette::Window, Qt::white);
        f.page.setPalette(white);
        const QColor corner = f.page.grab().toImage().pixelColor(2, 2);
        // Dark, of high opacity, yet not opaque.
        QVERIFY2(corner.lightness() < 60, qPrintable(corner.name()));
        // A fully opaque backdrop in the page background colour would read as exactly this colour,
        // so the pixel must differ from it.
        QVERIFY2(corner != orvelColor(OrvelPalette::pageBackground), qPrintable(corner.name()));
    }

    // Long version numbers are shown whole: side by side while both fit, else stacked.
    void longVersionsAreNotCut_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("width");
        QTest::newRow("en narrow") << "en" << 320;
        QTest::newRow("ru narrow") << "ru" << 320;
        QTest::newRow("ru wide") << "ru" << 900;
    }
    void longVersionsAreNotCut() {
        QFETCH(QString, language);
        QFETCH(int, width);
        AppUpdateState state = stateWith(optionalInfo());
        state.info->currentVersion = QStringLiteral("1.0.17-beta.2026.12.24");
        state.info->latestVersion = QStringLiteral("1.1.0-rc.2026.12.31+build.7");
        // The temporary byte array lives until the end of this declaration, long enough for the
        // constructor's string to be made from it.
        Fixture f(state, language.toLatin1().constData());
        f.page.resize(width, 700);
        f.overlay->setGeometry(f.page.rect());
        // Lets posted layout events run, so the widths below are those of the new size.
        QTest::qWait(0);
        for (const char *name : {"updateCurrentVersion", "updateNewVersion"}) {
            auto *chip = qobject_cast<QLabel *>(f.find(name));
            QVERIFY(chip);
            const int whole = chip->fontMetrics().horizontalAdvance(chip->text());
            // The inner width must hold the whole text measured in the label's own font. On
            // failure the object name says which of the two versions was cut.
            QVERIFY2(chip->contentsRect().width() >= whole, name);
        }
    }

    void narrowAndLowWindowKeepsTheCardInside() {
        AppUpdateState state = stateWith(optionalInfo());
        state.error = QStringLiteral("updateVpnStopFailed");
        // Thirty lines, together with the long error text, make the card taller than the window.
        state.info->changelog = QString("- line\n").repeated(30);
        Fixture f(state, "ru");
        f.page.resize(320, 400);
        f.overlay->setGeometry(f.page.rect());
        QTest::qWait(0);
        QWidget *card = f.find("updateCard");
        // At least 16 on each side must stay free, so at a width of 320 the card may take up to
        // 288.
        QVERIFY(card->width() <= 320 - 2 * 16);
        // Too low for the card: it scrolls.
        QVERIFY(card->height() > 400);

        f.page.resize(900, 700);
        f.overlay->setGeometry(f.page.rect());
        QTest::qWait(0);
        // The card does not grow with the window: at 900 it keeps a width of 440.
        QCOMPARE(card->width(), 440);
        const QPoint centre = card->mapTo(f.overlay, card->rect().center());
        // Half of 900 is 450, and a centre from 444 to 456 passes, which leaves room for a small
        // sideways shift.
        QVERIFY(qAbs(centre.x() - 450) <= 6);
    }
};

// Supplies main() with the QApplication that the widgets and qApp above need. The moc file is
// included below because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestUpdateOverlay)
#include "test_update_overlay.moc"
