#pragma once

// Interface preferences: the language (live) and five carried flags.

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

// Nothing stays nothing (follow the system language); "ru" and "en" stay; any other text
// becomes "en" (exact comparison: "RU" becomes "en").
std::optional<QString> supportedLocale(const std::optional<QString> &code);

struct PreferencesState {
    bool autoServerSwitch = true;
    bool hapticsEnabled = true;
    std::optional<QString> localeCode{};
    bool privacyPolicyAccepted = false;
    bool onboardingCompleted = false;
    bool autoReconnect = false;

    struct Changes {
        std::optional<bool> autoServerSwitch = std::nullopt;
        std::optional<bool> hapticsEnabled = std::nullopt;
        // Not given: keep. Given as std::optional<QString>{} (nothing): clear the locale.
        std::optional<std::optional<QString>> localeCode = std::nullopt;
        std::optional<bool> privacyPolicyAccepted = std::nullopt;
        std::optional<bool> onboardingCompleted = std::nullopt;
        std::optional<bool> autoReconnect = std::nullopt;
    };
    PreferencesState copyWith(const Changes &changes) const;

    // A locale of nothing is written as null.
    ordered_json toJson() const;
    // Absent or null fields take their defaults; "localeCode" goes through supportedLocale.
    // Throws TypeError when `json` is not an object, a flag is not a boolean or "localeCode"
    // is neither a text nor null.
    static PreferencesState fromJson(const ordered_json &json);

    bool operator==(const PreferencesState &) const = default;
};

} // namespace orvel

Q_DECLARE_METATYPE(orvel::PreferencesState)
