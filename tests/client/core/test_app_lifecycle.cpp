#include "client/core/app_lifecycle.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using namespace std::chrono_literals;
using namespace orvel;

class TestAppLifecycle : public QObject {
    Q_OBJECT

private slots:
    // Shown again after hidden or minimised: a resume. First showing, focus changes and menus
    // coming and going: none.
    void windowsShownAgainResume() {
        AppLifecycle lifecycle;
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
        QWidget window;
        window.resize(100, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(resumed.size(), 0);

        QMenu menu;
        menu.addAction(QStringLiteral("x"));
        menu.popup(QPoint(10, 10));
        QTest::qWait(20);
        menu.hide();
        QWidget other;
        other.show();
        other.activateWindow();
        window.activateWindow();
        QTest::qWait(20);
        other.close();
        QCOMPARE(resumed.size(), 0);

        window.hide();
        QTest::qWait(20);
        QCOMPARE(resumed.size(), 0);
        window.show();
        QVERIFY(QTest::qWaitFor([&] { return resumed.size() == 1; }, 2000));

        window.showMinimized();
        QTest::qWait(20);
        window.showNormal();
        QVERIFY(QTest::qWaitFor([&] { return resumed.size() == 2; }, 2000));
        QTest::qWait(20);
        QCOMPARE(resumed.size(), 2);
    }

    // Time that passed on either clock but not between the ticks is sleep.
    void wakingFromSleepResumes_data() {
        QTest::addColumn<qint64>("wallStep");
        QTest::addColumn<qint64>("monotonicStep");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("on time") << qint64(10000) << qint64(10000) << false;
        QTest::newRow("a little late") << qint64(30000) << qint64(30000) << false;
        QTest::newRow("wall clock ran on while asleep") << qint64(3600000) << qint64(10000) << true;
        QTest::newRow("both clocks ran on while asleep")
            << qint64(3600000) << qint64(3600000) << true;
    }
    void wakingFromSleepResumes() {
        QFETCH(qint64, wallStep);
        QFETCH(qint64, monotonicStep);
        QFETCH(bool, resumes);
        ManualClock clock;
        AppLifecycle lifecycle(&clock, {.tick = 10s, .sleepGap = 30s});
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
        clock.advance(std::chrono::milliseconds(monotonicStep));
        clock.setNow(clock.nowUtc().addMSecs(wallStep - monotonicStep));
        lifecycle.checkForSleep();
        QCOMPARE(resumed.size(), resumes ? 1 : 0);
        clock.advance(10s);
        lifecycle.checkForSleep();
        QCOMPARE(resumed.size(), resumes ? 1 : 0);
    }
};

QTEST_MAIN(TestAppLifecycle)
#include "test_app_lifecycle.moc"
