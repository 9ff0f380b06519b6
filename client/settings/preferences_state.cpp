/*
 * Copies, writes and reads the interface preferences record. Reading starts from a
 * default-constructed record and hands each member's own value to the field reader as the
 * fallback, so the initialisers in the header are the one source of defaults. The locale is
 * normalised on the way in, while copying and writing take it as it stands. The key texts in
 * toJson and fromJson have to stay the same.
 */
#include "client/settings/preferences_state.h"

#include "client/core/errors.h"
#include "client/settings/json_fields.h"

namespace orvel {

using namespace json_fields;

namespace {
constexpr const char *record = "PreferencesState";
}

std::optional<QString> supportedLocale(const std::optional<QString> &code) {
    if (!code) {
        return std::nullopt;
    }
    if (*code == QLatin1String("ru")) {
        return QStringLiteral("ru");
    }
    return QStringLiteral("en");
}

PreferencesState PreferencesState::copyWith(const Changes &changes) const {
    PreferencesState next = *this;
    if (changes.autoServerSwitch) {
        next.autoServerSwitch = *changes.autoServerSwitch;
    }
    if (changes.hapticsEnabled) {
        next.hapticsEnabled = *changes.hapticsEnabled;
    }
    // One dereference strips just the outer optional: a given but empty inner value clears the
    // locale, an absent outer one leaves it alone.
    if (changes.localeCode) {
        next.localeCode = *changes.localeCode;
    }
    if (changes.privacyPolicyAccepted) {
        next.privacyPolicyAccepted = *changes.privacyPolicyAccepted;
    }
    if (changes.onboardingCompleted) {
        next.onboardingCompleted = *changes.onboardingCompleted;
    }
    if (changes.autoReconnect) {
        next.autoReconnect = *changes.autoReconnect;
    }
    return next;
}

ordered_json PreferencesState::toJson() const {
    ordered_json out = ordered_json::object();
    out["autoServerSwitch"] = autoServerSwitch;
    out["hapticsEnabled"] = hapticsEnabled;
    // The namespace is spelled out because plain toJson would find the member function here.
    out["localeCode"] = localeCode ? json_fields::toJson(*localeCode) : ordered_json(nullptr);
    out["privacyPolicyAccepted"] = privacyPolicyAccepted;
    out["onboardingCompleted"] = onboardingCompleted;
    out["autoReconnect"] = autoReconnect;
    return out;
}

PreferencesState PreferencesState::fromJson(const ordered_json &json) {
    requireObject(json, record);
    PreferencesState prefs;
    prefs.autoServerSwitch = readBool(json, record, "autoServerSwitch", prefs.autoServerSwitch);
    prefs.hapticsEnabled = readBool(json, record, "hapticsEnabled", prefs.hapticsEnabled);
    // A stored "de" loads as "en", and the next write of this record then stores "en".
    prefs.localeCode = supportedLocale(readText(json, record, "localeCode"));
    prefs.privacyPolicyAccepted =
        readBool(json, record, "privacyPolicyAccepted", prefs.privacyPolicyAccepted);
    prefs.onboardingCompleted =
        readBool(json, record, "onboardingCompleted", prefs.onboardingCompleted);
    prefs.autoReconnect = readBool(json, record, "autoReconnect", prefs.autoReconnect);
    return prefs;
}

} // namespace orvel
