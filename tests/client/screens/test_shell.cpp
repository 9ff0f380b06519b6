/*
 * Drives the desktop shell inside a shown navigator window and checks which page is current, how
 * often pages were built and what back requests do. A small set of builders hands the shell its
 * three pages on demand, and the tests then move it by clicks, by direct navigation or by the
 * callback given to the settings page. Windows are opened with reduced motion except where the
 * page transition itself is under test, so the other checks need not wait for an animation. The
 * desktop animation setting is tested by starting this same program again with a private settings
 * folder and comparing the result there.
 */
#include "client/screens/navigator.h"
#include "client/screens/orvel_desktop.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace orvel;

namespace {

// Pages that count how often they are built and carry a text field each.
struct PageBuilders {
    int built[3] = {0, 0, 0};
    // Filled when the settings page is built, so it stays empty, and must not be called, until the
    // shell has entered page 1 once.
    std::function<void()> openRouting;
    // QPointer turns null when the shell destroys a page, which lets a test see that the field is
    // gone; building the same page again overwrites the entry.
    QPointer<QLineEdit> fields[3];

    QWidget *make(int index) {
        ++built[index];
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("page-%1").arg(index));
        auto *layout = new QVBoxLayout(page);
        auto *title = new QLabel(QStringLiteral("Page %1").arg(index), page);
        layout->addWidget(title);
        fields[index] = new QLineEdit(page);
        layout->addWidget(fields[index]);
        layout->addStretch(1);
        return page;
    }

    // The lambdas hold a pointer to this object, so it has to outlive the shell that calls them.
    // The tests declare it before the window for that reason.
    OrvelDesktopShell::Pages pages() {
        OrvelDesktopShell::Pages p;
        p.connection = [this] { return make(0); };
        p.settings = [this](std::function<void()> open) {
            openRouting = std::move(open);
            return make(1);
        };
        p.routing = [this] { return make(2); };
        return p;
    }
};

// Pictures for looking at the screens, when asked for.
void saveShot(QWidget &w, const QString &name) {
    // With the variable unset or empty nothing is grabbed or written. Otherwise the name
    // "shell-routing-ru" ends up as screens-shell-routing-ru.png in that folder.
    if (const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
        w.grab().save(QStringLiteral("%1/screens-%2.png").arg(dir, name));
    }
}

struct ShellWindow {
    OrvelNavigator navigator;
    OrvelDesktopShell *shell;
    ShellWindow(OrvelDesktopShell::Pages pages, bool reducedMotion, QString language = "en") {
        navigator.resize(380, 660);
        OrvelDesktopShell::Options options;
        options.reducedMotion = reducedMotion;
        shell = new OrvelDesktopShell(std::move(pages), std::move(language), options);
        navigator.setHome(shell);
        navigator.show();
    }
    // Both buttons are looked up by object name on each call, so renaming them in the shell makes
    // these return null and the tests crash on use.
    OrvelButton *back() const { return shell->findChild<OrvelButton *>("page-back"); }
    OrvelButton *settings() const { return shell->findChild<OrvelButton *>("open-settings"); }
};

} // namespace

class TestShell : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots, so all windows here are created with the theme already in
    // place.
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    // On Linux the desktop's own switch decides (GNOME keeps it in GSettings). Each case runs in
    // a child of this test with a settings file of its own, as the setting is read once.
    void followsTheDesktopAnimationSwitch_data() {
        QTest::addColumn<QByteArray>("animations");
        QTest::addColumn<QByteArray>("reduced");
        // The second column is the inverse of the first: animations "true" must give reduced
        // motion "0", and "false" must give "1".
        QTest::newRow("on") << QByteArray("true") << QByteArray("0");
        QTest::newRow("off") << QByteArray("false") << QByteArray("1");
    }
    void followsTheDesktopAnimationSwitch() {
#ifndef Q_OS_LINUX
        QSKIP("Windows reports its setting through Qt");
#else
        QFETCH(QByteArray, animations);
        QFETCH(QByteArray, reduced);
        // Both the GIO library and the installed schema are needed to look the setting up; a
        // machine lacking either skips the test instead of failing it.
        if (!QLibrary(QStringLiteral("gio-2.0"), 0).load() ||
            !QFile::exists(QStringLiteral(
                "/usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml"))) {
            QSKIP("no desktop settings on this machine");
        }
        QTemporaryDir config;
        const QString folder = config.filePath(QStringLiteral("glib-2.0/settings"));
        // GLib's keyfile backend reads glib-2.0/settings/keyfile below XDG_CONFIG_HOME, so the
        // path built here has to match that layout exactly.
        QVERIFY(QDir().mkpath(folder));
        QFile keyfile(folder + QStringLiteral("/keyfile"));
        QVERIFY(keyfile.open(QIODevice::WriteOnly));
        // The group is the schema path without its outer slashes. For the "off" row the line
        // written is enable-animations=false.
        keyfile.write("[org/gnome/desktop/interface]\nenable-animations=" + animations + "\n");
        // Closing flushes the buffered text; the child could otherwise start with an empty
        // keyfile.
        keyfile.close();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("ORVEL_EXPECT_REDUCED_MOTION"), QString::fromLatin1(reduced));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // A slot name as argument makes Qt Test run just that slot, so the child does not start
        // further children.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("desktopAnimationProbe")});
        QVERIFY(child.waitForFinished(20000));
        // The exit code means something only after a normal exit, hence the order. Since the
        // channels are merged, the child's whole output becomes the failure message.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
