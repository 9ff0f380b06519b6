/*
 * Keeps the current settings in memory and pairs each change with a save. Construction reads the
 * repository once; after that a setter builds a new state with copyWith, swaps it in through
 * setState, and then returns the task of the matching save. The narrower DNS and split tunnel
 * setters derive a whole record from the current one and go through updateProtocol or
 * updateSplitTunnel.
 */
#include "client/settings/settings_controller.h"

#include "client/core/async.h"

namespace orvel {

namespace {
// Gives the setters a task that completes without work, so callers can await the result whether or
// not there is a repository.
QCoro::Task<> nothingToSave() {
    co_return;
}

// Free coroutines holding the repository by value: a save outlives a controller that is
// replaced while its write is still queued.
QCoro::Task<> saveProtocolWith(std::shared_ptr<SettingsRepository> repository,
                               ProtocolConfig config) {
    co_await repository->saveProtocol(std::move(config));
}

QCoro::Task<> saveSplitTunnelWith(std::shared_ptr<SettingsRepository> repository,
                                  SplitTunnelConfig config) {
    co_await repository->saveSplitTunnel(std::move(config));
}

QCoro::Task<> saveAutoConnectWith(std::shared_ptr<SettingsRepository> repository,
                                  AutoConnectRules rules) {
    co_await repository->saveAutoConnect(rules);
}

QCoro::Task<> saveReserveRouteWith(std::shared_ptr<SettingsRepository> repository,
                                   ReserveRoute route, bool enabled) {
    co_await repository->saveReserveRoute(route, enabled);
}

QCoro::Task<> saveNotificationsWith(std::shared_ptr<SettingsRepository> repository, bool enabled) {
    co_await repository->saveNotifications(enabled);
}
} // namespace

SettingsController::SettingsController(std::shared_ptr<SettingsRepository> repository,
                                       QObject *parent)
    : QObject(parent), m_repository(std::move(repository)) {
    _restore();
}

void SettingsController::_restore() {
    if (!m_repository) {
        return;
    }
    try {
        // Collected in a local first, so a load that throws half way leaves the defaults whole
        // instead of mixed with stored values.
        SettingsState restored;
        restored.protocol = m_repository->loadProtocol();
        restored.splitTunnel = m_repository->loadSplitTunnel();
        restored.autoConnect = m_repository->loadAutoConnect();
        restored.batterySaverEnabled = m_repository->loadBatterySaver();
        restored.networkQualityMonitoring = m_repository->loadNetworkQuality();
        // The fallback repeats the initialiser of accentSeed in SettingsState; the two have to
        // stay equal for an absent key to mean the default.
        restored.accentSeed = m_repository->loadAccent().value_or(QStringLiteral("lavender"));
        restored.reserveRoutes = m_repository->loadReserveRoutes();
        // Assigned directly, without stateChanged: this runs inside the constructor, before anyone
        // can have connected to the signal.
        m_state = std::move(restored);
    } catch (...) {
        // Nothing is shown and nothing rewritten: the defaults stay until the user changes a
        // setting, which then writes only that record.
        reportUnhandledError(std::current_exception(), "SettingsController._restore");
    }
    // Read on its own: a bad value of this newer key must not cost the tunnel settings.
    try {
        // Has to come after the block above, where assigning the restored state would put the
        // default back over this value.
        m_state.notificationsEnabled = m_repository->loadNotifications();
    } catch (...) {
        reportUnhandledError(std::current_exception(), "SettingsController._restore");
    }
}

// Swaps before emitting, so a slot that calls state() already sees the new value. The previous
// state is a local here, so a directly connected slot that wants to keep it must copy it.
void SettingsController::setState(SettingsState next) {
    SettingsState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

QCoro::Task<> SettingsController::updateProtocol(ProtocolConfig config) {
    // Copied, not moved, because the same config is moved into the save below; moving it here
    // would leave that save an emptied DNS list.
    setState(m_state.copyWith({.protocol = config}));
    if (!m_repository) {
        return nothingToSave();
    }
    return saveProtocolWith(m_repository, std::move(config));
}

QCoro::Task<> SettingsController::setCustomDns(QStringList servers) {
    // Starts from the current record, so protocol, MTU and keepalive survive the change.
    return updateProtocol(
        m_state.protocol.copyWith({.dnsOption = VpnDnsOption::custom, .customDns = servers}));
}

QCoro::Task<> SettingsController::setReserveRoute(ReserveRoute route, bool enabled) {
    // Edits a copy of the set. Enabling a route that is already in it, or disabling one that is
    // not, leaves the set equal but still emits and saves. The save writes this one route's key
    // and not the whole set.
    ReserveRouteSet routes = m_state.reserveRoutes;
    if (enabled) {
        routes.insert(route);
    } else {
        routes.erase(route);
    }
    setState(m_state.copyWith({.reserveRoutes = std::move(routes)}));
    if (!m_repository) {
        return nothingToSave();
    }
    return saveReserveRouteWith(m_repository, route, enabled);
}

QCoro::Task<> SettingsController::updateSplitTunnel(SplitTunnelConfig config) {
    setState(m_state.copyWith({.splitTunnel = config}));
    if (!m_repository) {
        return nothingToSave();
    }
    return saveSplitTunnelWith(m_repository, std::move(config));
}

QCoro::Task<> SettingsController::setSelectedPackages(TextSet packages) {
    // The whole split tunnel record is written again, with the other fields taken from the current
    // state.
    return updateSplitTunnel(m_state.splitTunnel.copyWith({.selectedPackages = packages}));
}

QCoro::Task<> SettingsController::toggleSplitTunnel(bool enabled) {
    // Switching on selects selectedApps whatever the mode was before; an earlier mode is not
    // remembered.
    return updateSplitTunnel(m_state.splitTunnel.copyWith(
        {.mode = enabled ? SplitTunnelMode::selectedApps : SplitTunnelMode::allTraffic}));
}

QCoro::Task<> SettingsController::setNotificationsEnabled(bool enabled) {
    setState(m_state.copyWith({.notificationsEnabled = enabled}));
    if (!m_repository) {
        return nothingToSave();
    }
    return saveNotificationsWith(m_repository, enabled);
}

QCoro::Task<> SettingsController::updateAutoConnect(AutoConnectRules rules) {
    setState(m_state.copyWith({.autoConnect = rules}));
    if (!m_repository) {
        return nothingToSave();
    }
    return saveAutoConnectWith(m_repository, rules);
}

} // namespace orvel
