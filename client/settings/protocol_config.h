#pragma once

// The protocol and DNS record. Only the DNS fields change what the client does; protocol, MTU
// and keepalive are carried and written back unchanged.

#include "client/settings/vpn_protocol.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

struct ProtocolConfig {
    VpnProtocol protocol = VpnProtocol::wireGuard;
    int mtu = 1280;
    int keepalive = 25;
    VpnDnsOption dnsOption = VpnDnsOption::cloudflare;
    QStringList customDns{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};

    struct Changes {
        std::optional<VpnProtocol> protocol = std::nullopt;
        std::optional<int> mtu = std::nullopt;
        std::optional<int> keepalive = std::nullopt;
        std::optional<VpnDnsOption> dnsOption = std::nullopt;
        std::optional<QStringList> customDns = std::nullopt;
    };
    ProtocolConfig copyWith(const Changes &changes) const;

    // The DNS servers a connection uses: the fixed pair of the option, or `customDns` as stored
    // for `custom`, where an empty list means automatic.
    QStringList dnsServers() const;

    // {"protocol", "mtu", "keepalive", "dnsOption", "customDns"}.
    ordered_json toJson() const;
    // Absent or null fields take their defaults; unknown enumeration names read as the default
    // member; "mtu"/"keepalive" accept any number, truncated towards zero (and held to the int
    // range); empty "customDns" texts are dropped, an empty list stays empty. Throws TypeError
    // when `json` is not an object, "protocol"/"dnsOption" is not a text, "mtu"/"keepalive" is
    // not a number, "customDns" is not a list or holds a non-text.
    static ProtocolConfig fromJson(const ordered_json &json);

    bool operator==(const ProtocolConfig &) const = default;
};

} // namespace orvel
