#include "client/core/async.h"

#include <QTimer>

#include <cstdio>

namespace orvel {

namespace {
std::function<void(const QString &, const QString &)> &hook() {
    static std::function<void(const QString &, const QString &)> h;
    return h;
}
} // namespace

void reportUnhandledError(std::exception_ptr error, const char *where) {
    const QString text = describeError(error);
    const QString place = QString::fromUtf8(where ? where : "task");
    if (hook()) {
        hook()(place, text);
        return;
    }
    std::fprintf(stderr, "orvel: unhandled error in %s: %s\n", place.toUtf8().constData(),
                 text.toUtf8().constData());
}

void setUnhandledErrorHook(std::function<void(const QString &, const QString &)> h) {
    hook() = std::move(h);
}

namespace detail {
void resumeLater(std::coroutine_handle<> handle) {
    if (auto *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [handle] { handle.resume(); }, Qt::QueuedConnection);
    } else {
        handle.resume();
    }
}
// Waits for one timeout of a running timer. QCoro's own is the only thing the client used of
// its compiled library, and loading that library is start-up time before the first frame.
struct TimeoutAwaiter {
    QTimer &timer;
    QMetaObject::Connection connection;

    bool await_ready() const noexcept { return !timer.isActive(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        connection = QObject::connect(&timer, &QTimer::timeout, [this, awaiting] {
            QObject::disconnect(connection);
            awaiting.resume();
        });
    }
    void await_resume() const noexcept {}
};

} // namespace detail

QCoro::Task<> sleepFor(std::chrono::milliseconds duration) {
    // The timer lives in this frame, so it cannot outlive the coroutine it resumes.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await detail::TimeoutAwaiter{timer, {}};
}

} // namespace orvel
