#include "client/core/app_lifecycle.h"

#include "platform/common/os_error.h"
#include "platform/resume_watch.h"

#include <QApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <thread>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#endif
#ifdef Q_OS_WIN
#include "platform/windows/power_subscription.h"
#endif

using namespace std::chrono_literals;
using namespace orvel;

namespace {

// A system that offers no notice of wakes, in the two ways a factory can say so.
ResumeWatchFactory noWatch(bool throws) {
    return [throws](std::function<void()>,
                    std::chrono::milliseconds) -> std::unique_ptr<platform::ResumeWatch> {
        if (throws) {
            throw platform::OsError(38, "no power notices here");
        }
        return nullptr;
    };
}

// One warning, and no second one for as long as the test runs.
void expectFallbackWarning(std::chrono::milliseconds tick) {
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(
            QStringLiteral("no notice of wakes from sleep .*every %1 ms").arg(tick.count())));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("no notice of wakes")));
}

// Counts resumed() and where each one was emitted.
struct ResumeCount {
    explicit ResumeCount(AppLifecycle &lifecycle) {
        QObject::connect(
            &lifecycle, &AppLifecycle::resumed, &lifecycle,
            [this] {
                ++count;
                onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
            },
            Qt::DirectConnection);
    }
    int count = 0;
    bool onGuiThread = true;
};

} // namespace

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

    // The system's notice of a wake reaches resumed() on the GUI thread, once per wake, through
    // the same watch the application uses; only the clocks (Linux) or the calls (Windows) are
    // the test's.
    void noticeOfAWakeResumesOnTheGuiThread_data() {
        QTest::addColumn<QList<qint64>>("notices");
        QTest::addColumn<int>("resumes");
#ifdef Q_OS_WIN
        // Power events as the system sends them, one call each.
        QTest::newRow("woken by a timer") << QList<qint64>{PBT_APMRESUMEAUTOMATIC} << 1;
        QTest::newRow("woken by a person: two notices, one wake")
            << QList<qint64>{PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND} << 1;
        QTest::newRow("two wakes") << QList<qint64>{PBT_APMRESUMEAUTOMATIC, PBT_APMSUSPEND,
                                                    PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND}
                                   << 2;
        QTest::newRow("going to sleep, power source changed")
            << QList<qint64>{PBT_APMSUSPEND, PBT_APMPOWERSTATUSCHANGE} << 0;
#else
        // Seconds slept before each notice (the clocks jump by that much).
        QTest::newRow("slept an hour") << QList<qint64>{3600} << 1;
        QTest::newRow("napped 10 s") << QList<qint64>{10} << 0;
        QTest::newRow("slept twice") << QList<qint64>{3600, 0, 120} << 2;
#endif
    }
    void noticeOfAWakeResumesOnTheGuiThread() {
        QFETCH(QList<qint64>, notices);
        QFETCH(int, resumes);
        platform::ResumeClocks clocks{1767225600s, 1000s, 1000s};
        ManualClock clock;
        AppLifecycle lifecycle(
            &clock, {.tick = 10ms, .sleepGap = 30s}, nullptr,
            [&clocks](std::function<void()> resumed, std::chrono::milliseconds sleepGap) {
                return std::make_unique<platform::ResumeWatch>(std::move(resumed), sleepGap,
                                                               [&clocks] { return clocks; });
            });
        ResumeCount resumed(lifecycle);
        platform::ResumeWatch *watch = lifecycle.resumeWatch();
#ifdef Q_OS_WIN
        if (!watch) {
            QSKIP("the system offers no power notices; the clock tick is tested below");
        }
        const auto *subscription =
            static_cast<const platform::PowerSubscription *>(watch->systemSubscription());
        for (const qint64 event : notices) {
            // From a thread of its own, as the system calls.
            std::thread([subscription, event] {
                subscription->callback(subscription->context, ULONG(event), nullptr);
            }).join();
        }
#else
        QVERIFY(watch);
        const int fd = watch->descriptor();
        QVERIFY(fd >= 0);
        for (const qint64 slept : notices) {
            clocks.wall += std::chrono::seconds(slept);
            clocks.boot += std::chrono::seconds(slept);
            // Readable as after a cancellation, without touching the machine's clock.
            itimerspec soon{};
            soon.it_value.tv_nsec = 1000000;
            QCOMPARE(::timerfd_settime(fd, 0, &soon, nullptr), 0);
            // The watch takes the notice and arms its timer again.
            QVERIFY(QTest::qWaitFor(
                [fd] {
                    itimerspec left{};
                    return ::timerfd_gettime(fd, &left) == 0 && left.it_value.tv_sec > 3600;
                },
                2000));
        }
#endif
        if (resumes > 0) {
            QVERIFY(QTest::qWaitFor([&] { return resumed.count >= resumes; }, 2000));
        }
        QTest::qWait(50);
        QCOMPARE(resumed.count, resumes);
        QVERIFY(resumed.onGuiThread);
        // With notices there is no tick: a wall clock put forward by a day is not looked at.
        clock.setNow(clock.nowUtc().addDays(1));
        QTest::qWait(50);
        QCOMPARE(resumed.count, resumes);
    }

    // The application's own lifecycle listens to the system: on Linux always, on Windows unless
    // the system refuses, and then it looks at the clocks instead (and says so once).
    void systemNoticesOrTheTick() {
        ManualClock clock;
        AppLifecycle lifecycle(&clock, {.tick = 10ms, .sleepGap = 30s});
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
#ifndef Q_OS_WIN
        QVERIFY(lifecycle.resumeWatch());
#endif
        clock.setNow(clock.nowUtc().addSecs(3600));
        QTest::qWait(100);
        QCOMPARE(resumed.size(), lifecycle.resumeWatch() ? 0 : 1);
    }

    // Without notices the clocks are looked at every tick, and a warning says so once.
    void fallsBackToTheTick_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("the system refuses") << true;
        QTest::newRow("the system offers nothing") << false;
    }
    void fallsBackToTheTick() {
        QFETCH(bool, throws);
        ManualClock clock;
        expectFallbackWarning(20ms);
        AppLifecycle lifecycle(&clock, {.tick = 20ms, .sleepGap = 30s}, nullptr, noWatch(throws));
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
        QVERIFY(!lifecycle.resumeWatch());
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 0);
        clock.setNow(clock.nowUtc().addSecs(3600));
        QVERIFY(QTest::qWaitFor([&] { return resumed.size() == 1; }, 2000));
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 1);
    }

    // The tick's look at the clocks: time that passed on either clock but not between the
    // ticks is sleep.
    void tickNoticesSleep_data() {
        QTest::addColumn<qint64>("wallStep");
        QTest::addColumn<qint64>("monotonicStep");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("on time") << qint64(10000) << qint64(10000) << false;
        QTest::newRow("a little late") << qint64(30000) << qint64(30000) << false;
        QTest::newRow("wall clock ran on while asleep") << qint64(3600000) << qint64(10000) << true;
        QTest::newRow("both clocks ran on while asleep")
            << qint64(3600000) << qint64(3600000) << true;
    }
    void tickNoticesSleep() {
        QFETCH(qint64, wallStep);
        QFETCH(qint64, monotonicStep);
        QFETCH(bool, resumes);
        ManualClock clock;
        expectFallbackWarning(10s);
        AppLifecycle lifecycle(&clock, {.tick = 10s, .sleepGap = 30s}, nullptr, noWatch(true));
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