#endif
    }
    // Being a slot, this also runs in the ordinary pass, where the variable is absent and it skips
    // itself.
    void desktopAnimationProbe() {
        const QByteArray expected = qgetenv("ORVEL_EXPECT_REDUCED_MOTION");
        if (expected.isEmpty()) {
            QSKIP("run by followsTheDesktopAnimationSwitch");
        }
        QCOMPARE(OrvelDesktopShell::systemReducesMotion(), expected == "1");
    }

    // Walks 0, 1, 2, 1, 0. Page 0 is built at the start and on return, page 1 on the way in and on
    // the way back, page 2 once, which gives the counts 2, 2 and 1 below.
    void pathGoesToRoutingAndBackTheSameWay() {
        PageBuilders builders;
        ShellWindow window(builders.pages(), true);
        QCOMPARE(window.shell->index(), 0);
        QCOMPARE(window.shell->currentPage()->objectName(), QString("page-0"));
        QVERIFY(window.settings()->isVisibleTo(window.shell));
        QVERIFY(!window.back()->isVisibleTo(window.shell));
        QCOMPARE(window.settings()->toolTip(), QString("Settings"));

        QTest::mouseClick(window.settings(), Qt::LeftButton);
        QCOMPARE(window.shell->index(), 1);
        QVERIFY(!window.settings()->isVisibleTo(window.shell));
        QVERIFY(window.back()->isVisibleTo(window.shell));
        QCOMPARE(window.back()->toolTip(), QString("Back"));
        // Plays the part of a link on the settings page by calling the callback the shell passed
        // to its builder.
        builders.openRouting();
        QCOMPARE(window.shell->index(), 2);
        QCOMPARE(window.shell->currentPage()->objectName(), QString("page-2"));

        QTest::mouseClick(window.back(), Qt::LeftButton);
        QCOMPARE(window.shell->index(), 1);
        QTest::mouseClick(window.back(), Qt::LeftButton);
        QCOMPARE(window.shell->index(), 0);
        // Every entry built its page afresh.
        QCOMPARE(builders.built[0], 2);
        QCOMPARE(builders.built[1], 2);
        QCOMPARE(builders.built[2], 1);

        // No page change follows, so the new language has to reach the button without navigation.
        window.shell->setLanguage("ru");
        QCOMPARE(window.settings()->toolTip(),
                 DesktopStrings::forLanguage("ru").text("settingsTab"));
    }

    void leavingAPageTakesTheFocusAndDropsThePage() {
        PageBuilders builders;
        ShellWindow window(builders.pages(), true);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        // A field reports focus only in an active window, so the window is exposed and activated
        // before the field is used.
        window.navigator.activateWindow();
        window.shell->navigate(1);
        // Kept apart from builders.fields[1], which the later return to page 1 replaces with the
        // new field.
        QPointer<QLineEdit> field = builders.fields[1];
        field->setFocus();
        QTest::keyClicks(field, "half typed");
        QVERIFY(field->hasFocus());
        int editingEnded = 0;
        QObject::connect(field, &QLineEdit::editingFinished, [&editingEnded] { ++editingEnded; });
        window.shell->navigate(2);
        // QLineEdit emits this signal when it loses focus. Exactly one emission shows that the
        // focus was taken away while the field still existed, before the page was dropped.
        QCOMPARE(editingEnded, 1);
        QVERIFY(field.isNull());
        window.shell->navigate(1);
        QVERIFY(builders.fields[1]->text().isEmpty());
    }

    void backRequestsOfTheNavigator() {
        PageBuilders builders;
        ShellWindow window(builders.pages(), true);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        window.shell->navigate(1);
        builders.openRouting();
        QVERIFY(window.navigator.handleBack());
        QCOMPARE(window.shell->index(), 1);
        // Escape sent to the navigator window has to take the same step as handleBack(), here from
        // page 1 to page 0.
        QTest::keyClick(&window.navigator, Qt::Key_Escape);
        QCOMPARE(window.shell->index(), 0);
        // On the first page the request is the navigator's own: it closes what is above.
        window.navigator.push(new QLabel("dialog"), OrvelRouteKind::dialog);
        QVERIFY(window.navigator.handleBack());
        // A depth of 1 means that just the shell, set as home, is left.
        QCOMPARE(window.navigator.depth(), 1);
        QCOMPARE(window.shell->index(), 0);
        // With nothing above the shell and page 0 showing, the request is reported as not handled.
        QVERIFY(!window.navigator.handleBack());
        // While a dialog is open above the routing page, back closes the dialog first.
        window.shell->navigate(1);
        builders.openRouting();
        window.navigator.push(new QLabel("dialog"), OrvelRouteKind::dialog);
        QVERIFY(window.navigator.handleBack());
        QCOMPARE(window.navigator.depth(), 1);
        QCOMPARE(window.shell->index(), 2);
    }

    void pageChangesAnimateUnlessMotionIsReduced() {
        PageBuilders builders;
        {
            ShellWindow window(builders.pages(), true);
            QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
            window.shell->navigate(1);
            QVERIFY(!window.shell->animating());
            QVERIFY(!window.shell->leavingPage());
            QCOMPARE(window.shell->currentPage()->pos(), QPoint(0, 0));
        }
        ShellWindow window(builders.pages(), false);
        QVERIFY(QTest::qWaitForWindowExposed(&window.navigator));
        saveShot(*window.shell, "shell-connection-en");
        QPointer<QWidget> old = window.shell->currentPage();
        window.shell->navigate(1);
        QVERIFY(window.shell->animating());
        // The old page is gone at once; only its picture stays, taking no input.
        QVERIFY(old.isNull());
        QWidget *leaving = window.shell->leavingPage();
        QVERIFY(leaving);
        QVERIFY(leaving->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(leaving->focusPolicy(), Qt::NoFocus);
        const QWidget *area = window.shell->currentPage()->parentWidget();
        // The new page starts 3.5 % of the area's width to the right and slides to 0; in an area
        // 380 wide that is 13.3, rounded to 13.
        QCOMPARE(window.shell->currentPage()->pos(), QPoint(qRound(area->width() * 0.035), 0));
        QVERIFY(window.shell->currentPage()->geometry().top() == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!window.shell->animating(), 2000);
        QVERIFY(!window.shell->leavingPage());
        QCOMPARE(window.shell->currentPage()->pos(), QPoint(0, 0));
        QVERIFY(!window.shell->currentPage()->graphicsEffect());

        // A change while one runs finishes the first at once.
        window.shell->navigate(2);
        // Follows without the event loop running in between, so the change to page 2 is still in
        // progress.
        window.shell->navigate(1);
        QCOMPARE(window.shell->index(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!window.shell->animating(), 2000);
        // Counting by object name finds a leftover picture or page that no accessor returns any
        // more.
        QCOMPARE(window.shell->findChildren<QWidget *>("shell-leaving-page").size(), 0);
        QCOMPARE(window.shell->findChildren<QWidget *>("page-1").size(), 1);
        QCOMPARE(window.shell->findChildren<QWidget *>("page-2").size(), 0);
        saveShot(*window.shell, "shell-settings-en");
    }

    // The settings and routing builders are left as empty functions, and the shell must still
    // enter both pages and come back.
    void missingPagesAreEmptyPlaceholders() {
        OrvelDesktopShell::Pages pages;
        int built = 0;
        pages.connection = [&built] {
            ++built;
            return new QLabel("connection");
        };
        ShellWindow window(pages, true, "ru");
        window.shell->navigate(1);
        QVERIFY(window.shell->currentPage());
        // A layout would count as a child object too, so this asks for a completely bare widget.
        QVERIFY(window.shell->currentPage()->children().isEmpty());
        window.shell->navigate(2);
        QVERIFY(window.shell->currentPage()->children().isEmpty());
        QCOMPARE(window.back()->toolTip(), DesktopStrings::forLanguage("ru").text("back"));
        saveShot(*window.shell, "shell-routing-ru");
        QTest::mouseClick(window.back(), Qt::LeftButton);
        QTest::mouseClick(window.back(), Qt::LeftButton);
        QCOMPARE(built, 2);
    }
};

QTEST_MAIN(TestShell)
#include "test_shell.moc"
