#pragma once

// The settings page of the signed-in shell: account and devices, the way to the routing page,
// backup routes, interface language, DNS server and signing out.

#include "client/app/diagnostics.h"
#include "client/screens/access_panel.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/login_screen.h"
#include "client/screens/routing_page.h"
#include "client/settings/reserve_route.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;

namespace orvel {

class AuthController;
class OrvelDropdownFeedback;
class OrvelSwitch;
class PreferencesController;
class SettingsController;
class VlessController;

// The trimmed input when it is a literal IPv4 address in dotted decimal (four parts) or an
// IPv6 address in its text form; nothing otherwise.
std::optional<QString> checkDnsAddress(const QString &trimmed);

class OrvelSettingsPage : public QWidget {
    Q_OBJECT
public:
    struct Operations {
        AccountOperations account;
        // Not owned; must outlive the page.
        SettingsController *settings = nullptr;
        LanguageChoice language;
        std::function<QCoro::Task<>()> disconnect;
        // True when the service confirmed the removal of this device.
        std::function<QCoro::Task<bool>()> logout;
        // Opens the routing page of the shell.
        std::function<void()> openRouting;
        // Whether the desktop has a notification area that keeps the client reachable once its
        // window is closed; none counts as having one.
        std::function<bool()> trayAvailable;
        // Ends the application (asked for only where there is no notification area).
        std::function<void()> quit;
        // What the diagnostics dialog shows; empty parts show as unavailable.
        DiagnosticsSources diagnostics;
        // The connect options; an unset one stores the rule through `settings` alone. Each
        // fails with an error key the page shows (the switch then shows the stored rule).
        struct ConnectOptions {
            std::function<QCoro::Task<>(bool)> setConnectOnLaunch;
            std::function<QCoro::Task<>(bool)> setConnectOnBoot;
            std::function<QCoro::Task<>(bool)> setReconnectOnNetworkChange;
        };
        ConnectOptions connectOptions;
    };

    // The real controllers.
    static Operations forControllers(AuthController *auth, SettingsController *settings,
                                     PreferencesController *preferences, VlessController *vless,
                                     std::function<void()> openRouting);

    OrvelSettingsPage(Operations operations, QString languageCode, QWidget *parent = nullptr);

    // Refreshes the account panels on every published access state and the language drop-down
    // on every preference change (either may be null).
    void follow(AuthController *auth, PreferencesController *preferences);

    void setLanguage(const QString &languageCode);
    // Re-reads the session for the access panel and the devices button.
    void refreshAccount();

    OrvelAccessPanel *accessPanel() const { return m_accessPanel; }
    OrvelDevicesButton *devicesButton() const { return m_devicesButton; }
    OrvelTapSurface *routingEntry() const { return m_routing; }
    OrvelTapSurface *diagnosticsEntry() const { return m_diagnostics; }
    QCheckBox *reserveRouteBox(ReserveRoute route) const;
    QComboBox *languageBox() const { return m_languageBox; }
    QComboBox *dnsBox() const { return m_dnsBox; }
    OrvelButton *logoutButton() const { return m_logout; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // Shown only without a notification area.
    OrvelButton *quitButton() const { return m_quit; }
    // Shown only with one: closing the window leaves the client running there.
    QLabel *trayHint() const { return m_trayHint; }
    // Desktop notifications from the tray, on or off.
    QAbstractButton *notificationsSwitch() const { return m_notificationsSwitch; }
    // The connect option switches: "connect-on-launch", "connect-on-boot",
    // "reconnect-on-network-change".
    OrvelSwitch *connectOnLaunchSwitch() const { return m_connectOnLaunch; }
    OrvelSwitch *connectOnBootSwitch() const { return m_connectOnBoot; }
    OrvelSwitch *reconnectOnNetworkChangeSwitch() const { return m_reconnectOnNetworkChange; }

    // The DNS item values in order: "", "1.1.1.1", "8.8.8.8", "9.9.9.9", "custom".
    static QStringList dnsValues();
    // What a user choice of the item at `index` does.
    void chooseDns(int index);
    void chooseLanguage(int index);
    void signOut();
    // Opens the diagnostics dialog on the window's navigator.
    void openDiagnostics();

private:
    // Waits for a settings save that has already changed the state; a failure shows as a
    // snack bar.
    static QCoro::Task<> _storeOrWarn(QPointer<OrvelSettingsPage> self, QCoro::Task<> saving,
                                      DesktopStrings strings);
    static QCoro::Task<> _customDns(QPointer<OrvelSettingsPage> self, QString current,
                                    DesktopStrings strings);
    static QCoro::Task<> _storeDns(QPointer<SettingsController> settings, QStringList servers);
    static QCoro::Task<> _signOut(QPointer<OrvelSettingsPage> self, Operations operations,
                                  DesktopStrings strings);
    enum class ConnectOption { launch, boot, networkChange };
    void _buildConnectOptions(QWidget *column, QLayout *layout);
    void _chooseConnectOption(ConnectOption option, bool on);
    static QCoro::Task<> _storeConnectOption(QPointer<OrvelSettingsPage> self, QCoro::Task<> saving,
                                             DesktopStrings strings);
    QString _currentDns() const;
    void _syncSettings();
    void _syncLanguage();
    void _retranslate();

    Operations m_operations;
    DesktopStrings m_strings;
    QLabel *m_heading;
    OrvelAccessPanel *m_accessPanel;
    OrvelTapSurface *m_routing;
    QLabel *m_routingLabel;
    OrvelDevicesButton *m_devicesButton;
    QLabel *m_reserveTitle;
    QLabel *m_reserveHint;
    std::map<ReserveRoute, QCheckBox *> m_reserveBoxes;
    QLabel *m_languageLabel;
    QComboBox *m_languageBox;
    QLabel *m_dnsLabel;
    OrvelDropdownFeedback *m_dnsFrame;
    QComboBox *m_dnsBox;
    OrvelTapSurface *m_diagnostics;
    QLabel *m_diagnosticsLabel;
    OrvelButton *m_logout;
    QScrollArea *m_scroll;
    OrvelButton *m_quit;
    QLabel *m_trayHint;
    QLabel *m_notificationsLabel;
    QLabel *m_notificationsHint;
    QAbstractButton *m_notificationsSwitch;
    bool m_dnsDialogOpen = false;
    // Connect options.
    QLabel *m_connectTitle = nullptr;
    QLabel *m_connectOnLaunchLabel = nullptr;
    QLabel *m_connectOnBootLabel = nullptr;
    QLabel *m_reconnectLabel = nullptr;
    OrvelSwitch *m_connectOnLaunch = nullptr;
    OrvelSwitch *m_connectOnBoot = nullptr;
    OrvelSwitch *m_reconnectOnNetworkChange = nullptr;
};

} // namespace orvel
