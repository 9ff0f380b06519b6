#pragma once

// The core's whole configuration document for one connection attempt: a TUN inbound that
// captures the system's traffic, the VLESS proxy outbound, a direct outbound, the DNS servers
// and the routing rules. A pure function: no state, no input or output.

#include "client/settings/split_tunnel_config.h"
#include "client/tunnel/vless_profile.h"

#include "orvel/build_config.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

// `dnsServers`: the connection's DNS list; only its first entry is used, an empty list means
// "1.1.1.1". `interfaceName` unset: "OrvelVPN"; `stack` unset: "gvisor". `serverAddress` is the
// already resolved server, so the core never resolves it itself. `stockCore` leaves out the TUN
// members `dns_mode` and `dns_address`, which a stock sing-box refuses.
//
// Throws FormatError("splitSelectionEmpty") when split tunnelling includes only a selection and
// the selection is empty, and std::invalid_argument for a null `serverAddress`.
ordered_json buildVlessConfig(const VlessProfile &profile, const QStringList &dnsServers,
                              const SplitTunnelConfig &splitTunnel,
                              const std::optional<QString> &interfaceName,
                              const QHostAddress &serverAddress,
                              const std::optional<QString> &stack,
                              bool stockCore = build::kStockCore);

// True for an IPv4 address in dotted-decimal form (four decimal parts, no leading zeros) or an
// IPv6 address: the forms the core itself reads as addresses rather than names.
bool isIpAddressLiteral(const QString &text);

} // namespace orvel
