/*
 * Decides when to connect on its own at launch, keeps the session-start entry in line with its
 * setting, and asks for a recheck of the tunnel after network changes. Signals from the auth,
 * tunnel and settings controllers, together with reevaluate(), drive a few small steps that can be
 * run again at any time, because each checks its own flags and conditions first. The steps share
 * m_followed, the settings controller currently in use, so _followSettings has to run before the
 * others. The launch works through m_launchArmed, which is cleared once the attempt starts or
 * becomes pointless, and m_launching, which covers the server selection before the connect.
 */
#include "client/app/auto_connect_service.h"

#include "client/core/async.h"

namespace orvel {

namespace {
// The pointer and the rules are taken by value, so the coroutine frame owns both; if the
// controller is already gone, nothing is saved.
QCoro::Task<> saveRules(QPointer<SettingsController> settings, AutoConnectRules rules) {
    if (settings) {
        co_await settings->updateAutoConnect(rules);
    }
}
} // namespace

AutoConnectService::AutoConnectService(Dependencies dependencies, AutoConnectTimings timings,
                                       QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_timings(timings) {
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (watchingNetwork()) {
            startDetached(m_deps.vless->recheckAfterNetworkChange(),
                          "recheck after network change");
        }
    });
    if (m_deps.networkChanges) {
        connect(m_deps.networkChanges.get(), &NetworkChangeSource::changed, this, [this] {
            if (watchingNetwork()) {
                // Starting a running QTimer restarts it, so each change pushes the recheck back:
                // with the default 2000 ms, changes at 0, 500 and 1500 ms lead to one recheck at
                // 3500 ms.
                m_settle.start(m_timings.networkSettle);
            }
        });
    }
    connect(m_deps.auth, &AuthController::stateChanged, this, [this] { _tryLaunch(); });
    connect(m_deps.vless, &VlessController::stateChanged, this,
            [this](const VlessConnection &, const VlessConnection &next) {
                // Someone else connected first: the launch has nothing left to do.
                if (next.active() && !m_launching) {
                    m_launchArmed = false;
                }
                _followNetwork();
            });
    // The signals above report only later changes; this call picks up whatever already holds at
    // construction.
    reevaluate();
}

AutoConnectService::~AutoConnectService() {
    m_settle.stop();
    if (m_deps.networkChanges) {
        m_deps.networkChanges->stop();
    }
}

bool AutoConnectService::watchingNetwork() const {
    return m_deps.networkChanges && m_deps.networkChanges->isStarted();
}

void AutoConnectService::reevaluate() {
    _followSettings();
    _reconcileSessionStart();
    _tryLaunch();
    _followNetwork();
}

// A replaced controller is disconnected before the new one is connected. Its state changes run
// only _followNetwork, so editing the settings does not retry the launch.
void AutoConnectService::_followSettings() {
    SettingsController *settings = m_deps.settings ? m_deps.settings() : nullptr;
    if (settings == m_followed.data() && m_settingsConnection) {
        return;
    }
    QObject::disconnect(m_settingsConnection);
    m_followed = settings;
    if (settings) {
        m_settingsConnection = connect(settings, &SettingsController::stateChanged, this,
                                       [this] { _followNetwork(); });
    }
}

// Returns that clear m_launchArmed end the launch for this run. The others leave it armed, and the
// next auth change or reevaluate() tries again.
void AutoConnectService::_tryLaunch() {
    if (!m_launchArmed || m_launching) {
        return;
    }
    SettingsController *settings = m_followed.data();
    // The stored rules are known only once the store is read.
    if (!settings || !settings->hasRepository()) {
        return;
    }
    if (!settings->state().autoConnect.connectOnLaunch) {
        // Disarming here means that turning the option on later in the same run does not suddenly
        // connect.
        m_launchArmed = false;
        return;
    }
    if (m_deps.vless->active() || m_deps.vless->suspended()) {
        m_launchArmed = false;
        return;
    }
    if (!m_deps.auth->state().isAuthenticated() || !m_deps.auth->hasActiveSubscription()) {
        return;
    }
    VpnServersController *servers = m_deps.servers ? m_deps.servers() : nullptr;
    if (!servers) {
        return;
    }
    // The list the power button uses: the backup routes the user has not enabled are hidden.
    const VpnServersState list =
        visibleVpnServers(servers->state(), settings->state().reserveRoutes);
    if (list.isLoading || list.servers.isEmpty()) {
        return;
    }
    const VpnServerItem shown = *list.selectedServer();
    // Both flags change before _launch is called: a QCoro task runs at once up to its first
    // suspension, and a signal emitted in that stretch can lead back into _tryLaunch.
    m_launchArmed = false;
    m_launching = true;
    // When the server shown is not the one in selectedServerId, select is true and _launch selects
    // it before connecting.
    startDetached(_launch(this, shown.id, list.selectedServerId != shown.id), "connect at launch");
}

