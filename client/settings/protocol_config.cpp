/*
 * Copies, writes and reads the protocol and DNS record, and works out which DNS servers apply.
 * Reading fills a default-constructed record field by field, so whatever the JSON leaves out keeps
 * the header's initialiser. Both enumerations are stored by name, so renaming a member's text
 * changes how existing records are read.
 */
#include "client/settings/protocol_config.h"

#include "client/settings/json_fields.h"

namespace orvel {

using namespace json_fields;

namespace {
constexpr const char *record = "ProtocolConfig";
}

ProtocolConfig ProtocolConfig::copyWith(const Changes &changes) const {
    ProtocolConfig next = *this;
    if (changes.protocol) {
        next.protocol = *changes.protocol;
    }
    if (changes.mtu) {
        next.mtu = *changes.mtu;
    }
    if (changes.keepalive) {
        next.keepalive = *changes.keepalive;
    }
    if (changes.dnsOption) {
        next.dnsOption = *changes.dnsOption;
    }
    if (changes.customDns) {
        next.customDns = *changes.customDns;
    }
    return next;
}

QStringList ProtocolConfig::dnsServers() const {
    switch (dnsOption) {
    case VpnDnsOption::cloudflare:
        return {QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};
    case VpnDnsOption::google:
        return {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};
    case VpnDnsOption::custom:
        return customDns;
    }
    // Reached just when dnsOption holds a value outside the three members; with no default label
    // above, a compiler can warn about a member that was added but not handled.
    return customDns;
}

ordered_json ProtocolConfig::toJson() const {
    ordered_json out = ordered_json::object();
    out["protocol"] = json_fields::toJson(toName(protocol));
    out["mtu"] = mtu;
    out["keepalive"] = keepalive;
    out["dnsOption"] = json_fields::toJson(toName(dnsOption));
    out["customDns"] = json_fields::toJson(customDns);
    return out;
}

ProtocolConfig ProtocolConfig::fromJson(const ordered_json &json) {
    requireObject(json, record);
    ProtocolConfig config;
    config.protocol = protocolFromName(readText(json, record, "protocol"));
    config.mtu = readInt(json, record, "mtu", config.mtu);
    config.keepalive = readInt(json, record, "keepalive", config.keepalive);
    config.dnsOption = dnsOptionFromName(readText(json, record, "dnsOption"));
    if (auto servers = readTextsStrict(json, record, "customDns")) {
        servers->removeAll(QString());
        config.customDns = *servers;
    }
    return config;
}

} // namespace orvel
