/*
 * Tests the coroutine helpers the client is built on: shared completions, a queue that runs steps
 * one at a time, sleeps, time limits, detached tasks and a clock set by hand. Small coroutines at
 * the top turn results and FormatErrors into values or texts. QCoro tasks run at once up to their
 * first suspension, so the tests start them, check what has happened so far, and then let the
 * event loop run through await or QTRY_COMPARE. The order of these looks matters: many checks hold
 * just before the loop has turned.
 */
#include "client/core/async.h"
#include "client/core/clock.h"
#include "support/task_helpers.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;

namespace {

// The completion is taken by value, so the coroutine's frame holds a copy of its own that shares
// the result with the caller's.
QCoro::Task<int> awaitValue(Completion<int> c) {
    co_return co_await c;
}

// Gives a FormatError back as "error:" and its message. Another kind of exception stays in the
// task and is thrown to whoever awaits it.
QCoro::Task<QString> awaitOutcome(Completion<int> c) {
    try {
        co_return QString::number(co_await c);
    } catch (const FormatError &e) {
        co_return QStringLiteral("error:") + e.message();
    }
}

QCoro::Task<int> valueAfter(int value, std::chrono::milliseconds delay) {
    co_await sleepFor(delay);
    co_return value;
}

// The key is a value and not a reference because it is read after the sleep, when the caller's
// text may be gone.
QCoro::Task<int> failAfter(QString key, std::chrono::milliseconds delay) {
    co_await sleepFor(delay);
    throw FormatError(key);
}

// A queued step that records when it starts and ends, so overlap is visible.
struct Recorder {
    QStringList events;
    // The frame keeps `this`, so the recorder has to outlive its steps. "start" is noted before
    // the first suspension, that is, inside the call that begins the step.
    QCoro::Task<int> step(QString name, std::chrono::milliseconds delay, bool fail) {
        events << name + ":start";
        co_await sleepFor(delay);
        events << name + ":end";
        if (fail) {
            throw FormatError(name);
        }
        // The length of the name serves as the result, so steps can be told apart: "a" gives 1 and
        // "ccc" gives 3.
        co_return static_cast<int>(name.size());
    }
};

// Puts a recorded step in the queue and gives its outcome as text. run() is reached before the
// first suspension, so steps are requested in the order in which this function is called. The
// queue and the recorder are plain pointers and must outlive the task.
QCoro::Task<QString> runQueued(SerialQueue *queue, Recorder *rec, QString name,
                               std::chrono::milliseconds delay, bool fail) {
    try {
        // The step is a named local: g++ 12 destroys a closure in an await's expression twice.
        auto step = [=] { return rec->step(name, delay, fail); };
        QCoro::Task<int> queued = queue->run(std::move(step));
        const int r = co_await queued;
        co_return QString::number(r);
    } catch (const FormatError &e) {
        co_return QStringLiteral("failed:") + e.message();
    }
}

// Notes its steps around a sleep, so a test sees where the sleep gave the caller control back.
QCoro::Task<> noteAroundSleep(QStringList *notes, std::chrono::milliseconds delay) {
    notes->append(QStringLiteral("before"));
    co_await sleepFor(delay);
    notes->append(QStringLiteral("after"));
}

// Sleeps first, so the failure comes after startDetached() has returned and no caller is left to
// catch it.
QCoro::Task<> throwLater() {
    co_await sleepFor(1ms);
    throw FormatError(QStringLiteral("lost"));
}

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT
private slots:
    void completionDeliversToWaitersBeforeAndAfter() {
        Completion<int> c;
        auto early1 = awaitValue(c);
        auto early2 = awaitValue(c);
        QVERIFY(!early1.isReady());
        QVERIFY(c.complete(7));
        // Waiters resume on a later turn, never inside complete().
        QVERIFY(!early1.isReady());
        QCOMPARE(await(std::move(early1)), 7);
        QCOMPARE(await(std::move(early2)), 7);
        // A waiter that comes after the settlement gets the same value; reading it does not use it
        // up.
        QCOMPARE(await(awaitValue(c)), 7);
    }

    void completionFirstSettlementWins() {
        Completion<int> c;
        auto waiter = awaitOutcome(c);
        QVERIFY(c.fail(std::make_exception_ptr(FormatError(QStringLiteral("coreLaunch")))));
        // The failure has settled the completion, so this call reports false and changes nothing.
        // Both the early and the late waiter still get "coreLaunch".
        QVERIFY(!c.complete(3));
        QVERIFY(c.isFailed());
        QCOMPARE(await(std::move(waiter)), QStringLiteral("error:coreLaunch"));
        QCOMPARE(await(awaitOutcome(c)), QStringLiteral("error:coreLaunch"));
        // A copy shares the same result.
        Completion<int> copy = c;
        QVERIFY(copy == c);
        QVERIFY(!(copy == Completion<int>()));
    }

