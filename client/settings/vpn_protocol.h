#pragma once

// The carried protocol choice and the DNS option, stored by member name.

#include <QString>

#include <optional>

namespace orvel {

enum class VpnProtocol { wireGuard, openVpn, ikev2 };

enum class VpnDnsOption { cloudflare, google, custom };

QString toName(VpnProtocol protocol);
QString toName(VpnDnsOption option);

// The member with exactly this name (case-sensitive); `wireGuard` for none or an unknown name.
VpnProtocol protocolFromName(const std::optional<QString> &name);
// The member with exactly this name (case-sensitive); `cloudflare` for none or an unknown name.
VpnDnsOption dnsOptionFromName(const std::optional<QString> &name);

} // namespace orvel
