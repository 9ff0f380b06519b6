/*
 * Drives the routing page and its two dialogs through mouse and keys and checks what ends up in
 * the settings controller. The process list travels from a fake host through the window channel
 * and the process manager to the picker. A choice travels back from the dialog to the page, which
 * updates the split tunnel settings and then shows them again. Dialog results arrive through the
 * event loop, so the checks after a close retry or wait for a moment. With a screenshot folder set
 * in the environment, the same tests also save pictures of the screens.
 */
#include "client/channel/method_channel.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/navigator.h"
#include "client/screens/routing_page.h"
#include "client/screens/theme.h"
#include "client/settings/settings_controller.h"
#include "support/task_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

const QString kChrome = QStringLiteral(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
// The folder name "Tools" is not part of any file name here, which lets the filter test tell a
// match on the path from a match on the name.
const QString kTelegram = QStringLiteral(R"(D:\Tools\Telegram\Telegram.exe)");
const QString kSteam = QStringLiteral(R"(C:\Program Files (x86)\Steam\steam.exe)");

// One entry as the host sends it over the channel. The tests expect just the name and path to come
// out in ProcessInfo; the pid is extra.
QVariantMap process(const QString &name, const QString &path, qint64 pid) {
    return {{"name", name}, {"path", path}, {"pid", pid}};
}

// The host side of the window channel: answers "listProcesses" from a list the test sets, or
// with the host's error while `failing` is set.
struct ProcessHost {
    // The second Chrome entry differs from the first in the case of its path and in its pid.
    // Windows paths ignore case, so both are the same executable and should give one row.
    QVariantList processes{
        process("chrome.exe", kChrome, 4100),
        process("chrome.exe", kChrome.toUpper(), 4101),
        process("Telegram.exe", kTelegram, 900),
        process("steam.exe", kSteam, 77),
    };
    bool failing = false;
    // Counts list requests, failed ones included, so a test can prove that a refresh asked the
    // host again.
    int calls = 0;
};

// One routing page on a navigator the size of the window, over a settings controller that
// keeps its changes in memory.
struct Fixture {
    // The order of the members matters, because they are destroyed from the last to the first. The
    // channel's handler reads the host, the process manager points to the channel, and the page
    // points to the settings and the process manager, so each is declared after what it uses.
    ProcessHost host;
    std::unique_ptr<MethodChannel> channel;
    std::unique_ptr<WindowsProcessManager> processes;
    std::unique_ptr<SettingsController> settings;
    std::unique_ptr<OrvelNavigator> navigator;
    // Belongs to the navigator once set as its home, and is not to be used after the navigator is
    // gone.
    OrvelRoutingPage *page = nullptr;

    explicit Fixture(SplitTunnelConfig initial, QString language = QStringLiteral("en")) {
        channel = std::make_unique<MethodChannel>(kWindowChannelName);
        // The handler keeps `this`, so the fixture must stay where it was built. Its unique_ptr
        // members and its own destructor rule out copies and moves.
        channel->setMethodCallHandler([this](const QString &method, const QVariant &) {
            if (method != QStringLiteral("listProcesses")) {
                return MethodResult::notImplemented();
            }
            ++host.calls;
            if (host.failing) {
                return MethodResult::error("process_list", "Unable to read running processes");
            }
            return MethodResult::success(host.processes);
        });
        processes = std::make_unique<WindowsProcessManager>(channel.get());
        settings = std::make_unique<SettingsController>(nullptr);
        // The starting settings are in place before the page is built, so the page shows them from
        // the start.
        testing::await(settings->updateSplitTunnel(std::move(initial)));
        navigator = std::make_unique<OrvelNavigator>();
        navigator->resize(380, 660);
        page = new OrvelRoutingPage(settings.get(), processes.get(), std::move(language));
        navigator->setHome(page);
        navigator->show();
        QVERIFY(QTest::qWaitForWindowExposed(navigator.get()));
    }

    ~Fixture() {
        // Taken down first, by hand, so that the page and any open dialog go while the settings,
        // the process manager and the channel still exist for the wait below.
        navigator.reset();
        // Let the page's dialogs' waits and pending channel answers run out.
        QTest::qWait(30);
    }

    const SplitTunnelConfig &config() const { return settings->state().splitTunnel; }

    // Null when the top route is something else. With no dialog open the top is the page itself,
    // so a dialog that failed to open shows up as null.
    template <typename T> T *topDialog() const { return qobject_cast<T *>(navigator->top()); }

    // Clicks the add button and waits until the list has left its loading state, whether it loaded
    // or failed. Returns null if no picker opened or the wait timed out, so callers check the
    // result before using it.
    ProcessDialog *openPicker() {
        QTest::mouseClick(page->appsList()->addButton(), Qt::LeftButton);
        auto *dialog = topDialog<ProcessDialog>();
        if (dialog != nullptr) {
            if (!QTest::qWaitFor([dialog] {
                    return dialog->loadState() != ProcessDialog::LoadState::loading;
                })) {
                return nullptr;
            }
        }
        return dialog;
    }

    // No wait here, as this dialog has no list to load. The result is null if it did not open.
    ValueDialog *openSiteDialog() {
        QTest::mouseClick(page->sitesList()->addButton(), Qt::LeftButton);
        return topDialog<ValueDialog>();
    }
};

SplitTunnelConfig routing(SplitTunnelMode mode, SplitTunnelType type, TextSet packages = {},
                          TextSet domains = {}) {
    return SplitTunnelConfig{.mode = mode,
                             .type = type,
                             .selectedPackages = std::move(packages),
                             .domains = std::move(domains)};
}

// Expected texts are looked up by key in the same table the page uses, so a reworded message does
// not break the tests.
QString english(const char *key) {
    return DesktopStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

// Finds a row's box by its accessible name, which is the process name and not the path. Returns
// the first match, or null if the list has no such row.
QCheckBox *boxFor(ProcessDialog *dialog, const QString &name) {
    for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) {
        if (box->accessibleName() == name) {
            return box;
        }
    }
    return nullptr;
}

// Does nothing unless the variable is set, so a normal run writes no files. With the folder set to
// shots and the name off-en, the picture goes to shots/routing-off-en.png.
void saveShot(QWidget *widget, const QString &name) {
    const QByteArray dir = qgetenv("ORVEL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        widget->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/routing-") + name +
                            QStringLiteral(".png"));
    }
}

} // namespace

class TestRoutingPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    void offDimsAndDisablesTheBlockButKeepsTheLists() {
        // One application is stored by its path and one by its bare file name; both forms are
        // allowed in the settings.
        Fixture f(routing(SplitTunnelMode::allTraffic, SplitTunnelType::include,
                          {kTelegram, QStringLiteral("zoom.exe")},
                          {QStringLiteral("youtube.com"), QStringLiteral("example.org")}));
        OrvelRoutingPage *page = f.page;

        QVERIFY(!page->enabledSwitch()->isChecked());
        QVERIFY(!page->rulesBlock()->isEnabled());
        QCOMPARE(page->rulesOpacity(), OrvelRoutingPage::kDisabledOpacity);
        // The controls are inside the block, so disabling the block must reach each of them.
        QVERIFY(!page->typeTile(SplitTunnelType::exclude)->isEnabled());
        QVERIFY(!page->appsList()->addButton()->isEnabled());
        QVERIFY(!page->sitesList()->addButton()->isEnabled());
        QVERIFY(!page->sitesList()->removeButton(QStringLiteral("example.org"))->isEnabled());
        QVERIFY(!page->appsList()->removeButton(kTelegram)->isEnabled());

        // The stored choices are still shown, sorted, applications by file name.
        QCOMPARE(page->appsList()->entries(), (QStringList{kTelegram, "zoom.exe"}));
        QCOMPARE(page->appsList()->entryLabel(kTelegram)->text(), QStringLiteral("Telegram.exe"));
        // The row shows just the file name, and the tooltip holds the full path that tells two
        // copies apart.
        QCOMPARE(page->appsList()->entryLabel(kTelegram)->toolTip(), kTelegram);
        QCOMPARE(page->sitesList()->entries(), (QStringList{"example.org", "youtube.com"}));
        QCOMPARE(page->sitesList()->countLabel()->text(), QStringLiteral("2"));

