#pragma once

// The connect options: connect at launch, start with the user's session, and check the tunnel
// again (reconnecting once) when the network changes.

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

struct AutoConnectRules {
    bool connectOnLaunch = false;
    bool connectOnBoot = false;
    bool reconnectOnNetworkChange = true;

    struct Changes {
        std::optional<bool> connectOnLaunch = std::nullopt;
        std::optional<bool> connectOnBoot = std::nullopt;
        std::optional<bool> reconnectOnNetworkChange = std::nullopt;
    };
    AutoConnectRules copyWith(const Changes &changes) const;

    ordered_json toJson() const;
    // Absent or null fields take their defaults. Throws TypeError when `json` is not an object
    // or a field is not a boolean.
    static AutoConnectRules fromJson(const ordered_json &json);

    bool operator==(const AutoConnectRules &) const = default;
};

} // namespace orvel
