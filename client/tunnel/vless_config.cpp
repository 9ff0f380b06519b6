/*
 * Builds the sing-box configuration from a profile, the DNS choice, the split tunnelling record
 * and the server's resolved address. Unusable input throws before any section is built. The DNS,
 * inbound, outbound and route sections refer to one another by the tag constants, so a tag must be
 * the same wherever it appears. Route rules are tried from the top down, which makes the order in
 * which they are pushed part of the behaviour.
 */
#include "client/tunnel/vless_config.h"

#include "client/core/errors.h"

#include <QRegularExpression>

#include <stdexcept>
#include <string>

namespace orvel {

namespace {

constexpr const char *kTunTag = "tun-in";
constexpr const char *kProxyTag = "proxy";
constexpr const char *kDirectTag = "direct";
constexpr const char *kResolverTag = "dns-proxy";
constexpr const char *kBootstrapTag = "bootstrap";
constexpr const char *kTunDnsV4 = "172.29.255.2";
constexpr const char *kTunDnsV6 = "fd8a:be77:10::2";

std::string utf8(const QString &text) {
    return text.toStdString();
}

ordered_json texts(const QStringList &values) {
    ordered_json array = ordered_json::array();
    for (const QString &value : values) {
        array.push_back(utf8(value));
    }
    return array;
}

// The resolver the tunnel's DNS goes to. The public resolvers of Cloudflare and Google are
// reached over DNS-over-HTTPS; any other server over plain UDP.
ordered_json resolverServer(const QStringList &dnsServers) {
    // Only the first server is used; further entries have no effect.
    const QString server = dnsServers.isEmpty() ? QStringLiteral("1.1.1.1") : dnsServers.first();
    std::optional<std::string> tlsName;
    if (server == QStringLiteral("1.1.1.1") || server == QStringLiteral("1.0.0.1")) {
        tlsName = build::kDohPrimary;
    } else if (server == QStringLiteral("8.8.8.8") || server == QStringLiteral("8.8.4.4")) {
        tlsName = build::kDohSecondary;
    }
    ordered_json resolver = ordered_json::object();
    resolver["type"] = tlsName ? "https" : "udp";
    resolver["tag"] = kResolverTag;
    resolver["server"] = utf8(server);
    resolver["detour"] = kProxyTag;
    // A resolver given by host name must itself be looked up first. The bootstrap server is given
    // as an IP address, so the lookup does not go round in a circle.
    if (!isIpAddressLiteral(server)) {
        resolver["domain_resolver"] = kBootstrapTag;
    }
    if (tlsName) {
        resolver["tls"] = ordered_json{{"enabled", true}, {"server_name", *tlsName}};
    }
    return resolver;
}

} // namespace

bool isIpAddressLiteral(const QString &text) {
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(
        QStringLiteral("(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
                       "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")));
    if (ipv4.match(text).hasMatch()) {
        return true;
    }
    // QHostAddress also reads shorthand IPv4 forms ("127.1") and skips blanks; the core does not.
    if (!text.contains(u':') || text.trimmed() != text) {
        return false;
    }
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

ordered_json buildVlessConfig(const VlessProfile &profile, const QStringList &dnsServers,
                              const SplitTunnelConfig &splitTunnel,
                              const std::optional<QString> &interfaceName,
                              const QHostAddress &serverAddress,
                              const std::optional<QString> &stack, bool stockCore) {
    const bool selectedApps = splitTunnel.mode == SplitTunnelMode::selectedApps;
    const bool include = splitTunnel.type == SplitTunnelType::include;
    // With nothing selected, `include` would produce no match rules and a direct final route, so
    // all traffic would miss the tunnel. An empty `exclude` selection is fine: everything then
    // uses the proxy.
    if (selectedApps && include && splitTunnel.selectedPackages.isEmpty() &&
        splitTunnel.domains.isEmpty()) {
        throw FormatError(QStringLiteral("splitSelectionEmpty"));
    }
    const auto protocol = serverAddress.protocol();
    // A default-constructed QHostAddress has neither protocol and ends here.
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol) {
        throw std::invalid_argument("the server address is not an IP address");
    }
    const bool ipv6Server = protocol == QAbstractSocket::IPv6Protocol;
    // Without a scope: an exclusion entry is a prefix, not an interface address.
    QHostAddress unscoped = serverAddress;
    unscoped.setScopeId(QString());
    // Taken from the address with its scope: fe80::1%eth0 keeps "%eth0" for the connection, while
    // the exclusion entry becomes fe80::1/128.
    const QString serverText = serverAddress.toString();

