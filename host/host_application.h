#pragma once

#include "client/channel/method_channel.h"
#include "host/app_entry.h"
#include "host/host_window.h"
#include "host/tray.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

namespace orvel::host {

// The running host: the window, the window channel with its handler, the tray, and the
// application library started inside the window.
class HostApplication : public QObject {
    Q_OBJECT
public:
    explicit HostApplication(QStringList arguments, HostWindow::Options options = {},
                             QObject *parent = nullptr);
    ~HostApplication() override;

    using LibraryEntry = std::function<LibraryShutdown(const AppLaunch &)>;

    // Starts the application library, adds the tray icon and shows the window once the
    // library has built its first screen. Tests of the host alone pass no entry.
    void start(const LibraryEntry &entry = startApplicationLibrary);

    HostWindow &window() { return m_window; }
    // Made after the window's first frame (or on first use before it).
    HostTray &tray();
    MethodChannel &channel() { return m_channel; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _addTrayIcon();
    // Asks the library to connect or disconnect; where it cannot (signed out, no location) or
    // does not answer, the window comes forward so the user sees why.
    static QCoro::Task<> _askLibrary(QPointer<HostApplication> self, QString action);

    QStringList m_arguments;
    // Before the window: the library inside the window calls the host through it until the
    // library is gone.
    MethodChannel m_channel;
    HostWindow m_window;
    std::unique_ptr<HostTray> m_tray;
    bool m_trayAdded = false;
};

} // namespace orvel::host
