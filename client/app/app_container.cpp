/*
 * Builds the application's long-lived objects on first use and wires them to one another. An
 * accessor typically fetches what its object depends on, creates the object and registers a
 * disposal; the destructor runs the disposals. The settings file loads in the background: the
 * settings controller can exist before it arrives and is made anew afterwards, while the profiles
 * and the server list throw until the store is ready. Tunnel operations wait for the store and are
 * wired once. Coroutines that may outlive the container hold it through a QPointer.
 */
#include "client/app/app_container.h"

#include "client/locations/flag_cache_service.h"
#include "client/tunnel/vless_controller_wiring.h"

#include <QPointer>

namespace orvel {

namespace {

// Turns the shared completion into a task, the form in which appUpdateService hands the store on.
// The parameter is taken by value, so it lives in the coroutine's frame for the whole wait.
QCoro::Task<std::shared_ptr<PrefsStore>> awaitStore(Completion<std::shared_ptr<PrefsStore>> store) {
    std::shared_ptr<PrefsStore> value = co_await store;
    co_return value;
}

// Ends a tunnel operation whose container was destroyed before the operation began or while it
// waited for the settings store.
class ContainerGone : public std::runtime_error {
public:
    ContainerGone() : std::runtime_error("the application container is gone") {}
};

} // namespace

AppContainer::AppContainer(Overrides overrides, QObject *parent)
    : QObject(parent), m_overrides(std::move(overrides)),
      m_clock(m_overrides.clock ? m_overrides.clock : &SystemClock::instance()) {
    // m_channel does not own its target in either case. An own channel is a member, so it outlives
    // the disposals that run in the destructor's body, and with them the objects that use it.
    if (m_overrides.windowChannel) {
        m_channel = m_overrides.windowChannel;
    } else {
        m_ownChannel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        m_channel = m_ownChannel.get();
    }
}

AppContainer::~AppContainer() {
    // Later entries may use earlier ones until they are gone, so the newest goes first.
    while (!m_disposals.empty()) {
        // Taken off the list before it runs. If an action registered a new entry, the next round
        // would dispose of that one; popping afterwards would drop it without running it.
        Disposal disposal = std::move(m_disposals.back());
        m_disposals.pop_back();
        disposal.action();
        if (m_overrides.disposed) {
            m_overrides.disposed(disposal.entry);
        }
    }
}

SingBoxEnvironment AppContainer::coreEnvironment() const {
    return m_overrides.engineEnvironment.value_or(SingBoxEnvironment::defaults(m_channel));
}

void AppContainer::sweepLeftovers() {
    // Only the data folder is read from this environment, so it is built without a channel.
    const SingBoxEnvironment engine =
        m_overrides.engineEnvironment.value_or(SingBoxEnvironment::defaults(nullptr));
    SingBoxEngine::sweepRuntimeFolder(engine.dataDirectory);
    const QString updateRoot = m_overrides.appUpdate ? m_overrides.appUpdate->updateRoot
                                                     : AppUpdateService::defaultUpdateRoot();
    AppUpdateService::sweepDownloadFolders(updateRoot);
}

QCoro::Task<> AppContainer::shutdown() {
    // Looks at the member instead of calling the accessor, so closing a program that never used
    // the tunnel does not create a controller just to stop it.
    if (!m_vless) {
        co_return;
    }
    bool down = false;
    try {
        // Answers at once when there is nothing to bring down.
        QCoro::Task<bool> bringDown = m_vless->disconnectForUpdate();
        down = co_await bringDown;
    } catch (...) {
        down = false;
    }
    if (!down) {
        co_return; // the host's guard ends whatever is left
    }
    // The tray's last status crosses the channel on the next turns; answered, it leaves no
    // call behind when the loop ends.
    co_await sleepFor(std::chrono::milliseconds(50));
}

// Entries run in reverse order of registration. An accessor should therefore fetch its
// dependencies before it registers itself, so that they are still there when its own action runs.
void AppContainer::_addDisposal(QString entry, std::function<void()> action) {
    m_disposals.push_back({std::move(entry), std::move(action)});
}

// --- settings file store ---

void AppContainer::_startStore() {
    if (m_storeStarted) {
        return;
    }
    m_storeStarted = true;
    // The load runs detached, with a weak pointer and its own copy of the completion, so it does
    // not need the container to live until it ends.
    startDetached(_loadStore(QPointer<AppContainer>(this), m_storeCompletion), "settings store");
}

QCoro::Task<> AppContainer::_loadStore(QPointer<AppContainer> self,
                                       Completion<std::shared_ptr<PrefsStore>> into) {
    // An existing file is read without a wait; the store still arrives on a later turn, so
    // every observer sees it loading first and the re-creation below always happens.
    co_await sleepFor(std::chrono::milliseconds(0));
    try {
        std::shared_ptr<PrefsStore> store = co_await PrefsStore::create();
        into.complete(std::move(store));
    } catch (...) {
        into.fail(std::current_exception());
    }
    // The completion has been answered by now in either case, so those waiting on it get their
    // result even if the container went away during the load.
    if (self) {
        self->_onStoreSettled();
    }
}

void AppContainer::_onStoreSettled() {
    if (m_storeCompletion.isFailed()) {
        try {
            // Asking a failed completion for its result throws the stored error again, which is
            // how it gets into the exception pointer below.
            m_storeCompletion.result();
        } catch (...) {
            m_store = {.status = AsyncValue<std::shared_ptr<PrefsStore>>::Status::failed,
                       .value = nullptr,
                       .error = std::current_exception()};
        }
        emit prefsStoreChanged();
        // After a failure nothing is created anew: a settings controller made earlier goes on
        // without a store.
        return;
    }
    // Set before the signal and the steps below, since they read m_store and must find it ready.
    m_store = {.status = AsyncValue<std::shared_ptr<PrefsStore>>::Status::ready,
               .value = m_storeCompletion.result(),
               .error = nullptr};
    emit prefsStoreChanged();

    // The flag is tested and not the pointer, because a repository requested during the load
    // counts as created but is still null. It is replaced before the controller, which takes
    // whatever repository is current.
    if (m_settingsRepositoryCreated) {
        m_settingsRepository.reset();
        m_settingsRepository = std::make_shared<SettingsRepository>(m_store.value);
        emit settingsRepositoryChanged();
    }
    if (m_settings) {
        _createSettingsController();
    }
    if (m_vless) {
        try {
            _wireVlessProfiles();
        } catch (...) {
            // Kept in the entry: the next connect reports it.
        }
    }
}

const AsyncValue<std::shared_ptr<PrefsStore>> &AppContainer::prefsStore() {
    _startStore();
    return m_store;
}

Completion<std::shared_ptr<PrefsStore>> AppContainer::prefsStoreCompletion() {
    _startStore();
    return m_storeCompletion;
}

// A failed load throws its original error, and a load still under way throws StoreNotReady. The
// call itself starts the load if nobody has, so a caller can try again after prefsStoreChanged.
std::shared_ptr<PrefsStore> AppContainer::_readyStore() {
    const auto &store = prefsStore();
    if (store.isFailed()) {
        std::rethrow_exception(store.error);
    }
    if (!store.isReady()) {
        throw StoreNotReady();
    }
    return store.value;
}

// --- account ---

std::shared_ptr<HttpAccessRepository> AppContainer::accessRepository() {
    if (!m_accessRepository) {
        QList<QSslCertificate> certificates = HttpAccessRepository::productCaCertificates();
        // Certificates from the overrides are added to the product's own and do not replace them.
        certificates += m_overrides.trustedCaCertificates;
        m_accessRepository = std::make_shared<HttpAccessRepository>(
            m_overrides.apiBase.value_or(HttpAccessRepository::defaultBase()), certificates,
            m_overrides.apiTimings);
        _addDisposal(QStringLiteral("accessRepository"), [this] {
            // Closed explicitly because others share ownership: dropping this pointer alone could
            // leave the repository alive and open.
            m_accessRepository->close();
            m_accessRepository.reset();
        });
    }
    return m_accessRepository;
}

AuthController &AppContainer::authController() {
    if (!m_auth) {
        AuthController::Options options;
        // Fetching the repository here also registers its disposal first, so it is closed after
        // the controller that uses it.
        options.repository = accessRepository();
        options.store = m_overrides.protectedStore ? m_overrides.protectedStore
                                                   : std::make_shared<KeychainProtectedStore>();
        options.clock = m_clock;
        if (m_overrides.deviceSource) {
            options.deviceSource = *m_overrides.deviceSource;
        }
        options.timings = m_overrides.authTimings;
        m_auth = std::make_unique<AuthController>(std::move(options));
        _addDisposal(QStringLiteral("authController"), [this] {
            // m_auth still holds the controller during dispose, so a call to authController made
            // from there finds it and does not create a second one.
            m_auth->dispose();
            m_auth.reset();
        });
    }
    return *m_auth;
}

Completion<> AppContainer::authReady() {
    return authController().ready();
}

// --- settings ---

std::shared_ptr<SettingsRepository> AppContainer::settingsRepository() {
    // Returns null while the store is loading or when it has failed. The flag keeps that from
    // being treated as "not created yet", which would register another disposal with each call.
    if (!m_settingsRepositoryCreated) {
        m_settingsRepositoryCreated = true;
        const auto &store = prefsStore();
        if (store.isReady()) {
            m_settingsRepository = std::make_shared<SettingsRepository>(store.value);
        }
        _addDisposal(QStringLiteral("settingsRepository"),
                     [this] { m_settingsRepository.reset(); });
    }
    return m_settingsRepository;
}

void AppContainer::_createSettingsController() {
    std::shared_ptr<SettingsRepository> repository = settingsRepository();
    // The first creation is silent, since its caller receives the controller directly. A
    // replacement makes references handed out earlier invalid, and the signal gives their holders
    // the new one.
    const bool replacing = m_settings != nullptr;
    // The old controller goes before the new one exists, so nobody sees two at once.
    m_settings.reset();
    m_settings = std::make_unique<SettingsController>(std::move(repository));
    _followSettings();
    if (replacing) {
        emit settingsControllerChanged(m_settings.get());
    }
}

SettingsController &AppContainer::settingsController() {
    if (!m_settings) {
        _createSettingsController();
        // Registered here and not in _createSettingsController, so replacing the controller after
        // the load adds no second entry. The action resets whichever controller is current.
        _addDisposal(QStringLiteral("settingsController"), [this] { m_settings.reset(); });
    }
    return *m_settings;
}

// Ties the current settings controller to those of the tunnel and server controllers that exist.
// Creating any of the three leads here, so they can be requested in any order.
void AppContainer::_followSettings() {
    if (!m_settings) {
        return;
    }
    // Connections to a replaced controller ended with it; a second call must not follow twice.
    QObject::disconnect(m_vlessSettingsConnection);
    QObject::disconnect(m_visibleSettingsConnection);
    if (m_vless) {
        m_vlessSettingsConnection = followSettingsState(*m_vless, *m_settings);
    }
    if (m_servers) {
        m_visibleSettingsConnection =
            connect(m_settings.get(), &SettingsController::stateChanged, this,
                    [this](const SettingsState &previous, const SettingsState &next) {
                        // Among the settings, only reserveRoutes goes into the visible list, so
                        // other changes do not recompute it.
                        if (previous.reserveRoutes != next.reserveRoutes) {
                            _recomputeVisible();
                        }
                    });
        // A replaced controller may already hold another value without ever signalling a change,
        // so the list is brought up to date at once.
        _recomputeVisible();
    }
}

PreferencesController &AppContainer::preferencesController() {
    if (!m_preferences) {
        // Receives the completion and not the store, so it can be created during the load and
        // needs no replacement afterwards.
        m_preferences = std::make_unique<PreferencesController>(prefsStoreCompletion());
        _addDisposal(QStringLiteral("preferencesController"), [this] { m_preferences.reset(); });
    }
    return *m_preferences;
}

Completion<> AppContainer::preferencesReady() {
    return preferencesController().ready();
}

// --- tunnel ---

VlessProfilesController &AppContainer::vlessProfiles() {
    if (m_profilesError) {
        std::rethrow_exception(m_profilesError);
    }
    if (!m_profiles) {
        // Outside the try on purpose: StoreNotReady is temporary and must not be remembered. An
        // error from the constructor below is kept, and later calls throw it again without another
        // attempt.
        std::shared_ptr<PrefsStore> store = _readyStore();
        try {
            m_profiles = std::make_unique<VlessProfilesController>(std::move(store));
        } catch (...) {
            m_profilesError = std::current_exception();
            throw;
        }
        _addDisposal(QStringLiteral("vlessProfiles"), [this] {
            m_profiles->dispose();
            m_profiles.reset();
        });
    }
    return *m_profiles;
}

const TunnelEngineFactory &AppContainer::vlessEngineFactory() {
    if (!m_engineFactory) {
        MethodChannel *channel = m_channel;
        const Clock *clock = m_clock;
        // The function holds copies of the settings it needs and the two pointers, not the
        // container. The factory itself is made once and reused.
        m_engineFactory =
            [environment = m_overrides.engineEnvironment, channel, clock,
             timings = m_overrides.engineTimings](
                const TunnelEngineSettings &settings) -> std::shared_ptr<TunnelEngine> {
            // The product environment is asked afresh for every engine (the data folder may move).
            SingBoxEnvironment env =
                environment ? *environment : SingBoxEnvironment::defaults(channel);
            // An environment from the overrides may leave out the channel or the clock. The gaps
            // are filled with the container's, and values already set stay.
            if (!env.channel) {
                env.channel = channel;
            }
            if (!env.clock) {
                env.clock = clock;
            }
            return SingBoxEngine::create(settings, std::move(env), timings);
        };
    }
    return *m_engineFactory;
}

void AppContainer::_wireVlessProfiles() {
    if (m_vlessOperations || !m_vless) {
        return;
    }
    // This can throw, and does so while m_vlessOperations is still empty. The next attempt then
    // comes back here and gets the error again, instead of finding a half-made wiring.
    VlessProfilesController &profiles = vlessProfiles();
    m_vlessOperations = vlessControllerOperations(authController(), accessRepository(), profiles,
                                                  vlessEngineFactory());
    followAccessState(*m_vless, authController(), profiles);
}

QCoro::Task<VlessController::Operations>
AppContainer::_wiredOperations(QPointer<AppContainer> self) {
    if (!self) {
        throw ContainerGone();
    }
    Completion<std::shared_ptr<PrefsStore>> store = self->prefsStoreCompletion();
    co_await store;
    // The container may have been destroyed during the wait, so the check from above has to be
    // repeated before self is used.
    if (!self) {
        throw ContainerGone();
    }
    // Usually done already when the store settled, in which case this does nothing. If creating
    // the profiles failed there, the error surfaces here and reaches the caller.
    self->_wireVlessProfiles();
    co_return VlessController::Operations(*self->m_vlessOperations);
}

QCoro::Task<std::optional<QString>> AppContainer::_authorize(QPointer<AppContainer> self) {
    // The copy stays in this coroutine's frame until the awaited operation ends, so the function
    // object it was started from lives as long. The two functions below rely on the same.
    const VlessController::Operations operations = co_await _wiredOperations(self);
    std::optional<QString> result = co_await operations.authorize();
    co_return result;
}

QCoro::Task<VlessProfile> AppContainer::_fetchProfile(QPointer<AppContainer> self,
                                                      QString serverId) {
    const VlessController::Operations operations = co_await _wiredOperations(self);
    VlessProfile profile = co_await operations.fetchProfile(std::move(serverId));
    co_return profile;
}

QCoro::Task<> AppContainer::_saveProfile(QPointer<AppContainer> self, VlessProfile profile) {
    const VlessController::Operations operations = co_await _wiredOperations(self);
    co_await operations.saveProfile(std::move(profile));
}

VlessController &AppContainer::vlessController() {
    if (!m_vless) {
        // These three calls are made for their side effect: the objects exist and their disposals
        // are registered before the tunnel controller's, so they outlast it.
        authController();
        accessRepository();
        settingsController();
        QPointer<AppContainer> self(this);
        VlessController::Operations operations;
        operations.engineFactory = vlessEngineFactory();
        // The profile store needs the settings store, which may still be loading: every
        // operation but the factory goes through the wiring made once it is ready.
        operations.accessCheck = [self] {
            // This question is answered at once and cannot wait for the store, so until the wiring
            // is made the answer is false.
            return self && self->m_vlessOperations && self->m_vlessOperations->accessCheck();
        };
        operations.authorize = [self] { return _authorize(self); };
        operations.fetchProfile = [self](QString serverId) {
            return _fetchProfile(self, std::move(serverId));
        };
        operations.saveProfile = [self](VlessProfile profile) {
            return _saveProfile(self, std::move(profile));
        };
        m_vless = std::make_unique<VlessController>(std::move(operations), *m_clock,
                                                    m_overrides.vlessTimings);
        _addDisposal(QStringLiteral("vlessController"), [this] {
            m_vless->dispose();
            m_vless.reset();
        });
        _followSettings();
        // With the store already loaded, _onStoreSettled has run and will not come again, so the
        // wiring happens here. Otherwise it is made when the store settles.
        if (m_store.isReady()) {
            try {
                _wireVlessProfiles();
            } catch (...) {
                // Kept in the entry: the next connect reports it.
            }
        }
    }
    return *m_vless;
}

WindowsTrayService &AppContainer::windowsTrayService() {
    if (!m_tray) {
        // The tunnel controller is created first if needed, so the tray is disposed of before the
        // controller it refers to.
        m_tray = std::make_unique<WindowsTrayService>(vlessController(), *m_channel);
        m_tray->_init();
        _addDisposal(QStringLiteral("windowsTrayService"), [this] {
            m_tray->dispose();
            m_tray.reset();
        });
    }
    return *m_tray;
}

// --- locations ---

FlagCacheService &AppContainer::flagCache() {
    // The container owns neither object and registers no disposal for them, and vpnServers
    // therefore holds the cache through a QPointer.
    return m_overrides.flagCache ? *m_overrides.flagCache : FlagCacheService::instance();
}

VpnServersController &AppContainer::vpnServers() {
    if (!m_servers) {
        // Comes first because it throws until the store is ready. Nothing has been created or
        // registered by then, so a later call can start afresh.
        std::shared_ptr<PrefsStore> store = _readyStore();
        AuthController &auth = authController();
        QPointer<FlagCacheService> flagsRef(&flagCache());
        auto syncFlags = [flagsRef](QStringList codes) {
            if (flagsRef) {
                startDetached(flagsRef->syncFlags(std::move(codes)), "flag sync");
            }
        };
        m_servers = std::make_unique<VpnServersController>(
            serverListAccessOf(auth), accessRepository(), std::move(store), std::move(syncFlags));
        _addDisposal(QStringLiteral("vpnServers"), [this] {
            // The visible list is derived from the server controller's state and is cleared along
            // with it.
            m_visible.reset();
            m_servers.reset();
        });
        followAccessState(*m_servers, auth);
        connect(m_servers.get(), &VpnServersController::stateChanged, this,
                [this](const VpnServersState &, const VpnServersState &) { _recomputeVisible(); });
        settingsController();
        // If settingsController created its object just now, the connection already exists and is
        // simply made again. If that object was older, this call is what connects it to the new
        // server controller.
        _followSettings();
    }
    return *m_servers;
}

void AppContainer::_recomputeVisible() {
    if (!m_servers || !m_settings) {
        return;
    }
    VpnServersState next =
        orvel::visibleVpnServers(m_servers->state(), m_settings->state().reserveRoutes);
    // The first list is stored without a signal, as there is no previous one to report. Later, a
    // list equal to the current one is dropped, for example when a switch of reserveRoutes hides
    // or shows nothing.
    if (!m_visible) {
        m_visible = std::move(next);
        return;
    }
    if (*m_visible == next) {
        return;
    }
    // Copied before the member is overwritten, because the signal carries both the old and the new
    // list.
    const VpnServersState previous = *m_visible;
    m_visible = std::move(next);
    emit visibleVpnServersChanged(previous, *m_visible);
}

const VpnServersState &AppContainer::visibleVpnServers() {
    // Creates the controller if needed, and so throws while the store is not ready.
    vpnServers();
    if (!m_visible) {
        _recomputeVisible();
    }
    return *m_visible;
}

// --- updates, navigation, channel ---

QCoro::Task<bool> AppContainer::_disconnectForUpdate(QPointer<AppContainer> self) {
    if (!self) {
        // Without a container there is no tunnel controller left to ask, so the update is told
        // that the tunnel is down.
        co_return true;
    }
    const bool down = co_await self->vlessController().disconnectForUpdate();
    co_return down;
}

AppUpdateService &AppContainer::appUpdateService() {
    if (!m_updates) {
        AppUpdateService::Options options =
            m_overrides.appUpdate ? *m_overrides.appUpdate : AppUpdateService::defaultOptions();
        Completion<std::shared_ptr<PrefsStore>> store = prefsStoreCompletion();
        // Captures the completion and not the container, so the service can be created while the
        // settings load and can wait for them later.
        options.prefs = [store] { return awaitStore(store); };
        QPointer<AppContainer> self(this);
        options.disconnectForUpdate = [self] { return _disconnectForUpdate(self); };
        // The container's channel replaces one given in the options, whereas a clock given there
        // is kept.
        options.channel = m_channel;
        if (!options.clock) {
            options.clock = m_clock;
        }
        m_updates = std::make_unique<AppUpdateService>(std::move(options));
        _addDisposal(QStringLiteral("appUpdateService"), [this] {
            m_updates->dispose();
            m_updates.reset();
        });
    }
    return *m_updates;
}

NavigatorHandle &AppContainer::navigatorKey() {
    if (!m_navigator) {
        m_navigator = std::make_unique<NavigatorHandle>();
        _addDisposal(QStringLiteral("navigatorKey"), [this] { m_navigator.reset(); });
    }
    return *m_navigator;
}

AutoConnectService &AppContainer::autoConnect() {
    if (!m_autoConnect) {
        AutoConnectService::Dependencies deps;
        deps.auth = &authController();
        deps.vless = &vlessController();
        settingsController();
        // Passed as a function because the settings controller is replaced when the store arrives,
        // and a stored pointer would then dangle.
        deps.settings = [this] { return m_settings.get(); };
        deps.servers = [this]() -> VpnServersController * {
            // While the store is loading the server list cannot be created, so the service is told
            // there is none. A failure to create it gives the same answer.
            if (!m_store.isReady()) {
                return nullptr;
            }
            try {
                return &vpnServers();
            } catch (...) {
                return nullptr;
            }
        };
        deps.networkChanges =
            m_overrides.networkChanges ? m_overrides.networkChanges() : systemNetworkChangeSource();
        deps.sessionStart = m_overrides.sessionStart ? m_overrides.sessionStart()
                                                     : std::make_unique<SessionStartEntry>();
        m_autoConnect =
            std::make_unique<AutoConnectService>(std::move(deps), m_overrides.autoConnectTimings);
        // Both connections use the service as their context object, so they end when it is
        // destroyed and the handlers cannot run on an empty m_autoConnect. A replaced settings
        // controller or a changed server list can alter the decision, so each asks for a new one.
        connect(this, &AppContainer::settingsControllerChanged, m_autoConnect.get(),
                [this] { m_autoConnect->reevaluate(); });
        connect(this, &AppContainer::visibleVpnServersChanged, m_autoConnect.get(),
                [this] { m_autoConnect->reevaluate(); });
        _addDisposal(QStringLiteral("autoConnect"), [this] { m_autoConnect.reset(); });
    }
    return *m_autoConnect;
}

MethodChannel &AppContainer::windowChannel() {
    return *m_channel;
}

} // namespace orvel
