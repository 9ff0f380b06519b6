/*
 * Turns window events and system wakes into a single resumed() signal. Window events arrive
 * through a filter on the application object and pass through one away flag. Wakes come from a
 * platform watch or, when none can be made, from a timer that compares two clocks with their
 * previous readings. The two routes share no state, so a wake leaves the away flag as it was.
 */
#include "client/core/app_lifecycle.h"

#include "platform/resume_watch.h"

#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QWindow>

#include <exception>

namespace orvel {

namespace {

// Menus, tool tips and other transient windows come and go all the time.
bool isMainWindow(const QWindow *window) {
    const Qt::WindowType type = window->type();
    return (type == Qt::Window || type == Qt::Dialog) && !window->transientParent();
}

std::unique_ptr<platform::ResumeWatch> systemResumeWatch(std::function<void()> resumed,
                                                         std::chrono::milliseconds sleepGap) {
    return std::make_unique<platform::ResumeWatch>(std::move(resumed), sleepGap);
}

} // namespace

AppLifecycle::AppLifecycle(const Clock *clock, AppLifecycleTimings timings, QObject *parent,
                           ResumeWatchFactory resumeWatch)
    : QObject(parent), m_clock(clock ? clock : &SystemClock::instance()), m_timings(timings) {
    _watchForWakes(resumeWatch ? resumeWatch : ResumeWatchFactory(systemResumeWatch));
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        app->installEventFilter(this);
    }
}

AppLifecycle::~AppLifecycle() {
    // Once the watch is gone no call from a system thread can queue anything more.
    m_notifier.reset();
    m_watch.reset();
}

void AppLifecycle::_watchForWakes(const ResumeWatchFactory &factory) {
    m_lastWall = m_clock->nowUtc();
    m_lastMonotonic = m_clock->elapsed();
    // Stays as the logged reason when the factory returns null without throwing.
    QByteArray failure = "none offered";
    try {
        // Windows calls back on a thread of its own: the signal is emitted on ours.
        m_watch = factory(
            [this] {
                // Queuing with this object as context also drops the call if the object is
                // destroyed before its event loop gets to it.
                QMetaObject::invokeMethod(
                    this, [this] { emit resumed(); }, Qt::QueuedConnection);
            },
            m_timings.sleepGap);
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!m_watch) {
        qWarning("orvel: no notice of wakes from sleep (%s): looking at the clocks every %lld ms",
                 failure.constData(), static_cast<long long>(m_timings.tick.count()));
        connect(&m_tick, &QTimer::timeout, this, &AppLifecycle::checkForSleep);
        m_tick.start(m_timings.tick);
        return;
    }
    // A watch with a negative descriptor gets no notifier and reports through its callback alone.
    if (m_watch->descriptor() >= 0) {
        m_notifier =
            std::make_unique<QSocketNotifier>(m_watch->descriptor(), QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            if (m_watch) {
                m_watch->readPending();
            }
        });
    }
}

AppLifecycle *AppLifecycle::instance() {
    static QPointer<AppLifecycle> lifecycle;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // The QPointer clears itself when the application deletes the object, so a later call never
    // returns a dangling pointer.
    if (!lifecycle && app) {
        lifecycle = new AppLifecycle(nullptr, {}, app);
    }
    return lifecycle;
}

void AppLifecycle::checkForSleep() {
    const QDateTime wall = m_clock->nowUtc();
    const std::chrono::milliseconds monotonic = m_clock->elapsed();
    // Where the monotonic clock stops during sleep the wall clock shows the gap; where it runs
    // on, the tick itself comes late.
    const std::chrono::milliseconds wallStep{m_lastWall.msecsTo(wall)};
    const std::chrono::milliseconds monotonicStep = monotonic - m_lastMonotonic;
    // Stored before the signal goes out, so one gap is counted once even if a slot calls this
    // again.
    m_lastWall = wall;
    m_lastMonotonic = monotonic;
    // With the default timings, a step of 45000 ms is 35000 late and emits; 40000 is exactly 30000
    // late and does not. If the wall clock is set back, its step is negative and the monotonic one
    // decides.
    const auto late = std::max(wallStep, monotonicStep) - m_timings.tick;
    if (late > m_timings.sleepGap) {
        emit resumed();
    }
}

bool AppLifecycle::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) &&
        watched->isWindowType()) {
        _windowChanged(static_cast<QWindow *>(watched), type == QEvent::Hide);
    }
    return QObject::eventFilter(watched, event);
}

void AppLifecycle::_windowChanged(QWindow *window, bool hiding) {
    if (!isMainWindow(window)) {
        return;
    }
    // The flag is shared by all main windows, so showing any of them ends the absence. The first
    // show at startup finds it false and emits nothing.
    if (hiding || (window->windowStates() & Qt::WindowMinimized)) {
        m_away = true;
    } else if (m_away) {
        m_away = false;
        emit resumed();
    }
}

} // namespace orvel