    // Match rules, used only with split tunnelling on.
    QStringList paths;
    QStringList names;
    for (const QString &entry : splitTunnel.selectedPackages) {
        (isExecutablePath(entry) ? paths : names).append(entry);
    }
    ordered_json matchRules = ordered_json::array();
    // The selection goes the opposite way to route["final"]: proxy against direct for `include`,
    // direct against proxy for `exclude`.
    const char *selectionOutbound = include ? kProxyTag : kDirectTag;
    // Each kind of entry gets a rule of its own because different members within one rule must
    // match together; a single rule would demand both the path and the name. An empty list adds no
    // rule.
    const auto addMatch = [&](const char *member, const QStringList &values) {
        if (!values.isEmpty()) {
            matchRules.push_back(ordered_json{
                {member, texts(values)}, {"action", "route"}, {"outbound", selectionOutbound}});
        }
    };
    addMatch("process_path", paths);
    addMatch("process_name", names);
    addMatch("domain_suffix", splitTunnel.domains.values());

    ordered_json config = ordered_json::object();
    config["log"] = ordered_json{{"level", "info"}, {"timestamp", false}, {"disabled", false}};

    ordered_json dns = ordered_json::object();
    dns["servers"] = ordered_json::array(
        {ordered_json{{"type", "udp"}, {"tag", kBootstrapTag}, {"server", "1.1.1.1"}},
         resolverServer(dnsServers)});
    dns["rules"] = ordered_json::array();
    // The rule list is empty, so queries fall through to this resolver.
    dns["final"] = kResolverTag;
    // Remembers which name an address was looked up for, which helps the domain_suffix rules when
    // a connection shows only an address.
    dns["reverse_mapping"] = true;
    dns["strategy"] = "prefer_ipv4";
    config["dns"] = std::move(dns);

    ordered_json tun = ordered_json::object();
    tun["type"] = "tun";
    tun["tag"] = kTunTag;
    tun["interface_name"] = utf8(interfaceName.value_or(QStringLiteral("OrvelVPN")));
    tun["address"] = ordered_json::array({"172.29.255.1/30", "fd8a:be77:10::1/126"});
    tun["mtu"] = 1400;
    tun["auto_route"] = true;
    // Keeps the core's own connection to the server out of the tunnel; with auto_route it would
    // otherwise loop back into it. The prefix covers exactly one host.
    tun["route_exclude_address"] =
        ordered_json::array({utf8(unscoped.toString() + (ipv6Server ? "/128" : "/32"))});
    tun["strict_route"] = true;
    // The hijack-dns route rule for the same two addresses is written for either kind of core.
    if (!stockCore) {
        tun["dns_mode"] = "hijack";
        tun["dns_address"] = ordered_json::array({kTunDnsV4, kTunDnsV6});
    }
    tun["stack"] = utf8(stack.value_or(QStringLiteral("gvisor")));
    config["inbounds"] = ordered_json::array({std::move(tun)});

    // The tag is not set here, so the profile's outbound must already carry kProxyTag; the
    // resolver's detour and the route rules depend on it.
    ordered_json proxy = profile.outbound();
    proxy["connect_timeout"] = "8s";
    proxy["tcp_keep_alive"] = "30s";
    proxy["tcp_keep_alive_interval"] = "15s";
    // Assigning an existing member keeps its place.
    proxy["server"] = utf8(serverText);
    if (ipv6Server) {
        proxy["inet6_bind_address"] = "::";
    } else {
        proxy["inet4_bind_address"] = "0.0.0.0";
    }
    config["outbounds"] = ordered_json::array(
        {std::move(proxy), ordered_json{{"type", "direct"}, {"tag", kDirectTag}}});

    ordered_json rules = ordered_json::array();
    // Must stay ahead of the ip_is_private rule: both tunnel DNS addresses lie in private ranges
    // and would otherwise be sent direct.
    rules.push_back(ordered_json{
        {"inbound", ordered_json::array({kTunTag})},
        {"ip_cidr",
         ordered_json::array({std::string(kTunDnsV4) + "/32", std::string(kTunDnsV6) + "/128"})},
        {"port", ordered_json::array({53})},
        {"action", "hijack-dns"}});
    // Sniffing has to come before the next rule, which needs the detected protocol. It can also
    // supply the host name for the domain_suffix rules.
    rules.push_back(ordered_json{{"action", "sniff"}, {"timeout", "300ms"}});
    rules.push_back(ordered_json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    // Placed before the selection, so private addresses go direct even for an application chosen
    // with `include`.
    rules.push_back(
        ordered_json{{"ip_is_private", true}, {"action", "route"}, {"outbound", kDirectTag}});
    if (selectedApps) {
        for (ordered_json &rule : matchRules) {
            rules.push_back(std::move(rule));
        }
    }

    ordered_json route = ordered_json::object();
    route["auto_detect_interface"] = true;
    // Process lookup is needed only by the path and name rules; a selection made of domains alone
    // leaves it off.
    route["find_process"] = selectedApps && !splitTunnel.selectedPackages.isEmpty();
    route["default_domain_resolver"] = kResolverTag;
    route["rules"] = std::move(rules);
    // Traffic that no rule has routed goes direct only for an active `include`. With split
    // tunnelling off, a stored `include` has no effect and the proxy is used.
    route["final"] = selectedApps && include ? kDirectTag : kProxyTag;
    config["route"] = std::move(route);
    return config;
}

} // namespace orvel
