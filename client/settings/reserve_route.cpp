/*
 * Maps each backup route to its stored name, its label and its settings key. toName is the single
 * source of the name: the reverse lookup compares against it and the key is built from it, so
 * changing a text there also changes where the switch is stored.
 */
#include "client/settings/reserve_route.h"

namespace orvel {

QString toName(ReserveRoute route) {
    switch (route) {
    case ReserveRoute::reality:
        return QStringLiteral("reality");
    case ReserveRoute::websocket:
        return QStringLiteral("websocket");
    }
    return QStringLiteral("reality");
}

QString reserveRouteLabel(ReserveRoute route) {
    switch (route) {
    case ReserveRoute::reality:
        return QStringLiteral("TCP / REALITY");
    case ReserveRoute::websocket:
        return QStringLiteral("WebSocket / TLS");
    }
    return QString();
}

std::optional<ReserveRoute> reserveRouteFromName(const QString &name) {
    for (ReserveRoute route : allReserveRoutes) {
        if (toName(route) == name) {
            return route;
        }
    }
    return std::nullopt;
}

QString reserveRouteKey(ReserveRoute route) {
    // For websocket this gives "settings_reserve_route_websocket".
    return QStringLiteral("settings_reserve_route_") + toName(route);
}

} // namespace orvel
