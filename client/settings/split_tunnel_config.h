#pragma once

// The routing record: whether split tunnelling is on, which way it works, and which
// applications and web sites it applies to.

#include "client/settings/text_set.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

// `allTraffic`: split tunnelling off; `selectedApps`: on.
enum class SplitTunnelMode { allTraffic, selectedApps };
// With split tunnelling on: the selection bypasses the tunnel (`exclude`) or is the only
// traffic that uses it (`include`). The names double as interface string keys.
enum class SplitTunnelType { exclude, include };

QString toName(SplitTunnelMode mode);
QString toName(SplitTunnelType type);
// Unknown names read as the first member.
SplitTunnelMode splitTunnelModeFromName(const QString &name);
SplitTunnelType splitTunnelTypeFromName(const QString &name);

struct SplitTunnelConfig {
    SplitTunnelMode mode = SplitTunnelMode::allTraffic;
    SplitTunnelType type = SplitTunnelType::exclude;
    // Executable paths as the process list reported them (older records: bare file names).
    TextSet selectedPackages{};
    // Lower-case host names; each stands for the domain and all its subdomains.
    TextSet domains{};

    struct Changes {
        std::optional<SplitTunnelMode> mode = std::nullopt;
        std::optional<SplitTunnelType> type = std::nullopt;
        std::optional<TextSet> selectedPackages = std::nullopt;
        std::optional<TextSet> domains = std::nullopt;
    };
    SplitTunnelConfig copyWith(const Changes &changes) const;

    bool isEnabled() const { return mode == SplitTunnelMode::selectedApps; }

    // {"mode", "type", "packages", "domains"}, lists in set order.
    ordered_json toJson() const;
    // Absent or null fields take their defaults; an unknown or non-text "mode"/"type" reads as
    // the default member; list elements that are not texts are skipped. Throws TypeError when
    // `json` is not an object or "packages"/"domains" is not a list.
    static SplitTunnelConfig fromJson(const ordered_json &json);

    bool operator==(const SplitTunnelConfig &) const = default;
};

// An application entry holding "/" or "\" is a path; anything else is a bare file name.
bool isExecutablePath(const QString &entry);

} // namespace orvel