        // Tapping a tile or a button does nothing while off.
        QTest::mouseClick(page->typeTile(SplitTunnelType::exclude), Qt::LeftButton);
        QTest::mouseClick(page->sitesList()->removeButton(QStringLiteral("example.org")),
                          Qt::LeftButton);
        QTest::mouseClick(page->sitesList()->addButton(), Qt::LeftButton);
        // Time for a wrongly accepted click to change the settings or open a dialog before the
        // checks.
        QTest::qWait(20);
        QCOMPARE(f.config().type, SplitTunnelType::include);
        QCOMPARE(f.config().domains.size(), 2);
        QCOMPARE(f.navigator->depth(), 1);
        saveShot(f.navigator.get(), QStringLiteral("off-en"));

        QTest::mouseClick(page->enabledSwitch(), Qt::LeftButton);
        // Switching on changes the mode alone; the type and both lists come back as they were
        // stored.
        QCOMPARE(f.config().mode, SplitTunnelMode::selectedApps);
        QCOMPARE(f.config().type, SplitTunnelType::include);
        QCOMPARE(f.config().selectedPackages, (TextSet{kTelegram, "zoom.exe"}));
        QVERIFY(page->rulesBlock()->isEnabled());
        QVERIFY(page->sitesList()->removeButton(QStringLiteral("example.org"))->isEnabled());
        // The block fades back in rather than jumping.
        QVERIFY(page->rulesOpacity() < 1.0);
        QTRY_COMPARE(page->rulesOpacity(), 1.0);
        saveShot(f.navigator.get(), QStringLiteral("on-en"));

        QTest::mouseClick(page->typeTile(SplitTunnelType::exclude), Qt::LeftButton);
        QCOMPARE(f.config().type, SplitTunnelType::exclude);
        // The chosen tile is marked by its border colour, and the other one must lose the mark.
        QCOMPARE(page->typeTile(SplitTunnelType::exclude)->idleBorderColor(),
                 orvelColor(OrvelPalette::accent));
        QCOMPARE(page->typeTile(SplitTunnelType::include)->idleBorderColor(),
                 orvelColor(OrvelPalette::outline));