QCoro::Task<> AutoConnectService::_launch(QPointer<AutoConnectService> self, QString serverId,
                                          bool select) {
    if (select) {
        VpnServersController *servers = self->m_deps.servers();
        if (servers) {
            co_await servers->selectServer(serverId);
        }
        // The service may have been destroyed while the selection was awaited.
        if (!self) {
            co_return;
        }
    }
    self->m_launching = false;
    // Read again after the wait, because the controller can be replaced and the tunnel brought up
    // by someone else in the meantime.
    SettingsController *settings = self->m_followed.data();
    if (!settings || self->m_deps.vless->active()) {
        co_return;
    }
    QCoro::Task<> connecting =
        self->m_deps.vless->connectWithSettings(std::move(serverId), settings->state());
    co_await std::move(connecting);
}

// Runs its check once, as soon as the stored settings can be read. An entry is examined only when
// connectOnBoot is on.
void AutoConnectService::_reconcileSessionStart() {
    SettingsController *settings = m_followed.data();
    if (m_sessionStartChecked || !settings || !settings->hasRepository() || !m_deps.sessionStart) {
        return;
    }
    m_sessionStartChecked = true;
    const AutoConnectRules rules = settings->state().autoConnect;
    if (!rules.connectOnBoot) {
        return;
    }
    try {
        switch (m_deps.sessionStart->state()) {
        case SessionStartEntry::State::current:
            return;
        case SessionStartEntry::State::other:
            // This copy moved or was replaced: the entry follows it.
            m_deps.sessionStart->write();
            return;
        case SessionStartEntry::State::absent:
            // Removed outside the program (the desktop's own list of start-up programs): the
            // switch shows what is really there.
            startDetached(saveRules(settings, rules.copyWith({.connectOnBoot = false})),
                          "session start setting follows the system");
            return;
        }
    } catch (const FormatError &) {
        // Left as it is; the switch can be turned again.
    }
}

void AutoConnectService::_followNetwork() {
    if (!m_deps.networkChanges) {
        return;
    }
    SettingsController *settings = m_followed.data();
    const bool wanted = settings && settings->state().autoConnect.reconnectOnNetworkChange &&
                        m_deps.vless->state().phase == VlessPhase::connected;
    if (wanted && !m_deps.networkChanges->isStarted()) {
        m_deps.networkChanges->start();
    } else if (!wanted && m_deps.networkChanges->isStarted()) {
        // Drops a recheck still waiting for the network to settle, so it does not fire after
        // watching has ended.
        m_settle.stop();
        m_deps.networkChanges->stop();
    }
}

// Applies the change to the current rules, so the other options keep their values. Members are
// read only before the first suspension.
QCoro::Task<> AutoConnectService::_updateRules(AutoConnectRules::Changes changes) {
    SettingsController *settings = m_followed.data();
    if (!settings) {
        co_return;
    }
    const AutoConnectRules next = settings->state().autoConnect.copyWith(changes);
    co_await saveRules(settings, next);
}

// An exception from write() or remove() ends up in the returned task and skips _updateRules, which
// is what keeps the setting unchanged on failure. Without a settings controller the entry is not
// touched either.
QCoro::Task<> AutoConnectService::setConnectOnBoot(bool enabled) {
    SettingsController *settings = m_followed.data();
    if (!settings) {
        co_return;
    }
    if (m_deps.sessionStart) {
        if (enabled) {
            m_deps.sessionStart->write();
        } else {
            m_deps.sessionStart->remove();
        }
    }
    const AutoConnectRules::Changes changes{.connectOnBoot = enabled};
    co_await _updateRules(changes);
}

QCoro::Task<> AutoConnectService::setConnectOnLaunch(bool enabled) {
    const AutoConnectRules::Changes changes{.connectOnLaunch = enabled};
    return _updateRules(changes);
}

QCoro::Task<> AutoConnectService::setReconnectOnNetworkChange(bool enabled) {
    const AutoConnectRules::Changes changes{.reconnectOnNetworkChange = enabled};
    return _updateRules(changes);
}

} // namespace orvel
