#pragma once

#include "host/host_icon.h"
#include "platform/core_guard.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace orvel::host {

// The host's one top-level window: fixed at 380 x 660 logical pixels, centred on the work area
// of its screen, not resizable and never maximised. Closing it hides it (the tray brings it
// back); only quitApplication() ends the process. It also holds what the window channel changes:
// the tray status and the guard that ties the core process to this one.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Whether a notification area exists to bring a hidden window back; without one,
        // closing minimises the window instead of hiding it.
        std::function<bool()> trayAvailable;
    };

    explicit HostWindow(Options options = {}, QWidget *parent = nullptr);
    ~HostWindow() override;

    // Where the application library draws its screens.
    QWidget *contentWidget() const { return m_content; }

    // Centres the window on the work area of its screen, clamped to it.
    void placeOnScreen();

    void bringToFront();
    // Ends the application: removes the tray icon and hides the window, gives the shutdown
    // step up to shutdownLimit to bring the tunnel down, then kills whatever guarded process
    // is left and ends the event loop with exit code 0. Safe to call more than once.
    void quitApplication();
    // The library's part of quitting; none ends the loop at once.
    void setShutdownStep(std::function<QCoro::Task<>()> step,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool isQuitting() const { return m_quitting; }

    struct TrayStatusChange {
        std::optional<bool> connected;
        std::optional<bool> connecting;
        std::optional<QString> statusText;
    };
    void updateTrayStatus(const TrayStatusChange &change);
    bool connected() const { return m_connected; }
    bool connecting() const { return m_connecting; }
    const QString &statusText() const { return m_statusText; }
    QString trayTooltip() const;
    QString trayMenuStatus() const;

    // What the library reports for the tray beyond the status line: the icon's state, the
    // menu's connect item and its location line. Until the first report the icon follows the
    // flags and the menu holds only its fixed items.
    using TrayIconState = host::TrayIconState;
    struct TrayConnection {
        TrayIconState state = TrayIconState::disconnected;
        // "connect", "disconnect", or empty when there is nothing to do from the tray now.
        QString action;
        QString actionText;
        // Empty: no location line.
        QString locationText;
        bool operator==(const TrayConnection &) const = default;
    };
    void updateTrayConnection(const TrayConnection &connection);
    const std::optional<TrayConnection> &trayConnection() const { return m_trayConnection; }
    TrayIconState trayIconState() const;

    // A desktop notification from the tray; false when there is no tray to show it.
    using TrayNotifier =
        std::function<bool(const QString &title, const QString &message, bool warning)>;
    void setTrayNotifier(TrayNotifier notifier) { m_notifier = std::move(notifier); }
    bool showTrayNotification(const QString &title, const QString &message, bool warning);

    platform::CoreGuard &coreGuard() { return m_guard; }

signals:
    void trayStatusChanged();
    void quitStarted();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool trayAvailable() const;
    static QCoro::Task<> _shutdownThenQuit(QPointer<HostWindow> self);
    void _finishQuit();

    Options m_options;
    QWidget *m_content = nullptr;
    bool m_quitting = false;
    bool m_connected = false;
    bool m_connecting = false;
    QString m_statusText;
    std::optional<TrayConnection> m_trayConnection;
    TrayNotifier m_notifier;
    platform::CoreGuard m_guard;
    bool m_styled = false;
    std::function<QCoro::Task<>()> m_shutdownStep;
    std::chrono::milliseconds m_shutdownLimit{5000};
};

} // namespace orvel::host
