/*
 * Exercises the navigator as a stack of routes with a home at the bottom, and an overlay and a
 * snack bar above them. Pushing a route returns a completion, which settles when that route
 * leaves, whether by a pop, a tap on the barrier or the deletion of its content. A back request
 * goes to the visible overlay's handler first, then to the top route's, and pops the top route if
 * no handler keeps it. Stacking is checked by asking which child lies at a point, and the keyboard
 * rules by sending real key events to a shown window.
 */
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "support/task_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// The name is both the text and the object name, so tests can tell routes apart by objectName().
// The widget has no parent; the navigator it is given to takes care of destroying it.
QWidget *box(const QString &name, QSize hint = {200, 120}) {
    auto *w = new QLabel(name);
    w->setObjectName(name);
    w->setMinimumSize(hint);
    return w;
}

// The widget that takes a click at `point` of the navigator, as seen from its top level.
QWidget *hitAt(OrvelNavigator &nav, QPoint point) {
    // childAt gives the deepest visible child at the point, which may be a part of a route, and
    // null where there is none.
    return nav.childAt(point);
}

// False for a null widget. The widget itself is compared separately because isAncestorOf does not
// count a widget as its own ancestor.
bool inside(const QWidget *ancestor, const QWidget *w) {
    return w && (w == ancestor || ancestor->isAncestorOf(w));
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    void pushPopAndPopUntilFirstSettleTheirResults() {
        OrvelNavigator nav;
        nav.resize(380, 660);
        nav.setHome(box("home"));
        QCOMPARE(nav.depth(), 1);
        // The home is not a route that can be popped: the call reports false and the depth stays
        // at 1.
        QVERIFY(!nav.pop());
        QCOMPARE(nav.depth(), 1);

        // Three pushes over the home give depth 4, with indexes counted from the bottom: home 0,
        // page 1, dialog 2, sheet 3.
        Completion<QVariant> page = nav.push(box("page"));
        Completion<QVariant> dialog = nav.push(box("dialog"), OrvelRouteKind::dialog);
        Completion<QVariant> sheet = nav.push(box("sheet"), OrvelRouteKind::sheet);
        QCOMPARE(nav.depth(), 4);
        QCOMPARE(nav.top()->objectName(), QString("sheet"));
        QCOMPARE(nav.kindAt(2), OrvelRouteKind::dialog);

        QVERIFY(nav.pop(QString("chosen")));
        QVERIFY(sheet.isDone());
        QCOMPARE(sheet.result().toString(), QString("chosen"));
        QCOMPARE(nav.top()->objectName(), QString("dialog"));

        // Routes cleared this way are settled too, with an invalid QVariant, so whoever waits on
        // them can tell "closed" from "chosen".
        nav.popUntilFirst();
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(nav.home()->objectName(), QString("home"));
        QVERIFY(page.isDone() && dialog.isDone());
        QVERIFY(!page.result().isValid());
        QVERIFY(!dialog.result().isValid());

        // Popped routes are destroyed once the loop runs.
        QPointer<QWidget> gone = nav.routeAt(0);
        QPointer<QWidget> pushed = nullptr;
        // The pointer is assigned inside the call, so it tracks the widget from before the push
        // and turns null when the widget is destroyed.
        nav.push(pushed = box("again"));
        nav.pop();
        // A zero wait is enough to run the loop once, and that includes deferred deletes.
        QTest::qWait(0);
        QVERIFY(pushed.isNull());
        // This is the home, which must outlive the routes popped above it.
        QVERIFY(!gone.isNull());
    }

    void overlayStaysAboveEveryRouteAndTheSnackBar() {
        OrvelNavigator nav;
        nav.resize(380, 660);
        nav.show();
        nav.setHome(box("home"));
        auto *overlay = box("overlay");
        nav.setOverlay(overlay);
        const QPoint centre(190, 330);
        QVERIFY(inside(overlay, hitAt(nav, centre)));

        nav.push(box("page"));
        QVERIFY(inside(overlay, hitAt(nav, centre)));
        nav.push(box("dialog"), OrvelRouteKind::dialog);
        QVERIFY(inside(overlay, hitAt(nav, centre)));
        nav.showSnackBar("hello");
        // 20 pixels above the bottom edge of a 660 high navigator, where the snack bar lies, so
        // the overlay is tested against the bar and not just the routes.
        QVERIFY(inside(overlay, hitAt(nav, QPoint(190, 640))));
        nav.setHome(box("new-home"));
        QVERIFY(inside(overlay, hitAt(nav, centre)));
        // Replacing the home leaves the page and the dialog on the stack: 1 + 2 = 3.
        QCOMPARE(nav.depth(), 3);

        // A back request while the overlay shows is the overlay's; nothing below is popped.
        int overlayBacks = 0;
        nav.addBackHandler(overlay, [&] {
            ++overlayBacks;
            // True means the request was used up, so the navigator must not pop as well.
            return true;
        });
        QVERIFY(nav.handleBack());
        QCOMPARE(overlayBacks, 1);
        QCOMPARE(nav.depth(), 3);

        // Without the overlay the top route takes the point and the back request.
        overlay->hide();
        QCOMPARE(hitAt(nav, centre)->objectName(), QString("dialog"));
        QVERIFY(nav.handleBack());
        QCOMPARE(overlayBacks, 1);
        QCOMPARE(nav.depth(), 2);
    }

    void barrierTapDismissesOnlyOutsideTheContent() {
        OrvelNavigator nav;
        nav.resize(380, 660);
        nav.show();
        nav.setHome(box("home"));
        QWidget *content = box("dialog", {200, 100});
        Completion<QVariant> done = nav.push(content, OrvelRouteKind::dialog);
        // Lets the loop run so that the dialog has its final place before its centre is mapped.
        QTest::qWait(0);
        const QPoint inContent = content->mapTo(&nav, content->rect().center());
        QTest::mouseClick(hitAt(nav, inContent), Qt::LeftButton);
        QCOMPARE(nav.depth(), 2);

        QWidget *barrier = hitAt(nav, QPoint(10, 10));
        QVERIFY(barrier && !inside(content, barrier));
        // The position is given in the barrier's own coordinates. Without it the click would go to
        // the barrier's centre, not to a point outside the dialog.
        QTest::mouseClick(barrier, Qt::LeftButton, {}, barrier->mapFrom(&nav, QPoint(10, 10)));
        QCOMPARE(nav.depth(), 1);
        QVERIFY(done.isDone());
        QVERIFY(!done.result().isValid());
    }

    void deletingTheContentRemovesItsRoute() {
        OrvelNavigator nav;
        nav.setHome(box("home"));
        QWidget *page = box("page");
        Completion<QVariant> done = nav.push(page);
        nav.push(box("dialog"), OrvelRouteKind::dialog);
        // The page lies below the dialog, so the route has to be taken out of the middle of the
        // stack: home and dialog remain. Its completion still settles, or a waiter would hang.
        delete page;
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.top()->objectName(), QString("dialog"));
        QVERIFY(done.isDone());
    }

    void escapeInAFieldIsABackRequest() {
        OrvelNavigator nav;
        nav.resize(380, 660);
        nav.show();
        // The window has to be on screen before a field in it can take the focus.
        QVERIFY(QTest::qWaitForWindowExposed(&nav));
        nav.setHome(box("home"));
        auto *field = new QLineEdit;
        nav.push(field, OrvelRouteKind::sheet);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(nav.depth(), 1);

        // A handler of the top route may keep the request.
        auto *page = box("page");
        nav.push(page);
        int asked = 0;
        nav.addBackHandler(page, [&asked] {
            ++asked;
            // The first request is kept and the page stays; the second is let through and pops it.
            // Both reach the handler, hence 2 calls.
            return asked == 1;
        });
        QVERIFY(nav.handleBack());
        QCOMPARE(nav.depth(), 2);
        QVERIFY(nav.handleBack());
        QCOMPARE(asked, 2);
        QCOMPARE(nav.depth(), 1);
        // With just the home left there is nothing to pop, so the request is reported as
        // unhandled.
        QVERIFY(!nav.handleBack());
    }

    void snackBarIsReplacedAndGoesAway() {
        // A short life, so that the message runs out well within the one second allowed below.
        OrvelNavigator nav(nullptr, OrvelNavigatorTimings{.snackBarDuration = 60ms});
        nav.resize(380, 660);
        nav.show();
        nav.setHome(box("home"));
        QVERIFY(nav.snackBarText().isEmpty());
        nav.showSnackBar("first");
        nav.showSnackBar("second");
        QCOMPARE(nav.snackBarText(), QString("second"));
        QWidget *bar = nav.findChild<QWidget *>("snack-bar");
        QVERIFY(bar);
        QVERIFY(nav.rect().contains(bar->geometry()));
        // QRect::bottom() is the last row inside the rectangle, hence the 1. With a height of 660
        // and a gap of 12 the bar ends at row 647.
        QCOMPARE(bar->geometry().bottom(), nav.height() - 1 - 12);
        QTRY_VERIFY_WITH_TIMEOUT(nav.snackBarText().isEmpty(), 1000);
    }

    // A message can be read to its end: its text selects, an address in it stays on one line,
    // it closes by its own button (named in the window's language), and an error one says so.
    void snackBarCanBeReadAndClosed() {
        OrvelNavigator nav;
        // Narrower than in the other tests, so that the long message has to wrap.
        nav.resize(300, 660);
        nav.show();
        nav.setHome(box("home"));
        nav.setLanguage(QStringLiteral("ru"));
        const QString text = QStringLiteral("Could not open Telegram. Contact us at "
                                            "t.me/orvel_support_desk_for_everyone.");
        // Ten seconds, so that the bar cannot run out by itself before the button closes it.
        nav.showSnackBar(text, OrvelSnackBarKind::error, 10s);
        QCOMPARE(nav.snackBarText(), text);
        QCOMPARE(nav.snackBarKind(), OrvelSnackBarKind::error);
        auto *label = nav.findChild<QLabel *>("snack-bar-text");
        QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The label holds markup while snackBarText() returns the message as given. The full stop
        // stays inside the unbroken part.
        QVERIFY(label->text().contains(
            QStringLiteral("<nobr>t.me/orvel_support_desk_for_everyone.</nobr>")));
        QCOMPARE(nav.snackBar()->property("orvelRole").toString(),
                 QString::fromLatin1(OrvelRole::snackBarError));
        auto *close = nav.findChild<QAbstractButton *>("snack-bar-close");
        QCOMPARE(close->accessibleName(), QStringLiteral("Закрыть"));
        close->click();
        QVERIFY(nav.snackBarText().isEmpty());
    }

    // A dialog takes the keyboard from the page, keeps Tab inside, leaves the page below
    // unreachable, and gives the focus back to its opener when it goes.
    void dialogsHoldAndReturnTheFocus() {
        QWidget window;
        window.resize(380, 660);
        auto *nav = new OrvelNavigator(&window);
        nav->setGeometry(window.rect());
        auto *home = new QWidget;
        auto *opener = new QLineEdit(home);
        opener->setObjectName("opener");
        // A second field in the page gives Tab somewhere to escape to if the dialog did not hold
        // it.
        new QLineEdit(home);
        nav->setHome(home);
        window.show();
        // QApplication::focusWidget() reports the focus of the active window, so the window must
        // be active before any focus is checked.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        opener->setFocus();
        auto *dialog = new QWidget;
        auto *first = new QLineEdit(dialog);
        auto *second = new QLineEdit(dialog);
        second->move(0, 40);
        dialog->setMinimumSize(200, 100);
        nav->push(dialog, OrvelRouteKind::dialog);
        // No wait in between: the push itself must move the focus to the dialog's first field.
        QCOMPARE(QApplication::focusWidget(), first);
        QVERIFY(!home->isEnabled());
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(inside(dialog, QApplication::focusWidget()));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QVERIFY(inside(dialog, QApplication::focusWidget()));
        }
        // Escape with the focus nowhere still closes it.
        QApplication::focusWidget()->clearFocus();
        // Sent to the window, the navigator's parent, since no field has the focus to pass the key
        // up from.
        QTest::keyClick(&window, Qt::Key_Escape);
        QCOMPARE(nav->depth(), 1);
        QVERIFY(home->isEnabled());
        // The focus returns to the very field that had it before the push, not just to the first
        // one that can take it.
        QCOMPARE(QApplication::focusWidget(), opener);
    }
};

QTEST_MAIN(TestNavigator)
#include "test_navigator.moc"
