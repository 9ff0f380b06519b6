/*
 * Maps two enumerations to their stored names and back, with one table for each and two templates
 * that search them. The first row of a table doubles as the fallback in both directions, so the
 * order of the rows matters.
 */
#include "client/settings/vpn_protocol.h"

#include <array>
#include <utility>

namespace orvel {

namespace {
// A new protocol needs a row here and a larger array size. Without a row it would be saved as
// "wireGuard" and come back as a different choice.
constexpr std::array<std::pair<VpnProtocol, const char *>, 3> protocolNames{{
    {VpnProtocol::wireGuard, "wireGuard"},
    {VpnProtocol::openVpn, "openVpn"},
    {VpnProtocol::ikev2, "ikev2"},
}};
constexpr std::array<std::pair<VpnDnsOption, const char *>, 3> dnsOptionNames{{
    {VpnDnsOption::cloudflare, "cloudflare"},
    {VpnDnsOption::google, "google"},
    {VpnDnsOption::custom, "custom"},
}};

template <typename E, std::size_t N>
QString nameOf(const std::array<std::pair<E, const char *>, N> &names, E value) {
    for (const auto &[member, name] : names) {
        if (member == value) {
            return QString::fromLatin1(name);
        }
    }
    return QString::fromLatin1(names.front().second);
}

template <typename E, std::size_t N>
E fromName(const std::array<std::pair<E, const char *>, N> &names,
           const std::optional<QString> &name) {
    if (name) {
        for (const auto &[member, text] : names) {
            if (*name == QLatin1String(text)) {
                return member;
            }
        }
    }
    // Reached for no name as well as for one that no row matches: "OpenVPN" differs in case from
    // "openVpn" and so reads as wireGuard.
    return names.front().first;
}
} // namespace

QString toName(VpnProtocol protocol) {
    return nameOf(protocolNames, protocol);
}

QString toName(VpnDnsOption option) {
    return nameOf(dnsOptionNames, option);
}

VpnProtocol protocolFromName(const std::optional<QString> &name) {
    return fromName(protocolNames, name);
}

VpnDnsOption dnsOptionFromName(const std::optional<QString> &name) {
    return fromName(dnsOptionNames, name);
}

} // namespace orvel
