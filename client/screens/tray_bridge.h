#pragma once

// The library's side of the tray beyond its status line: tells the host what the tray's icon
// and menu show of the connection, answers the menu's connect item ("trayConnectionAction"),
// and asks for a desktop notification when the connection changes by itself or while the
// user is not looking at the window, and when an update arrives.

#include "client/channel/method_channel.h"
#include "client/screens/desktop_strings.h"
#include "client/tunnel/vless_controller.h"
#include "client/updates/app_update_state.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <optional>

class QWidget;

namespace orvel {

class AppContainer;

// Why one connection change deserves a notification, if it does.
enum class TrayNotice { none, connected, reconnecting, reconnected, lost, failed };

// Follows the connection's published changes and tells which of them to announce. An attempt
// the user started in the shown, active window is announced only when it ends while the
// window is not in front; what the client does by itself (a reconnect, a lost connection)
// always is; a disconnect the user asked for never is.
class TrayNoticeTracker {
public:
    // Where the attempt that is starting now came from.
    enum class Origin { window, tray, background, recovery, resume };

    // The next attempt is the tray menu's; until trayRequestDone().
    void trayRequested() { m_trayPending = true; }
    void trayRequestDone() { m_trayPending = false; }

    // `windowFront`: the window is shown and active now.
    TrayNotice onChange(const VlessConnection &previous, const VlessConnection &next,
                        bool recovering, bool suspended, bool windowFront);

    Origin origin() const { return m_origin; }

private:
    Origin m_origin = Origin::background;
    bool m_wasConnected = false;
    bool m_trayPending = false;
    bool m_recoveryPending = false;
    bool m_resumePending = false;
};

// The argument of "updateTrayConnection" for a state of the client.
struct TrayReportInput {
    VlessConnection connection;
    bool recovering = false;
    bool signedIn = false;
    bool subscribed = false;
    // The location a connect would use (idle), or the one in use.
    std::optional<QString> locationName;
};
QVariantMap trayConnectionReport(const TrayReportInput &input, const DesktopStrings &strings);

class TrayBridge : public QObject {
    Q_OBJECT
public:
    // The container's controllers; `window` is the host's window around the screens.
    TrayBridge(AppContainer &container, QWidget *window, QObject *parent = nullptr);
    ~TrayBridge() override;

    // Made once per root, after the first frame.
    static TrayBridge *install(AppContainer &container, QWidget &root);

    // The handler the library installs for the host's requests.
    MethodResult handleHostCall(const QString &method, const QVariant &argument);

    // True when the window is shown, not minimised and active.
    bool windowFront() const;

private:
    static QCoro::Task<> _send(QPointer<TrayBridge> self, QString method, QVariantMap argument);
    static QCoro::Task<> _connectFromTray(QPointer<TrayBridge> self, QString serverId, bool select);
    void _followServers();
    void _onConnection(const VlessConnection &previous, const VlessConnection &next);
    void _onUpdate(const AppUpdateState &next);
    void _report();
    void _notify(const QString &title, const QString &message, bool warning);
    std::optional<QString> _locationName(bool idle);
    DesktopStrings _strings() const;

    AppContainer &m_container;
    QPointer<QWidget> m_window;
    QPointer<MethodChannel> m_channel;
    TrayNoticeTracker m_tracker;
    QVariantMap m_lastReport;
    std::optional<QString> m_announcedVersion;
    bool m_followingServers = false;
};

} // namespace orvel
