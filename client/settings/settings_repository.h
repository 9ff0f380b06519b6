#pragma once

// Reads and writes the settings records in the settings file store. Loads are synchronous
// reads of the store's map; saves complete when the store's file write has completed.

#include "client/core/prefs.h"
#include "client/settings/auto_connect_rules.h"
#include "client/settings/protocol_config.h"
#include "client/settings/reserve_route.h"
#include "client/settings/split_tunnel_config.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace orvel {

namespace settings_keys {
inline constexpr const char *protocol = "settings_protocol";
inline constexpr const char *splitTunnel = "settings_split_tunnel";
inline constexpr const char *autoConnect = "settings_auto_connect";
inline constexpr const char *accent = "settings_accent";
inline constexpr const char *networkQuality = "settings_network_quality";
inline constexpr const char *batterySaver = "settings_battery_saver";
inline constexpr const char *reserveRoutePrefix = "settings_reserve_route_";
inline constexpr const char *preferences = "settings.preferences";
// Desktop notifications from the tray: a boolean, true when absent.
inline constexpr const char *notifications = "settings_notifications";
} // namespace settings_keys

// Compact JSON text (no blanks) of a record.
QString toJsonText(const ordered_json &json);

class SettingsRepository {
public:
    explicit SettingsRepository(std::shared_ptr<PrefsStore> store);

    // Each: the stored record, or its defaults when the key is absent or its text is not a JSON
    // object. Throws TypeError when the stored value is not a text or a field has the wrong
    // JSON type.
    ProtocolConfig loadProtocol() const;
    SplitTunnelConfig loadSplitTunnel() const;
    AutoConnectRules loadAutoConnect() const;

    // Default false / true. Throw TypeError when the stored value is not a boolean.
    bool loadBatterySaver() const;
    bool loadNetworkQuality() const;
    // Throws TypeError when the stored value is not a text.
    std::optional<QString> loadAccent() const;
    // The routes whose key holds true. Throws TypeError when a key holds a non-boolean.
    ReserveRouteSet loadReserveRoutes() const;

    QCoro::Task<> saveProtocol(ProtocolConfig config);
    QCoro::Task<> saveSplitTunnel(SplitTunnelConfig config);
    QCoro::Task<> saveReserveRoute(ReserveRoute route, bool enabled);
    QCoro::Task<> saveAutoConnect(AutoConnectRules rules);

    // Desktop notifications. Default true; throws TypeError when the value is not a boolean.
    bool loadNotifications() const;
    QCoro::Task<> saveNotifications(bool enabled);

    // Nothing for nothing, for text that is not JSON, for JSON that is not an object, and for
    // JSON nested deeper than maxJsonDepth.
    static std::optional<ordered_json> _decode(const std::optional<QString> &text);

    const std::shared_ptr<PrefsStore> &store() const { return m_store; }

private:
    std::shared_ptr<PrefsStore> m_store;
};

} // namespace orvel
