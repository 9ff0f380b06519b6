#pragma once

// Backup routes: extra server locations the user may opt into from the settings screen.

#include <QString>

#include <array>
#include <optional>
#include <set>

namespace orvel {

enum class ReserveRoute { reality, websocket };

// Every member, in member order (the order of the settings screen's rows).
inline constexpr std::array<ReserveRoute, 2> allReserveRoutes{ReserveRoute::reality,
                                                              ReserveRoute::websocket};

// Iterates in member order; compares by members.
using ReserveRouteSet = std::set<ReserveRoute>;

QString toName(ReserveRoute route);
// "TCP / REALITY", "WebSocket / TLS".
QString reserveRouteLabel(ReserveRoute route);
// The member with exactly this name, or nothing.
std::optional<ReserveRoute> reserveRouteFromName(const QString &name);
// The settings file key of the route's switch: "settings_reserve_route_" + member name.
QString reserveRouteKey(ReserveRoute route);

} // namespace orvel
