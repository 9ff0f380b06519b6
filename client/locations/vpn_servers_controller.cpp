/*
 * Loads the account's server list, keeps one server selected and announces changes as a pair of
 * old and new state. After construction, changes go through publish(), usually with a state built
 * by copyWith(). loadServers() fetches the list, settles the selection against it, stores that
 * choice and then hands the country codes to the flag sync. A generation number, raised by
 * clear(), lets a load notice after a wait that its result is no longer wanted.
 * followAccessState() drives loading and clearing from the sign-in state.
 */
#include "client/locations/vpn_servers_controller.h"

#include "client/account/auth_controller.h"

namespace orvel {

VpnServersState VpnServersState::copyWith(const Changes &changes) const {
    VpnServersState next;
    next.servers = changes.servers.value_or(servers);
    // The outer optional says whether to change the selection, the inner one what to: left out
    // keeps it, while a given but empty value clears it.
    next.selectedServerId = changes.selectedServerId.value_or(selectedServerId);
    next.isLoading = changes.isLoading.value_or(isLoading);
    next.error = changes.error;
    return next;
}

std::optional<VpnServerItem> VpnServersState::selectedServer() const {
    if (servers.isEmpty()) {
        return std::nullopt;
    }
    if (selectedServerId) {
        for (const VpnServerItem &item : servers) {
            if (item.id == *selectedServerId) {
                return item;
            }
        }
    }
    return servers.first();
}

VpnServersState visibleVpnServers(const VpnServersState &state, const ReserveRouteSet &enabled) {
    VpnServersState visible = state;
    visible.servers.clear();
    for (const VpnServerItem &item : state.servers) {
        // Items without a reserve route always stay. The selected id is copied unchanged, so when
        // its server is hidden, selectedServer() on the result falls back to the first visible
        // one.
        if (!item.reserveRoute || enabled.count(*item.reserveRoute)) {
            visible.servers.append(item);
        }
    }
    return visible;
}

VpnServersController::VpnServersController(ServerListAccess access,
                                           std::shared_ptr<AccessRepository> repository,
                                           std::shared_ptr<PrefsStore> store, FlagSync syncFlags,
                                           QObject *parent)
    : QObject(parent), m_access(std::move(access)), m_repository(std::move(repository)),
      m_store(std::move(store)), m_syncFlags(std::move(syncFlags)) {
    try {
        m_state.selectedServerId = m_store->getString(QString::fromLatin1(kSelectedServerKey));
    } catch (const TypeError &) {
        // A selection stored with the wrong type is as good as none; the first load rewrites it.
    }
    if (m_access.hasActiveSubscription() && m_access.token()) {
        startDetached(loadServers(), "server list load");
    }
}

void VpnServersController::publish(VpnServersState next) {
    VpnServersState previous = std::exchange(m_state, std::move(next));
    emit stateChanged(previous, m_state);
}

QCoro::Task<> VpnServersController::loadServers() {
    const std::optional<QString> token = m_access.token();
    if (!token || !m_access.hasActiveSubscription()) {
        publish(m_state.copyWith({.servers = QList<VpnServerItem>{}, .isLoading = false}));
        co_return;
    }
    // The running load will publish for both callers. clear() resets this flag, so a new session
    // can start its own load while the old one still waits.
    if (m_state.isLoading) {
        co_return;
    }
    publish(m_state.copyWith({.isLoading = true}));

    QPointer<VpnServersController> self(this);
    const quint64 generation = m_generation;
    // False once the controller is destroyed or clear() has run since the load began. `self` is
    // tested first because the generation can only be read from a living controller.
    const auto current = [&self, generation] { return self && self->m_generation == generation; };
    std::shared_ptr<PrefsStore> store = m_store;
    QList<VpnServerItem> servers;
    std::optional<QString> selection;
    std::optional<QString> failure;
    try {
        servers = co_await m_repository->getServers(*token);
        // Signed out (or access lost) meanwhile: the list belongs to the session that ended.
        if (!current()) {
            co_return;
        }
        // The selection is read after the wait, so a choice made during the load is kept.
        selection = self->m_state.selectedServerId;
        const bool listed =
            selection && std::any_of(servers.begin(), servers.end(),
                                     [&](const VpnServerItem &s) { return s.id == *selection; });
        if (!listed) {
            selection = servers.isEmpty() ? std::nullopt : std::optional<QString>(servers[0].id);
        }
        if (selection) {
            co_await store->setString(QString::fromLatin1(kSelectedServerKey), *selection);
        }
    } catch (const AccessFailure &e) {
        failure = e.messageKey();
    } catch (...) {
        failure = QStringLiteral("loadError");
    }
    // Checked again because storing the selection is a second wait, and a failure may also arrive
    // after the session has ended.
    if (!current()) {
        co_return;
    }
    if (failure) {
        // copyWith() keeps the servers already shown, so a failed reload does not empty the list.
        publish(m_state.copyWith({.isLoading = false, .error = failure}));
        co_return;
    }
    publish(
        m_state.copyWith({.servers = servers, .selectedServerId = selection, .isLoading = false}));
    if (m_syncFlags) {
        QStringList codes;
        for (const VpnServerItem &item : servers) {
            codes.append(item.countryCode);
        }
        m_syncFlags(codes);
    }
}

QCoro::Task<> VpnServersController::selectServer(QString id) {
    QPointer<VpnServersController> self(this);
    std::shared_ptr<PrefsStore> store = m_store;
    co_await store->setString(QString::fromLatin1(kSelectedServerKey), id);
    // The state changes only after the store has taken the choice; if the write throws, nothing is
    // published.
    if (self) {
        publish(m_state.copyWith({.selectedServerId = std::optional<QString>(id)}));
    }
}

void VpnServersController::clear() {
    ++m_generation;
    publish(VpnServersState{});
}

ServerListAccess serverListAccessOf(AuthController &auth) {
    // The returned functions may outlive the controller; they then answer as if signed out.
    QPointer<AuthController> controller(&auth);
    return ServerListAccess{
        .token = [controller]() -> std::optional<QString> {
            if (!controller || !controller->session()) {
                return std::nullopt;
            }
            return controller->session()->token;
        },
        .hasActiveSubscription =
            [controller] { return controller && controller->hasActiveSubscription(); },
    };
}

void followAccessState(VpnServersController &servers, AuthController &auth) {
    // With `servers` as the context object, the connection ends when either side is destroyed, so
    // the captured references are not used after that.
    QObject::connect(&auth, &AuthController::stateChanged, &servers,
                     [&servers, &auth](const AuthState &, const AuthState &next) {
                         if (next.isAuthenticated() && auth.hasActiveSubscription()) {
                             startDetached(servers.loadServers(), "server list load");
                         } else {
                             servers.clear();
                         }
                     });
}

} // namespace orvel
