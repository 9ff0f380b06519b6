#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvel::host {

class HostWindow;

// The notification-area icon of the host and its menu: the status line (disabled), "Open Orvel
// VPN" and "Quit". The tooltip and the status line follow the window's tray status.
class HostTray : public QObject {
    Q_OBJECT
public:
    // Menu item ids, also kept on each action as the "menuId" property.
    static constexpr int kStatusId = 1001;
    static constexpr int kOpenId = 1002;
    static constexpr int kQuitId = 1004;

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

private:
    void refresh();

    HostWindow &m_window;
    QMenu *m_menu = nullptr;
    QSystemTrayIcon *m_icon = nullptr;
    QAction *m_status = nullptr;
    QAction *m_open = nullptr;
    QAction *m_quit = nullptr;
};

} // namespace orvel::host
