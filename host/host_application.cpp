#include "host/host_application.h"

#include "host/app_entry.h"
#include "host/host_icon.h"
#include "host/window_channel_handler.h"

#include "client/core/async.h"

#include <QTimer>

namespace orvel::host {

namespace {
constexpr int kUnpaintedTrayDelayMs = 500;
} // namespace

HostApplication::HostApplication(QStringList arguments, HostWindow::Options options,
                                 QObject *parent)
    : QObject(parent), m_arguments(std::move(arguments)),
      m_channel(QString::fromLatin1(kWindowChannelName)), m_window(std::move(options)) {
    m_window.setWindowIcon(hostIcon());
    m_channel.setMethodCallHandler(makeWindowChannelHandler(m_window));
}

HostTray &HostApplication::tray() {
    if (!m_tray) {
        m_tray = std::make_unique<HostTray>(m_window);
        connect(m_tray.get(), &HostTray::connectionActionRequested, this,
                [this](const QString &action) {
                    startDetached(_askLibrary(QPointer<HostApplication>(this), action),
                                  "tray connection");
                });
    }
    return *m_tray;
}

QCoro::Task<> HostApplication::_askLibrary(QPointer<HostApplication> self, QString action) {
    bool answered = false;
    try {
        co_await self->m_channel.invokeLibraryMethod(QStringLiteral("trayConnectionAction"),
                                                     action);
        answered = true;
    } catch (...) {
        // "tray_connect" (nothing to connect to), a refused argument, or no library.
    }
    if (self && !answered) {
        self->m_window.bringToFront();
    }
}

HostApplication::~HostApplication() {
    m_window.removeEventFilter(this);
    // The library goes first, while the window and the channel's handler it calls still exist.
    QWidget *content = m_window.contentWidget();
    while (!content->children().isEmpty()) {
        delete content->children().constLast();
    }
    // Calls still in flight find no handler rather than a destroyed window.
    m_channel.setMethodCallHandler({});
}

void HostApplication::start(const LibraryEntry &entry) {
    if (entry) {
        m_window.setShutdownStep(entry({m_window.contentWidget(), &m_channel, m_arguments}));
    }
    // The tray's menu and the notification-area calls (D-Bus on Linux) wait for the first frame;
    // a window that is not painted soon (kept hidden, quit early) gets its icon anyway.
    m_window.installEventFilter(this);
    QTimer::singleShot(kUnpaintedTrayDelayMs, this, &HostApplication::_addTrayIcon);
    // Shown from the event loop, after the library's first screen exists, so the first frame
    // the user sees is the application's.
    QTimer::singleShot(0, &m_window, [this] {
        if (!m_window.isQuitting()) {
            m_window.show();
        }
    });
}

bool HostApplication::eventFilter(QObject *watched, QEvent *event) {
    if (watched == &m_window && event->type() == QEvent::Paint) {
        m_window.removeEventFilter(this);
        QTimer::singleShot(0, this, &HostApplication::_addTrayIcon);
    }
    return QObject::eventFilter(watched, event);
}

void HostApplication::_addTrayIcon() {
    if (m_trayAdded || m_window.isQuitting()) {
        return;
    }
    m_trayAdded = true;
    m_window.removeEventFilter(this);
    tray().addTrayIcon();
}

} // namespace orvel::host
