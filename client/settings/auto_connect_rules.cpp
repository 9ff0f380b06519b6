/*
 * Copies, writes and reads a small record of three boolean switches. Reading goes through the
 * shared field readers, so a malformed record raises a TypeError instead of yielding a half-filled
 * value. The key strings in toJson and fromJson must stay identical, or a saved switch would
 * silently fall back to its default.
 */
#include "client/settings/auto_connect_rules.h"

#include "client/settings/json_fields.h"

namespace orvel {

using namespace json_fields;

namespace {
constexpr const char *record = "AutoConnectRules";
}

AutoConnectRules AutoConnectRules::copyWith(const Changes &changes) const {
    AutoConnectRules next = *this;
    if (changes.connectOnLaunch) {
        next.connectOnLaunch = *changes.connectOnLaunch;
    }
    if (changes.connectOnBoot) {
        next.connectOnBoot = *changes.connectOnBoot;
    }
    if (changes.reconnectOnNetworkChange) {
        next.reconnectOnNetworkChange = *changes.reconnectOnNetworkChange;
    }
    return next;
}

ordered_json AutoConnectRules::toJson() const {
    ordered_json out = ordered_json::object();
    out["connectOnLaunch"] = connectOnLaunch;
    out["connectOnBoot"] = connectOnBoot;
    out["reconnectOnNetworkChange"] = reconnectOnNetworkChange;
    return out;
}

AutoConnectRules AutoConnectRules::fromJson(const ordered_json &json) {
    requireObject(json, record);
    AutoConnectRules rules;
    // The fallback is the member's own initializer, so an empty object gives false, false, true.
    rules.connectOnLaunch = readBool(json, record, "connectOnLaunch", rules.connectOnLaunch);
    rules.connectOnBoot = readBool(json, record, "connectOnBoot", rules.connectOnBoot);
    rules.reconnectOnNetworkChange =
        readBool(json, record, "reconnectOnNetworkChange", rules.reconnectOnNetworkChange);
    return rules;
}

} // namespace orvel
