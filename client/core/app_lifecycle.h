#pragma once

// When the application counts as "resumed" on the desktop: a main window shown again after it
// was hidden (closed to the tray) or minimised, and the system waking from sleep. Focus changes
// (switching to another program and back) are not a resume: each resume costs a session
// refresh and an update check.

#include "client/core/clock.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;
class QWindow;

namespace orvel::platform {
class ResumeWatch;
}

namespace orvel {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

struct AppLifecycleTimings {
    // How often the clocks are looked at where the system gives no notice of a wake.
    std::chrono::milliseconds tick{10000};
    // Sleep of more than this is a resume; shorter naps and small clock corrections are not.
    std::chrono::milliseconds sleepGap{30000};
};

// Makes the system's watch for wakes from sleep; throws when the system offers none.
using ResumeWatchFactory = std::function<std::unique_ptr<platform::ResumeWatch>(
    std::function<void()> resumed, std::chrono::milliseconds sleepGap)>;

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    // Watches the windows of the running QGuiApplication (if there is one) and the system's
    // notices of a wake (`resumeWatch`, the system's own when empty). Where there are no
    // notices it looks at `clock` every `timings.tick` instead.
    explicit AppLifecycle(const Clock *clock = nullptr, AppLifecycleTimings timings = {},
                          QObject *parent = nullptr, ResumeWatchFactory resumeWatch = {});
    ~AppLifecycle() override;

    // The one instance of the process, created on first use and owned by the application.
    // Null without a QGuiApplication.
    static AppLifecycle *instance();

    // Looks at the clocks now, as the periodic tick does where there are no notices.
    void checkForSleep();

    // The system's watch for wakes; null when the clocks are looked at periodically instead.
    platform::ResumeWatch *resumeWatch() const { return m_watch.get(); }

signals:
    void resumed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _windowChanged(QWindow *window, bool hiding);
    void _watchForWakes(const ResumeWatchFactory &factory);

    const Clock *m_clock;
    AppLifecycleTimings m_timings;
    QTimer m_tick;
    // Declared after the watch, so the notifier is destroyed before the descriptor it watches.
    std::unique_ptr<platform::ResumeWatch> m_watch;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QDateTime m_lastWall;
    std::chrono::milliseconds m_lastMonotonic{0};
    // A main window was hidden or minimised since the last resume.
    bool m_away = false;
};

} // namespace orvel
