#pragma once

// The application container: the one registry of the shared services and controllers. Every
// entry is created on its first request and then kept; entries that follow the settings file
// store are re-created when it becomes ready. Destroying the container disposes the entries in
// the reverse order of their creation.

#include "client/account/access_repository.h"
#include "client/account/auth_controller.h"
#include "client/account/device_identity.h"
#include "client/account/protected_store.h"
#include "client/app/auto_connect_service.h"
#include "client/app/navigator_handle.h"
#include "client/channel/method_channel.h"
#include "client/core/async.h"
#include "client/core/clock.h"
#include "client/core/prefs.h"
#include "client/locations/vpn_servers_controller.h"
#include "client/settings/preferences_controller.h"
#include "client/settings/settings_controller.h"
#include "client/settings/settings_repository.h"
#include "client/tunnel/tunnel_engine.h"
#include "client/tunnel/vless_controller.h"
#include "client/tunnel/vless_engine.h"
#include "client/tunnel/vless_profile.h"
#include "client/tunnel/windows_tray_service.h"
#include "client/updates/app_update_service.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvel {

class FlagCacheService;

// A value delivered asynchronously, as its observers see it.
template <typename T> struct AsyncValue {
    enum class Status { loading, ready, failed };
    Status status = Status::loading;
    T value{};                // set when ready
    std::exception_ptr error; // set when failed

    bool isLoading() const { return status == Status::loading; }
    bool isReady() const { return status == Status::ready; }
    bool isFailed() const { return status == Status::failed; }
};

// An entry that needs the settings file store was requested while the store is still loading.
class StoreNotReady : public std::runtime_error {
public:
    StoreNotReady() : std::runtime_error("the settings store is not ready yet") {}
};

// What a test (or a demo) replaces; everything left unset is the product's own. The
// application data folder always comes from APPDATA / LOCALAPPDATA.
struct AppContainerOverrides {
    // The API base (default: the build's ORVEL_AUTH_API) and CA certificates trusted
    // besides the system's and the build's.
    std::optional<QString> apiBase;
    QList<QSslCertificate> trustedCaCertificates;
    AccessApiTimings apiTimings;
    // None: the system keychain.
    std::shared_ptr<ProtectedStore> protectedStore;
    // None: the system clock.
    const Clock *clock = nullptr;
    std::optional<DeviceSource> deviceSource;
    AuthTimings authTimings;
    VlessControllerTimings vlessTimings;
    // None: the core beside the executable and the product's tunnel verification. An unset
    // channel or clock in it is the container's.
    std::optional<SingBoxEnvironment> engineEnvironment;
    SingBoxEngineTimings engineTimings;
    // None: the container makes the window channel, on which the host installs its handler.
    MethodChannel *windowChannel = nullptr;
    // None: AppUpdateService::defaultOptions(). The container always supplies the settings
    // store, the tunnel shutdown and the window channel, and its clock when none is set.
    std::optional<AppUpdateService::Options> appUpdate;
    // None: FlagCacheService::instance().
    FlagCacheService *flagCache = nullptr;
    // The connect options. None: the system's network notification, the session-start entry
    // of the running executable.
    std::function<std::unique_ptr<NetworkChangeSource>()> networkChanges;
    std::function<std::unique_ptr<SessionStartEntry>()> sessionStart;
    AutoConnectTimings autoConnectTimings;
    // Told the name of each entry as it is disposed.
    std::function<void(const QString &entry)> disposed;
};

class AppContainer : public QObject {
    Q_OBJECT
public:
    using Overrides = AppContainerOverrides;

    explicit AppContainer(Overrides overrides = {}, QObject *parent = nullptr);
    ~AppContainer() override;

    AppContainer(const AppContainer &) = delete;
    AppContainer &operator=(const AppContainer &) = delete;

    // prefsStoreProvider: the first request starts creating the store.
    const AsyncValue<std::shared_ptr<PrefsStore>> &prefsStore();
    // The same store for waiting on it; fails with the store's error.
    Completion<std::shared_ptr<PrefsStore>> prefsStoreCompletion();

    std::shared_ptr<HttpAccessRepository> accessRepository();
    AuthController &authController();
    Completion<> authReady();

    // Null while the store is loading or has failed.
    std::shared_ptr<SettingsRepository> settingsRepository();
    // Without a repository until the store is ready; then replaced by one with it (see
    // settingsControllerChanged): never keep the reference across a turn of the event loop.
    SettingsController &settingsController();
    PreferencesController &preferencesController();
    Completion<> preferencesReady();

