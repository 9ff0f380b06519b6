#pragma once

// The connect options of the settings (`AutoConnectRules`) at work: one connect at launch once
// access and the server list are ready, the entry that starts the program with the user's
// session, and a second look at the tunnel when the network changes while connected.

#include "client/account/auth_controller.h"
#include "client/locations/vpn_servers_controller.h"
#include "client/settings/session_start.h"
#include "client/settings/settings_controller.h"
#include "client/tunnel/network_change_source.h"
#include "client/tunnel/vless_controller.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace orvel {

struct AutoConnectTimings {
    // Changes of the network come in bursts (a route goes, another comes, addresses follow):
    // the tunnel is looked at once they have been quiet this long.
    std::chrono::milliseconds networkSettle{2000};
};

class AutoConnectService : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        AuthController *auth = nullptr;
        VlessController *vless = nullptr;
        // The current settings controller (it is replaced when the store becomes ready).
        std::function<SettingsController *()> settings;
        // The server list, or null while the settings store is not ready.
        std::function<VpnServersController *()> servers;
        std::unique_ptr<NetworkChangeSource> networkChanges;
        std::unique_ptr<SessionStartEntry> sessionStart;
    };

    AutoConnectService(Dependencies dependencies, AutoConnectTimings timings = {},
                       QObject *parent = nullptr);
    ~AutoConnectService() override;

    // Whether the connect at launch may still happen in this run.
    bool launchPending() const { return m_launchArmed; }
    // Whether the network is being watched (only while connected with the option on).
    bool watchingNetwork() const;

    // Turns the session start on or off: the entry first, then the setting. Fails with
    // "sessionStartFailed" (the setting unchanged) when the entry cannot be written or removed,
    // and with the store's error when the setting cannot be saved.
    QCoro::Task<> setConnectOnBoot(bool enabled);
    QCoro::Task<> setConnectOnLaunch(bool enabled);
    QCoro::Task<> setReconnectOnNetworkChange(bool enabled);

    // To be called when the settings controller was replaced or the server list changed.
    void reevaluate();

private:
    void _followSettings();
    void _tryLaunch();
    void _reconcileSessionStart();
    void _followNetwork();
    static QCoro::Task<> _launch(QPointer<AutoConnectService> self, QString serverId, bool select);
    QCoro::Task<> _updateRules(AutoConnectRules::Changes changes);

    Dependencies m_deps;
    AutoConnectTimings m_timings;
    QPointer<SettingsController> m_followed;
    QMetaObject::Connection m_settingsConnection;
    QTimer m_settle;
    bool m_launchArmed = true;
    bool m_launching = false;
    bool m_sessionStartChecked = false;
};

} // namespace orvel
