#include "client/core/async.h"

#include <QCoroTimer>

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
} // namespace detail

QCoro::Task<> sleepFor(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

} // namespace orvel
