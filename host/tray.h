#pragma once

#include "host/host_icon.h"

#include <QIcon>
#include <QObject>

#include <array>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvel::host {

class HostWindow;

// The notification-area icon of the host and its menu: the status line (disabled), "Open Orvel
// VPN" and "Quit". The tooltip and the status line follow the window's tray status. Once the
// library reports the connection, the icon follows its state and the connect item and the
// location line stand above those three.
class HostTray : public QObject {
    Q_OBJECT
public:
    // Menu item ids, also kept on each action as the "menuId" property.
    static constexpr int kStatusId = 1001;
    static constexpr int kOpenId = 1002;
    static constexpr int kQuitId = 1004;
    static constexpr int kConnectId = 1005;
    static constexpr int kLocationId = 1006;

    explicit HostTray(HostWindow &window, QObject *parent = nullptr);
    ~HostTray() override;

    void addTrayIcon();
    // After the shell (or the desktop's notification area) restarted.
    void readdTrayIcon();
    void removeTrayIcon();

    QSystemTrayIcon *icon() const { return m_icon; }
    QMenu *menu() const { return m_menu; }
    QAction *statusAction() const { return m_status; }
    QAction *openAction() const { return m_open; }
    QAction *quitAction() const { return m_quit; }
    QAction *connectAction() const { return m_connect; }
    QAction *locationAction() const { return m_location; }
    // The state whose icon the tray shows now.
    TrayIconState shownIconState() const { return m_shownState; }

signals:
    // The connect item was chosen: "connect" or "disconnect".
    void connectionActionRequested(const QString &action);

private:
    void refresh();
    void _showIcon(TrayIconState state);
    bool _notify(const QString &title, const QString &message, bool warning);

    HostWindow &m_window;
    QMenu *m_menu = nullptr;
    QSystemTrayIcon *m_icon = nullptr;
    QAction *m_connect = nullptr;
    QAction *m_location = nullptr;
    QAction *m_connectionSeparator = nullptr;
    QAction *m_status = nullptr;
    QAction *m_open = nullptr;
    QAction *m_quit = nullptr;
    TrayIconState m_shownState = TrayIconState::disconnected;
    // Made on first use; each draws only the sizes the tray asks for.
    std::array<std::optional<QIcon>, 4> m_icons;
};

} // namespace orvel::host
