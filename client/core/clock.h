#pragma once

#include <QDateTime>

#include <chrono>

namespace orvel {

// Business logic reads time only through this, so tests can skew the wall clock.
class Clock {
public:
    virtual ~Clock() = default;
    // Current wall-clock time in UTC.
    virtual QDateTime nowUtc() const = 0;
    // Monotonic time since an arbitrary start; never goes back.
    virtual std::chrono::milliseconds elapsed() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime nowUtc() const override;
    std::chrono::milliseconds elapsed() const override;
    static SystemClock &instance();
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC))
        : m_now(start.toUTC()) {}
    QDateTime nowUtc() const override { return m_now; }
    std::chrono::milliseconds elapsed() const override { return m_elapsed; }
    // Moves both the wall clock and the monotonic clock.
    void advance(std::chrono::milliseconds by) {
        m_now = m_now.addMSecs(by.count());
        m_elapsed += by;
    }
    // Jumps the wall clock only, as a user changing the system time would.
    void setNow(const QDateTime &now) { m_now = now.toUTC(); }

private:
    QDateTime m_now;
    std::chrono::milliseconds m_elapsed{0};
};

} // namespace orvel
