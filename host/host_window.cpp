/*
 * Implements the top-level window and the one path by which the application quits. Status reports
 * are stored here and announced through trayStatusChanged, and the tray reads the resulting text
 * and icon state back from the window. Quitting sets m_quitting first, then announces itself,
 * hides the window, runs the optional shutdown step and finally closes the guard and leaves the
 * event loop. That flag also decides whether a close request is accepted or turned into hiding or
 * minimising.
 */
#include "host/host_window.h"

#include "platform/common/host_names.h"
#include "platform/common/tray_text.h"
#include "platform/common/window_geometry.h"

#include "client/core/async.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include "platform/windows/window_style.h"
#endif

namespace orvel::host {

// CustomizeWindowHint drops the default title bar controls, so the listed hints give a title,
// system menu, minimise and close but no maximise button. The initial status text gives the tray
// something to show before the first report.
HostWindow::HostWindow(Options options, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_options(std::move(options)),
      m_statusText(QString::fromStdU16String(platform::kInitialTrayStatusText)) {
    setObjectName("host-window");
    setWindowTitle(QString::fromStdU16String(platform::kHostWindowTitle));
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The screens are dark; a light flash before the first frame would show otherwise.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor(0x10, 0x10, 0x14));
    setPalette(dark);
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget(this);
    m_content->setObjectName("host-content");
    layout->addWidget(m_content);

    placeOnScreen();
}

HostWindow::~HostWindow() {
    // After a normal quit this is the second close, so CoreGuard::close() has to tolerate repeated
    // calls.
    m_guard.close();
}

void HostWindow::placeOnScreen() {
    // With no screen at all only the size is fixed and the position is left alone.
    QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!target) {
        setFixedSize(platform::kMainWindowWidth, platform::kMainWindowHeight);
        return;
    }
    const QRect work = target->availableGeometry();
    // Qt works in logical pixels and scales for the screen itself.
    const platform::WindowRect rect =
        platform::fitWindowToWorkArea({work.x(), work.y(), work.width(), work.height()},
                                      platform::kMainWindowWidth, platform::kMainWindowHeight, 1.0);
    setFixedSize(rect.width, rect.height);
    move(rect.x, rect.y);
}

void HostWindow::bringToFront() {
    if (m_quitting) {
        return;
    }
    if (isMinimized()) {
        // Clears just the minimised bit, so other state bits survive.
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void HostWindow::setShutdownStep(std::function<QCoro::Task<>()> step,
                                 std::chrono::milliseconds limit) {
    // Has to be set before quitApplication(), which looks for a step once and does not return to
    // it.
    m_shutdownStep = std::move(step);
    m_shutdownLimit = limit;
}

void HostWindow::quitApplication() {
    if (m_quitting) {
        return;
    }
    // Set before the signal, so that handlers and later events already see the quit:
    // bringToFront() and notifications refuse from here on.
    m_quitting = true;
    emit quitStarted();
    hide();
    if (!m_shutdownStep) {
        _finishQuit();
        return;
    }
    startDetached(_shutdownThenQuit(QPointer<HostWindow>(this)), "shutdown");
}

// Static and given a QPointer because the window may be destroyed while the coroutine is
// suspended; after the await, self has to be checked before use.
QCoro::Task<> HostWindow::_shutdownThenQuit(QPointer<HostWindow> self) {
    try {
        co_await withTimeout(self->m_shutdownStep(), self->m_shutdownLimit);
    } catch (...) {
        // Out of time or failed: the guard ends what is left.
    }
    if (self) {
        self->_finishQuit();
    }
}

void HostWindow::_finishQuit() {
    // Closing the guard kills what the library did not stop, so no tunnel outlives the
    // application.
    m_guard.close();
    QCoreApplication::exit(0);
}

void HostWindow::updateTrayStatus(const TrayStatusChange &change) {
    // An absent field keeps its old value: a change holding only connecting = false leaves
    // m_connected and the text as they were. The signal is sent even when nothing differs.
    if (change.connected) {
        m_connected = *change.connected;
    }
    if (change.connecting) {
        m_connecting = *change.connecting;
    }
    if (change.statusText) {
        m_statusText = *change.statusText;
    }
    emit trayStatusChanged();
}

QString HostWindow::trayTooltip() const {
    return QString::fromStdU16String(platform::trayTooltip(m_statusText.toStdU16String()));
}

QString HostWindow::trayMenuStatus() const {
    return QString::fromStdU16String(
        platform::trayMenuStatus(m_statusText.toStdU16String(), m_connected, m_connecting));
}

void HostWindow::updateTrayConnection(const TrayConnection &connection) {
    m_trayConnection = connection;
    emit trayStatusChanged();
}

HostWindow::TrayIconState HostWindow::trayIconState() const {
    // Once a report exists it outranks the flags for good, and it is the only source of the failed
    // state. Without one, connected wins when both flags are set.
    if (m_trayConnection) {
        return m_trayConnection->state;
    }
    if (m_connected) {
        return TrayIconState::connected;
    }
    return m_connecting ? TrayIconState::connecting : TrayIconState::disconnected;
}

bool HostWindow::showTrayNotification(const QString &title, const QString &message, bool warning) {
    // The notifier is empty before a tray registers and after it is destroyed; calling an empty
    // std::function would throw.
    if (m_quitting || !m_notifier) {
        return false;
    }
    return m_notifier(title, message, warning);
}

bool HostWindow::trayAvailable() const {
    return m_options.trayAvailable ? m_options.trayAvailable()
                                   : QSystemTrayIcon::isSystemTrayAvailable();
}

void HostWindow::closeEvent(QCloseEvent *event) {
    if (m_quitting) {
        event->accept();
        return;
    }
    // Ignoring the event stops Qt from closing the window, so the code below decides what happens
    // to it.
    event->ignore();
    if (trayAvailable()) {
        hide();
    } else {
        // Hidden with no tray icon to bring it back, the window would be out of reach while
        // the process (and a tunnel) kept running.
        showMinimized();
    }
}

void HostWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) {
        return;
    }
    // Some window managers maximise on a caption double-click whatever the hints say; the
    // window stays at its one size.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        // Deferred to the next loop pass, so the state is not changed again from inside its own
        // change event. Placing the window again restores its size and position.
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
            placeOnScreen();
        });
    }
}

void HostWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
#ifdef Q_OS_WIN
    // The native handle is styled on the first show only; later colour changes reach the caption
    // through the message window's callback.
    if (!m_styled) {
        const auto handle = static_cast<std::uintptr_t>(winId());
        platform::applyDarkCaption(handle);
        platform::removeSizeCommands(handle);
    }
#endif
    m_styled = true;
}

} // namespace orvel::host
