#pragma once

// Test helpers for coroutine code: run a task to its end on a nested event loop, and fail the
// test when a detached task reports an error nobody handled.

#include "client/core/async.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QPointer>
#include <QTest>

#include <chrono>
#include <memory>

namespace orvel::testing {

template <typename T>
QCoro::Task<> quitWhenDone(Completion<T> done, QPointer<QEventLoop> loop,
                           std::shared_ptr<bool> finished) {
    try {
        co_await done;
    } catch (...) {
    }
    *finished = true;
    if (loop) {
        loop->quit();
    }
}

// Runs the task to completion on a nested event loop and returns its result or rethrows its
// failure. (QCoro::waitFor never returns when the task throws, so it is not used.) The loop
// runs with exec(): under Wine, processEvents(WaitForMoreEvents) stops waking up for timers
// after the first precise one has fired. Once the application has been asked to quit, exec()
// returns at once, and waiting for events one by one is what remains.
template <typename T> T await(QCoro::Task<T> task) {
    Completion<T> done;
    detail::pipeInto(std::move(task), done);
    if (!done.isDone()) {
        QEventLoop loop;
        auto finished = std::make_shared<bool>(false);
        quitWhenDone(done, QPointer<QEventLoop>(&loop), finished);
        while (!*finished) {
            if (loop.exec() != 0 && !*finished) {
                loop.processEvents(done.isDone() ? QEventLoop::AllEvents
                                                 : QEventLoop::WaitForMoreEvents);
            }
        }
    }
    return done.result();
}

// Processes events for the given time.
inline void pump(std::chrono::milliseconds duration) {
    QTest::qWait(static_cast<int>(duration.count()));
}

// Fails the current test for every error reported by a detached task while it lives.
class UnhandledErrorTrap {
public:
    UnhandledErrorTrap() {
        setUnhandledErrorHook([this](const QString &where, const QString &text) {
            m_reports.append(where + QStringLiteral(": ") + text);
        });
    }
    ~UnhandledErrorTrap() { setUnhandledErrorHook({}); }
    const QStringList &reports() const { return m_reports; }

private:
    QStringList m_reports;
};

} // namespace orvel::testing
