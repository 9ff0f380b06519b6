#pragma once

// When the application counts as "resumed" on the desktop: a main window shown again after it
// was hidden (closed to the tray) or minimised, and the system waking from sleep. Focus changes
// (switching to another program and back) are not a resume: each resume costs a session
// refresh and an update check.

#include "client/core/clock.h"

#include <QObject>
#include <QTimer>

#include <chrono>

class QWindow;

namespace orvel {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

struct AppLifecycleTimings {
    // How often the sleep detector looks at the clocks.
    std::chrono::milliseconds tick{10000};
    // A tick that comes this much later than due, by either clock, means the system slept.
    std::chrono::milliseconds sleepGap{30000};
};

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    // Watches the windows of the running QGuiApplication (if there is one) and the clocks.
    explicit AppLifecycle(const Clock *clock = nullptr, AppLifecycleTimings timings = {},
                          QObject *parent = nullptr);

    // The one instance of the process, created on first use and owned by the application.
    // Null without a QGuiApplication.
    static AppLifecycle *instance();

    // Looks at the clocks now, as the periodic tick does.
    void checkForSleep();

signals:
    void resumed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _windowChanged(QWindow *window, bool hiding);

    const Clock *m_clock;
    AppLifecycleTimings m_timings;
    QTimer m_tick;
    QDateTime m_lastWall;
    std::chrono::milliseconds m_lastMonotonic{0};
    // A main window was hidden or minimised since the last resume.
    bool m_away = false;
};

} // namespace orvel
