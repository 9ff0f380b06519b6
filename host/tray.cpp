#include "host/tray.h"

#include "host/host_icon.h"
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
    m_menu = new QMenu();
    m_menu->setObjectName("tray-menu");
    m_status = addItem(m_menu, QString(), "tray-status", kStatusId);
    m_status->setEnabled(false);
    m_menu->addSeparator();
    m_open = addItem(m_menu, QStringLiteral("Open Orvel VPN"), "tray-open", kOpenId);
    m_menu->addSeparator();
    m_quit = addItem(m_menu, QStringLiteral("Quit"), "tray-quit", kQuitId);

    m_icon = new QSystemTrayIcon(hostIcon(), this);
    m_icon->setContextMenu(m_menu);

    connect(m_open, &QAction::triggered, &m_window, &HostWindow::bringToFront);
    connect(m_quit, &QAction::triggered, &m_window, &HostWindow::quitApplication);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) {
            m_window.bringToFront();
        }
    });
    connect(m_menu, &QMenu::aboutToShow, this, &HostTray::refresh);
    connect(&m_window, &HostWindow::trayStatusChanged, this, &HostTray::refresh);
    connect(&m_window, &HostWindow::quitStarted, this, &HostTray::removeTrayIcon);
    refresh();
}

HostTray::~HostTray() {
    m_icon->hide();
    delete m_menu;
}

void HostTray::addTrayIcon() {
    refresh();
    m_icon->show();
}

void HostTray::readdTrayIcon() {
    if (m_window.isQuitting()) {
        return;
    }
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
}

} // namespace orvel::host
