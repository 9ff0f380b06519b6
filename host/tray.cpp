/*
 * Builds the tray icon and its menu and keeps both in step with the window. Data flows one way:
 * the window signals a change, refresh() reads the current values back and rewrites tooltip, items
 * and icon. User choices go the other way, to the window's slots or out through
 * connectionActionRequested. The window has to outlive this object, since the destructor still
 * calls it.
 */
#include "host/tray.h"

#include "host/host_window.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orvel::host {

namespace {
QAction *addItem(QMenu *menu, const QString &text, const char *name, int id) {
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    action->setProperty("menuId", id);
    return action;
}
} // namespace

HostTray::HostTray(HostWindow &window, QObject *parent) : QObject(parent), m_window(window) {
    // Has no parent, because a QMenu takes only a widget as parent and the tray is a plain
    // QObject. setContextMenu() does not take ownership either, so the destructor deletes it.
    m_menu = new QMenu();
    m_menu->setObjectName("tray-menu");
    // Hidden until the library reports the connection; the fixed items below keep their order.
    m_connect = addItem(m_menu, QString(), "tray-connect", kConnectId);
    m_location = addItem(m_menu, QString(), "tray-location", kLocationId);
    m_location->setEnabled(false);
    m_connectionSeparator = m_menu->addSeparator();
    for (QAction *action : {m_connect, m_location, m_connectionSeparator}) {
        action->setVisible(false);
    }
    m_status = addItem(m_menu, QString(), "tray-status", kStatusId);
    m_status->setEnabled(false);
    m_menu->addSeparator();
    m_open = addItem(m_menu, QStringLiteral("Open Orvel VPN"), "tray-open", kOpenId);
    m_menu->addSeparator();
    m_quit = addItem(m_menu, QStringLiteral("Quit"), "tray-quit", kQuitId);

    // Slots are indexed by the enum value, and disconnected is 0, so the next line reads this same
    // slot. It also matches the initial m_shownState, which lets the first refresh() skip setting
    // the icon again.
    m_icons[static_cast<std::size_t>(TrayIconState::disconnected)] = hostIcon();
    m_icon = new QSystemTrayIcon(*m_icons[0], this);
    m_icon->setContextMenu(m_menu);

    connect(m_open, &QAction::triggered, &m_window, &HostWindow::bringToFront);
    connect(m_quit, &QAction::triggered, &m_window, &HostWindow::quitApplication);
    connect(m_connect, &QAction::triggered, this, [this] {
        // What the menu offered when it was opened; the library checks it again.
        const QString action = m_connect->property("action").toString();
        if (!action.isEmpty()) {
            emit connectionActionRequested(action);
        }
    });
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) {
            m_window.bringToFront();
        }
    });
    connect(m_menu, &QMenu::aboutToShow, this, &HostTray::refresh);
    connect(&m_window, &HostWindow::trayStatusChanged, this, &HostTray::refresh);
    connect(&m_window, &HostWindow::quitStarted, this, &HostTray::removeTrayIcon);
    m_window.setTrayNotifier([this](const QString &title, const QString &message, bool warning) {
        return _notify(title, message, warning);
    });
    refresh();
}

HostTray::~HostTray() {
    // The notifier captures this, so it has to be cleared before the tray is gone.
    m_window.setTrayNotifier({});
    m_icon->hide();
    delete m_menu;
}

void HostTray::addTrayIcon() {
    refresh();
    m_icon->show();
}

void HostTray::readdTrayIcon() {
    // During a quit the icon has already been removed, and showing it again would bring it back.
    if (m_window.isQuitting()) {
        return;
    }
    // Hiding first makes the following show register the icon anew.
    m_icon->hide();
    addTrayIcon();
}

void HostTray::removeTrayIcon() {
    m_icon->hide();
}

void HostTray::refresh() {
    m_icon->setToolTip(m_window.trayTooltip());
    // The menu shows the whole status text; only the tooltip is cut.
    m_status->setText(m_window.trayMenuStatus());
    _showIcon(m_window.trayIconState());

    const auto &connection = m_window.trayConnection();
    const bool reported = connection.has_value();
    // The text decides whether the item is visible, the action whether it can be clicked: text
    // "Connecting" with an empty action gives a visible but disabled item. Without a report both
    // tests are false and the whole block, separator included, stays hidden.
    const bool hasAction = reported && !connection->actionText.isEmpty();
    m_connect->setVisible(hasAction);
    m_connect->setText(hasAction ? connection->actionText : QString());
    m_connect->setEnabled(hasAction && !connection->action.isEmpty());
    m_connect->setProperty("action", reported ? connection->action : QString());
    const bool hasLocation = reported && !connection->locationText.isEmpty();
    m_location->setVisible(hasLocation);
    m_location->setText(hasLocation ? connection->locationText : QString());
    m_connectionSeparator->setVisible(hasAction || hasLocation);
}

void HostTray::_showIcon(TrayIconState state) {
    auto &slot = m_icons[static_cast<std::size_t>(state)];
    // Skips needless icon updates; the slot test covers a state whose icon has not been made yet.
    if (state == m_shownState && slot) {
        return;
    }
    if (!slot) {
        slot = trayStateIcon(state);
    }
    m_shownState = state;
    m_icon->setIcon(*slot);
}

bool HostTray::_notify(const QString &title, const QString &message, bool warning) {
    // False tells the caller that nothing was shown. The 8000 below is in milliseconds and is only
    // a hint to the desktop.
    if (!m_icon->isVisible() || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    m_icon->showMessage(title, message,
                        warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 8000);
    return true;
}

} // namespace orvel::host