    void completionOfVoidAndPrecompleted() {
        Completion<> c = Completion<>::completed();
        QVERIFY(c.isDone());
        // The completion is a parameter and not a capture: parameters are copied into the
        // coroutine's frame, while captures stay in the closure.
        await([](Completion<> x) -> QCoro::Task<> { co_await x; }(c));
        QCOMPARE(await(awaitValue(Completion<int>::completed(5))), 5);
    }

    void serialQueueRunsStepsInOrderWithoutOverlap() {
        SerialQueue queue;
        Recorder rec;
        // The first step is slower than the second: order must still be request order.
        auto a = runQueued(&queue, &rec, QStringLiteral("a"), 30ms, false);
        // The middle step fails on purpose. Its error must reach its own caller and must not keep
        // "ccc" from running.
        auto b = runQueued(&queue, &rec, QStringLiteral("bb"), 1ms, true);
        auto c = runQueued(&queue, &rec, QStringLiteral("ccc"), 1ms, false);
        // The last step is awaited first. By then the two before it have ended, and their tasks
        // still hold their results.
        QCOMPARE(await(std::move(c)), QStringLiteral("3"));
        QCOMPARE(await(std::move(a)), QStringLiteral("1"));
        QCOMPARE(await(std::move(b)), QStringLiteral("failed:bb"));
        const QStringList expected{"a:start", "a:end",     "bb:start",
                                   "bb:end",  "ccc:start", "ccc:end"};
        QCOMPARE(rec.events, expected);
        QVERIFY(queue.idle().isDone());
    }

    void serialQueueStepIsNotCalledBeforeItsTurn() {
        SerialQueue queue;
        Recorder rec;
        auto a = runQueued(&queue, &rec, QStringLiteral("a"), 20ms, false);
        auto b = runQueued(&queue, &rec, QStringLiteral("b"), 1ms, false);
        // On an empty queue the first step starts within run(), while the second has not been
        // called at all.
        QCOMPARE(rec.events, QStringList{"a:start"});
        QVERIFY(!queue.idle().isDone());
        await(std::move(b));
        await(std::move(a));
        QVERIFY(queue.idle().isDone());
    }

    void withTimeoutPassesResultsAndFailures() {
        QCOMPARE(await(withTimeout(valueAfter(4, 1ms), 500ms)), 4);
        try {
            await(withTimeout(failAfter(QStringLiteral("coreCheck"), 1ms), 500ms));
            // Reached just when no exception came; without it a swallowed failure would pass the
            // test.
            QFAIL("expected the task's failure");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("coreCheck"));
        }
    }

    void withTimeoutFiresAtTheLimit() {
        QElapsedTimer t;
        t.start();
        QVERIFY_THROWS_EXCEPTION(TimeoutError, await(withTimeout(valueAfter(1, 300ms), 40ms)));
        // The limit is 40 ms and the task takes 300 ms. At least 35 ms leaves room for a timer
        // that fires slightly early, and less than 250 ms shows that the wait ended without the
        // task.
        QVERIFY(t.elapsed() >= 35);
        QVERIFY(t.elapsed() < 250);
        // The abandoned task finishes later without disturbing anything.
        orvel::testing::pump(350ms);
    }

    // A sleep hands control back to its caller, even for no time at all, and lasts its time.
    void sleepResumesFromTheEventLoopAfterItsTime() {
        QStringList notes;
        QCoro::Task<> zero = noteAroundSleep(&notes, 0ms);
        notes.append(QStringLiteral("caller"));
        QCOMPARE(notes, (QStringList{"before", "caller"}));
        // The event loop turns here until the third note appears. `notes` is reached through a
        // pointer, so it has to live until then.
        QTRY_COMPARE(notes, (QStringList{"before", "caller", "after"}));

        QElapsedTimer t;
        t.start();
        QCOMPARE(await(valueAfter(7, 40ms)), 7);
        // Coarse timers may fire up to 5 % early.
        QVERIFY(t.elapsed() >= 38);
    }

    void detachedFailuresAreReported() {
        // The trap is set before the task starts, so it is in place when the failure is reported.
        // The report joins the given label and the message: "test step: lost".
        orvel::testing::UnhandledErrorTrap trap;
        startDetached(throwLater(), "test step");
        QTRY_COMPARE(trap.reports().size(), 1);
        QCOMPARE(trap.reports().first(), QStringLiteral("test step: lost"));
    }

    void manualClockMovesOnlyWhenTold() {
        ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
        const auto start = clock.elapsed();
        clock.advance(1500ms);
        QCOMPARE(clock.nowUtc(), QDateTime(QDate(2026, 3, 1), QTime(10, 0, 1, 500), Qt::UTC));
        QCOMPARE(clock.elapsed() - start, 1500ms);
        // Setting the wall clock back by more than a year leaves elapsed() at 1500 ms, whereas
        // advance() above moved both by the same amount.
        clock.setNow(QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(clock.elapsed() - start, 1500ms);
        QCOMPARE(clock.nowUtc().date(), QDate(2025, 1, 1));
        QVERIFY(SystemClock::instance().nowUtc().timeSpec() == Qt::UTC);
    }
};

QTEST_GUILESS_MAIN(AsyncTest)
#include "test_async.moc"
