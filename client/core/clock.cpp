/*
 * Supplies real time: the wall clock straight from the system, and elapsed time counted from the
 * first elapsed() call, which therefore returns about zero.
 */
#include "client/core/clock.h"

#include <QElapsedTimer>

namespace orvel {

QDateTime SystemClock::nowUtc() const {
    return QDateTime::currentDateTimeUtc();
}

std::chrono::milliseconds SystemClock::elapsed() const {
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return std::chrono::milliseconds(timer.elapsed());
}

SystemClock &SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

} // namespace orvel
