/*
 * Holds the settings as one comparable value, together with a change set for making altered
 * copies. The initialisers are what applies until stored values are loaded, or for good when there
 * is no repository.
 */
#pragma once

// The state of the settings controller: every tunnel setting plus the carried values.

#include "client/settings/auto_connect_rules.h"
#include "client/settings/protocol_config.h"
#include "client/settings/reserve_route.h"
#include "client/settings/split_tunnel_config.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace orvel {

struct SettingsState {
    ProtocolConfig protocol{};
    SplitTunnelConfig splitTunnel{};
    AutoConnectRules autoConnect{};
    bool batterySaverEnabled = false;
    bool networkQualityMonitoring = true;
    QString accentSeed = QStringLiteral("lavender");
    ReserveRouteSet reserveRoutes{};
    // Desktop notifications from the tray.
    bool notificationsEnabled = true;

    // An empty member means keep the current value. Callers name members with designated
    // initialisers, which must follow the declaration order, so reordering these can break calls
    // that set several.
    struct Changes {
        std::optional<ProtocolConfig> protocol = std::nullopt;
        std::optional<SplitTunnelConfig> splitTunnel = std::nullopt;
        std::optional<AutoConnectRules> autoConnect = std::nullopt;
        std::optional<bool> batterySaverEnabled = std::nullopt;
        std::optional<bool> networkQualityMonitoring = std::nullopt;
        std::optional<QString> accentSeed = std::nullopt;
        std::optional<ReserveRouteSet> reserveRoutes = std::nullopt;
        std::optional<bool> notificationsEnabled = std::nullopt;
    };
    SettingsState copyWith(const Changes &changes) const;

    bool operator==(const SettingsState &) const = default;
};

} // namespace orvel

// Lets Qt carry the state in a QVariant; the macro has to stand outside the namespace and use the
// full type name.
Q_DECLARE_METATYPE(orvel::SettingsState)