    // Need the store to be ready: throw StoreNotReady while it loads and the store's error when
    // it failed. A stored profile list that cannot be read fails this, now and on every later
    // request, with the same error.
    VlessProfilesController &vlessProfiles();
    VpnServersController &vpnServers();
    // The server list without the backup routes that are not enabled; follows
    // visibleVpnServersChanged. Needs the store like vpnServers().
    const VpnServersState &visibleVpnServers();

    const TunnelEngineFactory &vlessEngineFactory();
    VlessController &vlessController();
    WindowsTrayService &windowsTrayService();
    AppUpdateService &appUpdateService();
    NavigatorHandle &navigatorKey();
    // The connect options at work (connect at launch, session start, recheck on a network
    // change); the root creates it at start.
    AutoConnectService &autoConnect();
    MethodChannel &windowChannel();

    const Clock &clock() const { return *m_clock; }
    // Where engines find the core and the data folder, as a new engine would get them now.
    SingBoxEnvironment coreEnvironment() const;

    // Removes what a killed copy left behind: every file in the runtime folder (a core
    // configuration, which holds the connection's UUID) and every unfinished download folder.
    // Only for the one running copy, before anything else uses those folders.
    void sweepLeftovers();
    // Brings the tunnel down (the core stopped, its runtime file deleted), for a quit that
    // gives the library a last turn of the event loop. Never fails.
    QCoro::Task<> shutdown();
    // The flag image cache the server list fills and the flag widgets read.
    FlagCacheService &flagCache();

signals:
    void prefsStoreChanged();
    void settingsRepositoryChanged();
    void settingsControllerChanged(orvel::SettingsController *controller);
    void visibleVpnServersChanged(const orvel::VpnServersState &previous,
                                  const orvel::VpnServersState &next);

private:
    static QCoro::Task<> _loadStore(QPointer<AppContainer> self,
                                    Completion<std::shared_ptr<PrefsStore>> into);
    static QCoro::Task<VlessController::Operations> _wiredOperations(QPointer<AppContainer> self);
    static QCoro::Task<std::optional<QString>> _authorize(QPointer<AppContainer> self);
    static QCoro::Task<VlessProfile> _fetchProfile(QPointer<AppContainer> self, QString serverId);
    static QCoro::Task<> _saveProfile(QPointer<AppContainer> self, VlessProfile profile);
    static QCoro::Task<bool> _disconnectForUpdate(QPointer<AppContainer> self);

    void _startStore();
    void _onStoreSettled();
    std::shared_ptr<PrefsStore> _readyStore();
    void _createSettingsController();
    void _followSettings();
    void _wireVlessProfiles();
    void _recomputeVisible();
    void _addDisposal(QString entry, std::function<void()> action);

    struct Disposal {
        QString entry;
        std::function<void()> action;
    };

    Overrides m_overrides;
    const Clock *m_clock;

    // Declared first so that it outlives everything that calls the host.
    std::unique_ptr<MethodChannel> m_ownChannel;
    MethodChannel *m_channel = nullptr;

    AsyncValue<std::shared_ptr<PrefsStore>> m_store;
    Completion<std::shared_ptr<PrefsStore>> m_storeCompletion;
    bool m_storeStarted = false;

    std::shared_ptr<HttpAccessRepository> m_accessRepository;
    std::unique_ptr<AuthController> m_auth;
    bool m_settingsRepositoryCreated = false;
    std::shared_ptr<SettingsRepository> m_settingsRepository;
    std::unique_ptr<SettingsController> m_settings;
    std::unique_ptr<PreferencesController> m_preferences;
    std::unique_ptr<VlessProfilesController> m_profiles;
    std::exception_ptr m_profilesError;
    std::optional<TunnelEngineFactory> m_engineFactory;
    std::unique_ptr<VlessController> m_vless;
    std::optional<VlessController::Operations> m_vlessOperations;
    std::unique_ptr<VpnServersController> m_servers;
    std::optional<VpnServersState> m_visible;
    std::unique_ptr<WindowsTrayService> m_tray;
    std::unique_ptr<AppUpdateService> m_updates;
    std::unique_ptr<NavigatorHandle> m_navigator;
    std::unique_ptr<AutoConnectService> m_autoConnect;

    QMetaObject::Connection m_vlessSettingsConnection;
    QMetaObject::Connection m_visibleSettingsConnection;
    std::vector<Disposal> m_disposals;
};

} // namespace orvel