        QTest::mouseClick(page->enabledSwitch(), Qt::LeftButton);
        // The whole configuration is compared, so switching off is shown to keep the new type and
        // both lists.
        QCOMPARE(f.config(), routing(SplitTunnelMode::allTraffic, SplitTunnelType::exclude,
                                     {kTelegram, "zoom.exe"}, {"youtube.com", "example.org"}));
        QTRY_COMPARE(page->rulesOpacity(), OrvelRoutingPage::kDisabledOpacity);
    }

    void removingEntries() {
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude,
                          {kTelegram, kChrome}, {"a.com", "b.com"}));
        // Buttons are found by the stored entry, here the full path, and not by the name shown in
        // the row.
        QTest::mouseClick(f.page->appsList()->removeButton(kChrome), Qt::LeftButton);
        QTest::mouseClick(f.page->sitesList()->removeButton("a.com"), Qt::LeftButton);
        QCOMPARE(f.config().selectedPackages, TextSet{kTelegram});
        QCOMPARE(f.config().domains, TextSet{"b.com"});
        QCOMPARE(f.page->appsList()->entries(), QStringList{kTelegram});
        QCOMPARE(f.page->sitesList()->entries(), QStringList{"b.com"});

        QTest::mouseClick(f.page->appsList()->removeButton(kTelegram), Qt::LeftButton);
        // Removing the last entry brings up the text for an empty list.
        QVERIFY(f.page->appsList()->emptyLabel()->isVisible());
        QCOMPARE(f.page->appsList()->emptyLabel()->text(), english("emptyApps"));
    }

    void pastedLinkStoresOnlyTheHost() {
        Fixture f(
            routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude, {}, {"example.org"}));
        ValueDialog *dialog = f.openSiteDialog();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->field()->hasFocus());
        QTest::keyClicks(dialog->field(), "  HTTPS://WWW.YouTube.COM/watch?v=abc&t=10  ");
        QTest::keyClick(dialog->field(), Qt::Key_Return);
        QTRY_COMPARE(f.config().domains, (TextSet{"example.org", "www.youtube.com"}));
        QCOMPARE(f.navigator->depth(), 1);
        QCOMPARE(f.page->sitesList()->entries(), (QStringList{"example.org", "www.youtube.com"}));

        // The same site again leaves one entry.
        dialog = f.openSiteDialog();
        QVERIFY(dialog);
        // A different text that comes down to the same host, so the set must not grow.
        QTest::keyClicks(dialog->field(), "https://www.youtube.com/");
        dialog->save();
        QTRY_COMPARE(f.navigator->depth(), 1);
        // The dialog is already closed here; the wait lets its result reach the settings before
        // the list is checked.
        QTest::qWait(10);
        QCOMPARE(f.page->sitesList()->entries(), (QStringList{"example.org", "www.youtube.com"}));
    }

    // Each input is refused for its own reason: a port after the host, a name without a dot, a
    // numeric address and a blank within the name.
    void refusedSiteKeepsTheDialogOpen_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("other port") << "example.com:8443";
        QTest::newRow("single label") << "intranet";
        QTest::newRow("ipv4") << "10.1.2.3";
        QTest::newRow("blank inside") << "my site.com";
    }

    void refusedSiteKeepsTheDialogOpen() {
        QFETCH(QString, input);
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude));
        ValueDialog *dialog = f.openSiteDialog();
        QVERIFY(dialog);
        QVERIFY(!dialog->errorLabel()->isVisible());
        QTest::keyClicks(dialog->field(), input);
        QTest::mouseClick(dialog->findChild<QWidget *>("valueSave"), Qt::LeftButton);
        // The same dialog is still on top, so the typed text is kept for correction.
        QCOMPARE(f.topDialog<ValueDialog>(), dialog);
        QVERIFY(dialog->errorLabel()->isVisible());
        QCOMPARE(dialog->errorLabel()->text(), english("invalidDomain"));
        // Typing does not hide the reason.
        QTest::keyClicks(dialog->field(), "x");
        QVERIFY(dialog->errorLabel()->isVisible());
        // One picture is enough, since all the rows end in the same message.
        if (QTest::currentDataTag() == QByteArray("other port")) {
            saveShot(f.navigator.get(), QStringLiteral("site-error-en"));
        }

        QTest::mouseClick(dialog->findChild<QWidget *>("valueCancel"), Qt::LeftButton);
        QTRY_COMPARE(f.navigator->depth(), 1);
        // Lets a cancelled dialog's result come through, so a value stored by mistake would be
        // seen.
        QTest::qWait(10);
        QVERIFY(f.config().domains.isEmpty());
    }

    void applicationStoredByNameIsReplacedByItsPath() {
        // Neither entry matches a running process by its path: one is a bare file name, the other
        // an executable that is not in the host's list.
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude,
                          {"Telegram.exe", R"(C:\Old\gone.exe)"}));
        ProcessDialog *dialog = f.openPicker();
        QVERIFY(dialog);
        QCOMPARE(dialog->loadState(), ProcessDialog::LoadState::loaded);
        // A stored bare name ticks the running process with that file name, though the stored text
        // is not its path.
        QVERIFY(dialog->isTicked(kTelegram));
        QVERIFY(!dialog->isTicked(kChrome));
        // The count is of the selection, not of ticked rows, so the entry without a row is
        // included.
        QCOMPARE(dialog->countLabel()->text(), QStringLiteral("Selected: 2"));

        QCheckBox *box = boxFor(dialog, "Telegram.exe");
        QVERIFY(box);
        // Unticking has to take out the stored bare name, as that is what made the row ticked.
        // Ticking again then adds the full path in its place, and the entry without a row is
        // untouched by both.
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!dialog->isTicked(kTelegram));
        QCOMPARE(dialog->selection(), TextSet{R"(C:\Old\gone.exe)"});
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(dialog->selection(), (TextSet{R"(C:\Old\gone.exe)", kTelegram}));
        // A tap on the row, not just its box, ticks too.
        QCheckBox *steam = boxFor(dialog, "steam.exe");
        // The click lands on the row's own widget, the parent of the box.
        QTest::mouseClick(steam->parentWidget(), Qt::LeftButton);
        QVERIFY(dialog->isTicked(kSteam));
        QCOMPARE(dialog->countLabel()->text(), QStringLiteral("Selected: 3"));
        saveShot(f.navigator.get(), QStringLiteral("picker-en"));

        QTest::mouseClick(dialog->findChild<QWidget *>("processSave"), Qt::LeftButton);
        QTRY_COMPARE(f.config().selectedPackages,
                     (TextSet{R"(C:\Old\gone.exe)", kTelegram, kSteam}));
        // Had the bare name stayed next to the path, the same application would be stored twice.
        QVERIFY(!f.config().selectedPackages.contains("Telegram.exe"));
        // Sorted by file name with case ignored: gone.exe, steam.exe, Telegram.exe.
        QCOMPARE(f.page->appsList()->entries(),
                 (QStringList{R"(C:\Old\gone.exe)", kSteam, kTelegram}));
    }

    void pickerListsOneCopyPerExecutableAndFilters() {
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude));
        ProcessDialog *dialog = f.openPicker();
        QVERIFY(dialog);
        // Four host entries give three rows, as the two Chrome copies are merged and the first
        // path is kept. The rows are sorted by name with case ignored, so steam comes before
        // Telegram.
        QCOMPARE(dialog->visibleProcesses(),
                 (QList<ProcessInfo>{
                     {"chrome.exe", kChrome}, {"steam.exe", kSteam}, {"Telegram.exe", kTelegram}}));
        QCOMPARE(dialog->countLabel()->text(), QStringLiteral("Selected: 0"));

        // Matches the folder in Telegram's path, which shows that the filter looks at paths too
        // and ignores case.
        QTest::keyClicks(dialog->searchField(), "TOOLS");
        QCOMPARE(dialog->visibleProcesses(), (QList<ProcessInfo>{{"Telegram.exe", kTelegram}}));
        dialog->searchField()->clear();
        QTest::keyClicks(dialog->searchField(), "nothing-like-this");
        QVERIFY(dialog->visibleProcesses().isEmpty());
        QVERIFY(dialog->messageLabel()->isVisible());
        QCOMPARE(dialog->messageLabel()->text(), english("noProcesses"));

        // Ticking and cancelling stores nothing.
        dialog->searchField()->clear();
        // The filter is cleared first, so that the steam row is back in the list and can be
        // clicked.
        QTest::mouseClick(boxFor(dialog, "steam.exe"), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QWidget *>("processCancel"), Qt::LeftButton);
        QTRY_COMPARE(f.navigator->depth(), 1);
        QTest::qWait(10);
        QVERIFY(f.config().selectedPackages.isEmpty());
    }

    void failedLoadShowsErrorAndRefreshRecovers() {
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude, {kSteam}));
        // Set after the page is built but before the picker opens, since the list is first asked
        // for on opening.
        f.host.failing = true;
        ProcessDialog *dialog = f.openPicker();
        QVERIFY(dialog);
        QCOMPARE(dialog->loadState(), ProcessDialog::LoadState::failed);
        QVERIFY(dialog->messageLabel()->isVisible());
        QCOMPARE(dialog->messageLabel()->text(), english("processError"));
        // A failed load does not lose the selection, which comes from the settings and not from
        // the list.
        QCOMPARE(dialog->countLabel()->text(), QStringLiteral("Selected: 1"));
        saveShot(f.navigator.get(), QStringLiteral("picker-error-en"));

        f.host.failing = false;
        QTest::mouseClick(dialog->refreshButton(), Qt::LeftButton);
        // Checked without a wait: the click must switch to loading at once, before the host's
        // answer is handled.
        QCOMPARE(dialog->loadState(), ProcessDialog::LoadState::loading);
        saveShot(f.navigator.get(), QStringLiteral("picker-loading-en"));
        QTRY_COMPARE(dialog->loadState(), ProcessDialog::LoadState::loaded);
        // One request for opening the picker and one for the refresh, so the failed load was not
        // retried by itself.
        QCOMPARE(f.host.calls, 2);
        QCOMPARE(dialog->visibleProcesses().size(), 3);
        // The stored choice finds its row again once the list has arrived.
        QVERIFY(dialog->isTicked(kSteam));
        QVERIFY(!dialog->messageLabel()->isVisible());
    }

    void russianScreens() {
        Fixture f(
            routing(
                SplitTunnelMode::selectedApps, SplitTunnelType::include,
                {kChrome,
                 R"(C:\Very\Long\Folder\Name\Deep\Inside\SomeApplicationWithAVeryLongExecutableNameThatCannotPossiblyFitOnOneLine.exe)"},
                {"www.youtube.com", "example.org"}),
            QStringLiteral("ru"));
        const DesktopStrings ru(QStringLiteral("ru"));
        QCOMPARE(f.page->sitesList()->addButton()->text(), ru.text("addSite"));
        // Entries are sorted by file name, so chrome.exe is at 0 and the long one at 1.
        const QString longEntry = f.page->appsList()->entries().at(1);
        QVERIFY(longEntry.startsWith(R"(C:\Very)"));
        ElidedLabel *label = f.page->appsList()->entryLabel(longEntry);
        saveShot(f.navigator.get(), QStringLiteral("on-ru"));
        // U+2026 is the ellipsis: the name is cut to fit the row, and the tooltip keeps the whole
        // entry.
        QVERIFY(label->shownText().endsWith(QChar(0x2026)));
        QCOMPARE(label->toolTip(), longEntry);

        ProcessDialog *dialog = f.openPicker();
        QVERIFY(dialog);
        // The count has its own lookup because the wording can depend on the number.
        QCOMPARE(dialog->countLabel()->text(), ru.count("selected", 2));
        saveShot(f.navigator.get(), QStringLiteral("picker-ru"));
        dialog->cancel();
        QTRY_COMPARE(f.navigator->depth(), 1);

        ValueDialog *site = f.openSiteDialog();
        QVERIFY(site);
        // Saving with nothing typed is refused with the same message as a malformed site.
        site->save();
        QCOMPARE(site->errorLabel()->text(), ru.text("invalidDomain"));
        saveShot(f.navigator.get(), QStringLiteral("site-error-ru"));
        site->cancel();
        QTRY_COMPARE(f.navigator->depth(), 1);

        QTest::mouseClick(f.page->enabledSwitch(), Qt::LeftButton);
        QTRY_COMPARE(f.page->rulesOpacity(), OrvelRoutingPage::kDisabledOpacity);
        saveShot(f.navigator.get(), QStringLiteral("off-ru"));
    }

    // The share of the window is the list's own height, so the rows get it all; in a window
    // too low for the whole dialog the list gives way and the controls stay whole.
    void pickerSizeFollowsTheWindow_data() {
        QTest::addColumn<int>("windowHeight");
        QTest::addColumn<int>("expected");
        QTest::newRow("660") << 660 << 343;
        // The -1 marks a row without an exact height; the test then checks just an upper bound.
        QTest::newRow("short") << 300 << -1;
        QTest::newRow("tall") << 1000 << 400;
    }

    void pickerSizeFollowsTheWindow() {
        QFETCH(int, windowHeight);
        QFETCH(int, expected);
        Fixture f(routing(SplitTunnelMode::selectedApps, SplitTunnelType::exclude));
        // The window gets its size before the picker opens, so the dialog is laid out for it from
        // the start.
        f.navigator->resize(420, windowHeight);
        ProcessDialog *dialog = f.openPicker();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->sizeHint().width(), 360);
        if (expected > 0) {
            QCOMPARE(dialog->listArea()->height(), expected);
        } else {
            QVERIFY(dialog->listArea()->height() < 180);
        }
        // The dialog takes the height it asks for unless the window is too low, where it leaves 40
        // pixels free. In the 300 high window it can be at most 260.
        QTRY_COMPARE(dialog->height(), std::min(dialog->sizeHint().height(), windowHeight - 40));
        // However low the window, the dialog must not go below its minimum, or its fixed controls
        // would be cut; the list is the part that shrinks.
        QVERIFY(dialog->height() >= dialog->minimumSizeHint().height());
    }
};

QTEST_MAIN(TestRoutingPage)
#include "test_routing_page.moc"
