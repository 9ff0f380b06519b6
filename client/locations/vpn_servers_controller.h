#pragma once

// The signed-in account's server locations, the selected one (kept across restarts) and the
// loading status of the list.

#include "client/account/access_repository.h"
#include "client/core/prefs.h"
#include "client/settings/reserve_route.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace orvel {

class AuthController;

inline constexpr const char *kSelectedServerKey = "orvel_selected_server_id";

struct VpnServersState {
    QList<VpnServerItem> servers;
    std::optional<QString> selectedServerId;
    bool isLoading = false;
    std::optional<QString> error;

    struct Changes {
        std::optional<QList<VpnServerItem>> servers;
        std::optional<std::optional<QString>> selectedServerId;
        std::optional<bool> isLoading;
        // Always replaced: a copy made without an error has none.
        std::optional<QString> error;
    };
    VpnServersState copyWith(const Changes &changes) const;

    // None for an empty list; else the selected item, or the first when the selection is absent
    // or names no item.
    std::optional<VpnServerItem> selectedServer() const;

    bool operator==(const VpnServersState &) const = default;
};

// The view the screens use: backup routes the user has not enabled are hidden.
VpnServersState visibleVpnServers(const VpnServersState &state, const ReserveRouteSet &enabled);

// What the list needs of the access controller.
struct ServerListAccess {
    // The current session's token, if any.
    std::function<std::optional<QString>()> token;
    std::function<bool()> hasActiveSubscription;
};

class VpnServersController : public QObject {
    Q_OBJECT
public:
    using FlagSync = std::function<void(QStringList countryCodes)>;

    VpnServersController(ServerListAccess access, std::shared_ptr<AccessRepository> repository,
                         std::shared_ptr<PrefsStore> store, FlagSync syncFlags = {},
                         QObject *parent = nullptr);

    const VpnServersState &state() const { return m_state; }

    // Never fails: failures end as the state's error key.
    QCoro::Task<> loadServers();
    QCoro::Task<> selectServer(QString id);
    void clear();

signals:
    void stateChanged(const orvel::VpnServersState &previous, const orvel::VpnServersState &next);

private:
    void publish(VpnServersState next);

    ServerListAccess m_access;
    std::shared_ptr<AccessRepository> m_repository;
    std::shared_ptr<PrefsStore> m_store;
    FlagSync m_syncFlags;
    VpnServersState m_state;
    // Bumped by clear(): a load that began before it drops its result.
    quint64 m_generation = 0;
};

ServerListAccess serverListAccessOf(AuthController &auth);

// Reloads the list on every authenticated publication with an active subscription, and clears
// it on every other one.
void followAccessState(VpnServersController &servers, AuthController &auth);

} // namespace orvel
