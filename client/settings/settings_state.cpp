/*
 * Builds a changed copy of the settings: it starts from the current values and overwrites the
 * fields the change set carries, so an empty change set yields an equal state. A new setting needs
 * its own branch here, or changes to it are silently dropped.
 */
#include "client/settings/settings_state.h"

namespace orvel {

SettingsState SettingsState::copyWith(const Changes &changes) const {
    SettingsState next = *this;
    if (changes.protocol) {
        next.protocol = *changes.protocol;
    }
    if (changes.splitTunnel) {
        next.splitTunnel = *changes.splitTunnel;
    }
    if (changes.autoConnect) {
        next.autoConnect = *changes.autoConnect;
    }
    // Tests presence, not the value, so a given false does switch the setting off.
    if (changes.batterySaverEnabled) {
        next.batterySaverEnabled = *changes.batterySaverEnabled;
    }
    if (changes.networkQualityMonitoring) {
        next.networkQualityMonitoring = *changes.networkQualityMonitoring;
    }
    if (changes.accentSeed) {
        next.accentSeed = *changes.accentSeed;
    }
    if (changes.reserveRoutes) {
        next.reserveRoutes = *changes.reserveRoutes;
    }
    if (changes.notificationsEnabled) {
        next.notificationsEnabled = *changes.notificationsEnabled;
    }
    return next;
}

} // namespace orvel
