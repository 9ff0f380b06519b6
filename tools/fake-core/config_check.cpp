/*
 * Checks a JSON configuration the way a core would on loading it and returns the first problem, or
 * nothing when the document passes. Small readers fetch one member each and check its type; the
 * section checks combine them and refuse unknown members. While the sections are walked, a shared
 * Tags object gathers the tags they define and the tags they refer to. References are compared
 * only after all sections were read, because one may name an entry that comes later. A failure at
 * any depth is thrown as a Problem and turned into the return value in checkConfig.
 */
#include "config_check.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

namespace fakecore {

namespace {

using json = nlohmann::ordered_json;

// The exception type private to this file. Its wrapped value carries the message and a bool that
// is true for a decoding failure and false for one of meaning.
struct Problem {
    ConfigProblem problem;
};

// For a document that does not fit the expected shape: a wrong JSON type, an unknown member, a
// number out of range or text that does not parse.
[[noreturn]] void decodeFail(const std::string &text) {
    throw Problem{{text, true}};
}
// For a document that decodes but could not be put to use, such as a missing server address or a
// reference to an unknown tag.
[[noreturn]] void semanticFail(const std::string &text) {
    throw Problem{{text, false}};
}

// The document itself has an empty path, so join("", "log") gives "log" without a leading dot,
// while join("dns", "final") gives "dns.final".
std::string join(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
}
// at("dns.servers", 1) gives "dns.servers[1]". Several messages cut the index back out of this
// form by looking for the last '[', so the bracket must stay at the end of an entry's path.
std::string at(const std::string &path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const char *jsonKind(const json &value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "bool";
    case json::value_t::string:
        return "string";
    case json::value_t::array:
        return "array";
    case json::value_t::object:
        return "object";
    // Signed, unsigned and floating-point values are separate kinds in the JSON library but share
    // one name in the messages.
    default:
        return "number";
    }
}

// A number in a text member reads, for example, "log.level: json: cannot unmarshal number into Go
// value of type string".
[[noreturn]] void mistyped(const std::string &path, const json &value, const char *goType) {
    decodeFail(path + ": json: cannot unmarshal " + jsonKind(value) + " into Go value of type " +
               goType);
}

void requireObject(const json &value, const std::string &path, const char *goType) {
    if (!value.is_object()) {
        mistyped(path, value, goType);
    }
}

// Names are compared exactly, including case, and the first unknown one in document order is
// reported. Callers make sure the value is an object first, since the items of an array would be
// reported under their indexes.
void onlyMembers(const json &object, const std::string &path,
                 std::initializer_list<std::string_view> names) {
    for (const auto &[key, value] : object.items()) {
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
        }
    }
}

// An explicit null counts as absent, so the readers built on this treat both alike. The pointer
// leads into the document and is valid only as long as that is neither changed nor destroyed.
const json *member(const json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// An absent member gives nullopt, whereas an empty string is returned as a value; callers that
// need content test for both. Many callers drop the result and want only the type check.
std::optional<std::string> text(const json &object, const std::string &path, const char *key) {
    const json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        mistyped(join(path, key), *value, "string");
    }
    return value->get<std::string>();
}

std::optional<bool> flag(const json &object, const std::string &path, const char *key) {
    const json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        mistyped(join(path, key), *value, "bool");
    }
    return value->get<bool>();
}

// Both bounds are inclusive, and an absent member passes as nullopt without a range check. A
// caller that needs the number has to test for that itself.
std::optional<long long> integer(const json &object, const std::string &path, const char *key,
                                 long long low, long long high, const char *goType) {
    const json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // A value written with a fraction or exponent is stored as floating point, so 443.0 is refused
    // although it is a whole number.
    if (!value->is_number_integer()) {
        mistyped(join(path, key), *value, goType);
    }
    const long long number = value->get<long long>();
    if (number < low || number > high) {
        decodeFail(join(path, key) + ": json: cannot unmarshal number " + std::to_string(number) +
                   " into Go value of type " + goType);
    }
    return number;
}

// A member that the core reads as a list but also accepts as a single value.
std::vector<std::string> texts(const json &object, const std::string &path, const char *key) {
    const json *value = member(object, key);
    if (!value) {
        return {};
    }
    // "h2" and ["h2"] give the same result. An absent member and an empty list both give an empty
    // vector, so callers cannot tell them apart.
    if (value->is_string()) {
        return {value->get<std::string>()};
    }
    if (!value->is_array()) {
        mistyped(join(path, key), *value, "[]string");
    }
    std::vector<std::string> result;
    for (std::size_t i = 0; i < value->size(); ++i) {
        if (!(*value)[i].is_string()) {
            // The path names the entry at fault: a number in second place gives a path ending in
            // "alpn[1]".
            mistyped(at(join(path, key), i), (*value)[i], "string");
        }
        result.push_back((*value)[i].get<std::string>());
    }
    return result;
}

// Checks the outer array only; the entries are left to the caller. A null result means absent, and
// callers skip the section then.
const json *list(const json &object, const std::string &path, const char *key, const char *goType) {
    const json *value = member(object, key);
    if (value && !value->is_array()) {
        mistyped(join(path, key), *value, goType);
    }
    return value;
}

// QHostAddress also accepts an IPv6 scope, as in "fe80::1%eth0"; the test for '%' turns such
// addresses down.
bool isIp(const std::string &value) {
    QHostAddress address;
    return address.setAddress(QString::fromStdString(value)) &&
           !QString::fromStdString(value).contains('%');
}

bool isPrefix(const std::string &value) {
    const auto slash = value.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    return QHostAddress::parseSubnet(QString::fromStdString(value)).second >= 0 &&
           isIp(value.substr(0, slash));
}

// Absence is fine, but an empty string is present and not an address, so it fails.
void ipMember(const json &object, const std::string &path, const char *key) {
    if (auto value = text(object, path, key); value && !isIp(*value)) {
        decodeFail(join(path, key) + ": ParseAddr(\"" + *value + "\"): unable to parse IP");
    }
}

void prefixes(const json &object, const std::string &path, const char *key) {
    for (const auto &value : texts(object, path, key)) {
        if (!isPrefix(value)) {
            decodeFail(join(path, key) + ": netip.ParsePrefix(\"" + value + "\"): no '/'");
        }
    }
}

// One or more numbers, each directly followed by a unit: "30s", "1.5s" and "1h30m" pass, while
// "30", "-5s" and the empty string fail.
void duration(const json &object, const std::string &path, const char *key) {
    static const QRegularExpression format(
        QStringLiteral("^(?:\\d+(?:\\.\\d+)?(?:ns|us|µs|ms|s|m|h))+$"));
    if (auto value = text(object, path, key);
        value && !format.match(QString::fromStdString(*value)).hasMatch()) {
        decodeFail(join(path, key) + ": time: invalid duration \"" + *value + "\"");
    }
}

// An empty string passes only where the caller lists "" among the allowed values, as most uses
// here do; absence passes everywhere. The last argument names the setting in the message.
void oneOf(const json &object, const std::string &path, const char *key,
           std::initializer_list<std::string_view> allowed, const std::string &what) {
    if (auto value = text(object, path, key);
        value && std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
        decodeFail(join(path, key) + ": unknown " + what + ": " + *value);
    }
}

// Runs before the member check in each section that has a type, because the type decides which
// members are known.
std::string requiredType(const json &object, const std::string &path) {
    auto type = text(object, path, "type");
    if (!type || type->empty()) {
        decodeFail(join(path, "type") + ": missing type");
    }
    return *type;
}

// The references between members, checked once everything decoded.
struct Tags {
    // The sets hold the tags defined so far, the lists every reference with the path to name in a
    // message. The lists keep the order of reading, so the first broken reference found is also
    // the first one read.
    std::set<std::string> outbounds;
    std::set<std::string> dnsServers;
    std::set<std::string> inbounds;
    std::vector<std::pair<std::string, std::string>> outboundRefs; // path, tag
    std::vector<std::pair<std::string, std::string>> dnsRefs;
    std::vector<std::pair<std::string, std::string>> inboundRefs;
};

void checkLog(const json &log) {
    requireObject(log, "log", "option._LogOptions");
    onlyMembers(log, "log", {"disabled", "level", "output", "timestamp"});
    flag(log, "log", "disabled");
    flag(log, "log", "timestamp");
    text(log, "log", "output");
    if (auto level = text(log, "log", "level")) {
        static const std::set<std::string> levels = {"trace",   "debug", "info",  "warn",
                                                     "warning", "error", "fatal", "panic"};
        // A level of the wrong JSON type was already refused as a decoding failure; an unknown
        // word, or an empty one, decodes well and fails only here.
        if (!levels.contains(*level)) {
            semanticFail("create log factory: parse log level: unknown log level: " + *level);
        }
    }
}

// Reads the members that both outbound types share. Unknown names are the caller's concern, and
// the detour and resolver are only noted, since their targets may not have been read yet.
void dialMembers(const json &object, const std::string &path, Tags &tags) {
    if (auto detour = text(object, path, "detour")) {
        tags.outboundRefs.emplace_back(join(path, "detour"), *detour);
    }
    text(object, path, "bind_interface");
    ipMember(object, path, "inet4_bind_address");
    ipMember(object, path, "inet6_bind_address");
    duration(object, path, "connect_timeout");
    duration(object, path, "tcp_keep_alive");
    duration(object, path, "tcp_keep_alive_interval");
    flag(object, path, "disable_tcp_keep_alive");
    if (auto resolver = text(object, path, "domain_resolver")) {
        tags.dnsRefs.emplace_back(join(path, "domain_resolver"), *resolver);
    }
}

// Has to list the same names dialMembers reads. A name missing here is refused as unknown before
// it is read; a name only here is accepted without a check of its value.
const std::vector<std::string_view> kDialMembers = {
    "detour",          "bind_interface", "inet4_bind_address",      "inet6_bind_address",
    "connect_timeout", "tcp_keep_alive", "tcp_keep_alive_interval", "disable_tcp_keep_alive",
    "domain_resolver"};

// Checks one "udp" or "https" entry. The https form adds a path, headers and TLS settings; the
// address, port, detour and resolver are handled together for both after the branch.
void checkDnsServer(const json &server, const std::string &path, Tags &tags) {
    requireObject(server, path, "option.DNSServerOptions");
    const std::string type = requiredType(server, path);
    if (type == "udp") {
        onlyMembers(server, path,
                    {"type", "tag", "server", "server_port", "detour", "domain_resolver"});
    } else if (type == "https") {
        onlyMembers(server, path,
                    {"type", "tag", "server", "server_port", "path", "headers", "tls", "detour",
                     "domain_resolver"});
        text(server, path, "path");
        if (const json *tls = member(server, "tls")) {
            const std::string tlsPath = join(path, "tls");
            requireObject(*tls, tlsPath, "option.OutboundTLSOptions");
            onlyMembers(*tls, tlsPath, {"enabled", "server_name"});
            flag(*tls, tlsPath, "enabled");
            text(*tls, tlsPath, "server_name");
        }
        if (const json *headers = member(server, "headers")) {
            requireObject(*headers, join(path, "headers"), "badoption.HTTPHeader");
        }
    } else {
        decodeFail(join(path, "type") + ": unknown transport type: " + type);
    }
    const auto tag = text(server, path, "tag");
    const auto address = text(server, path, "server");
    // An absent and an empty address fail alike. This test also guarantees that the address may be
    // dereferenced further down.
    if (!address || address->empty()) {
        // For "dns.servers[1]" the cut leaves "1]", so the message begins "initialize DNS
        // server[1]:"; the closing bracket comes from the path.
        semanticFail("initialize DNS server[" + path.substr(path.rfind('[') + 1) +
                     ": missing server address");
    }
    integer(server, path, "server_port", 0, 65535, "uint16");
    if (auto detour = text(server, path, "detour")) {
        tags.outboundRefs.emplace_back(join(path, "detour"), *detour);
    }
    const auto resolver = text(server, path, "domain_resolver");
    if (resolver) {
        tags.dnsRefs.emplace_back(join(path, "domain_resolver"), *resolver);
    } else if (!isIp(*address)) {
        semanticFail("initialize DNS server[" + path.substr(path.rfind('[') + 1) +
                     ": missing domain resolver for domain server address");
    }
    if (tag) {
        tags.dnsServers.insert(*tag);
    }
}

void checkDns(const json &dns, Tags &tags) {
    requireObject(dns, "dns", "option.DNSOptions");
    onlyMembers(dns, "dns", {"servers", "rules", "final", "reverse_mapping", "strategy"});
    if (const json *servers = list(dns, "dns", "servers", "[]option.DNSServerOptions")) {
        for (std::size_t i = 0; i < servers->size(); ++i) {
            checkDnsServer((*servers)[i], at("dns.servers", i), tags);
        }
    }
    if (const json *rules = list(dns, "dns", "rules", "[]option.DNSRule")) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            const std::string path = at("dns.rules", i);
            requireObject((*rules)[i], path, "option.DNSRule");
            // These three names are the whole of a DNS rule here, so any other condition counts as
            // an unknown field.
            onlyMembers((*rules)[i], path, {"domain_suffix", "server", "action"});
            texts((*rules)[i], path, "domain_suffix");
            if (auto server = text((*rules)[i], path, "server")) {
                tags.dnsRefs.emplace_back(join(path, "server"), *server);
            }
            text((*rules)[i], path, "action");
        }
    }
    if (auto final = text(dns, "dns", "final")) {
        // This runs after the servers were read, but the tag is still only noted, so that all
        // broken references are reported from one place.
        tags.dnsRefs.emplace_back("dns.final", *final);
    }
    flag(dns, "dns", "reverse_mapping");
    oneOf(dns, "dns", "strategy",
          {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}, "domain strategy");
}

void checkInbound(const json &inbound, const std::string &path, Tags &tags) {
    requireObject(inbound, path, "option.Inbound");
    const std::string type = requiredType(inbound, path);
    // "tun" is the only kind known, and the member list that follows belongs to it. Testing the
    // type first makes another kind fail by its type rather than by some member.
    if (type != "tun") {
        decodeFail(join(path, "type") + ": unknown inbound type: " + type);
    }
    onlyMembers(inbound, path,
                {"type", "tag", "interface_name", "address", "mtu", "auto_route",
                 "route_exclude_address", "strict_route", "dns_mode", "dns_address", "stack"});
    if (auto tag = text(inbound, path, "tag")) {
        tags.inbounds.insert(*tag);
    }
    // Linux allows interface names of 15 bytes plus the terminating zero, so "tun0123456789ab"
    // just fits and one more character fails. The text decodes well, which is why this counts as a
    // failure at start.
    if (auto name = text(inbound, path, "interface_name"); name && name->size() > 15) {
        semanticFail("start service: start inbound/tun[" + text(inbound, path, "tag").value_or("") +
                     "]: configure tun interface: invalid argument");
    }
    prefixes(inbound, path, "address");
    integer(inbound, path, "mtu", 0, 65535, "uint32");
    flag(inbound, path, "auto_route");
    prefixes(inbound, path, "route_exclude_address");
    flag(inbound, path, "strict_route");
    // The empty string is not among the allowed values, so unlike the stack below, this member
    // must be left out when it is not wanted.
    oneOf(inbound, path, "dns_mode", {"hijack"}, "dns mode");
    for (const auto &address : texts(inbound, path, "dns_address")) {
        if (!isIp(address)) {
            decodeFail(join(path, "dns_address") + ": ParseAddr(\"" + address +
                       "\"): unable to parse IP");
        }
    }
    oneOf(inbound, path, "stack", {"", "system", "gvisor", "mixed"}, "stack");
}

// The uTLS settings are read before REALITY because REALITY depends on them. Members are fetched
// by name, so their order in the document does not matter.
void checkTls(const json &tls, const std::string &path) {
    requireObject(tls, path, "option.OutboundTLSOptions");
    onlyMembers(tls, path, {"enabled", "server_name", "alpn", "utls", "reality"});
    flag(tls, path, "enabled");
    text(tls, path, "server_name");
    texts(tls, path, "alpn");
    bool utlsEnabled = false;
    if (const json *utls = member(tls, "utls")) {
        const std::string utlsPath = join(path, "utls");
        requireObject(*utls, utlsPath, "option.OutboundUTLSOptions");
        onlyMembers(*utls, utlsPath, {"enabled", "fingerprint"});
        // Leaving out "enabled" means false, so a utls object with only a fingerprint does not
        // meet what REALITY needs.
        utlsEnabled = flag(*utls, utlsPath, "enabled").value_or(false);
        text(*utls, utlsPath, "fingerprint");
    }
    if (const json *reality = member(tls, "reality")) {
        const std::string realityPath = join(path, "reality");
        requireObject(*reality, realityPath, "option.OutboundRealityOptions");
        onlyMembers(*reality, realityPath, {"enabled", "public_key", "short_id"});
        const bool enabled = flag(*reality, realityPath, "enabled").value_or(false);
        const auto key = text(*reality, realityPath, "public_key").value_or("");
        const auto shortId = text(*reality, realityPath, "short_id").value_or("");
        // 43 characters of unpadded URL-safe base64 hold a 32-byte key: 42 characters give 252
        // bits and the last one the remaining 4 of 256. Standard base64 with '+', '/' or a closing
        // '=' does not match.
        static const QRegularExpression keyFormat(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        // Zero to eight pairs of hex digits: an empty id and "0a1b" pass, while "abc" fails for
        // its odd length and 18 digits for being too long.
        static const QRegularExpression shortIdFormat(QStringLiteral("^(?:[0-9a-fA-F]{2}){0,8}$"));
        if (enabled && !utlsEnabled) {
            semanticFail("initialize outbound[0]: uTLS is required by reality client");
        }
        if (enabled && !keyFormat.match(QString::fromStdString(key)).hasMatch()) {
            semanticFail("initialize outbound[0]: decode public_key: illegal base64 data");
        }
        // Unlike the two tests above, this one applies even when REALITY is switched off; an
        // absent id counts as empty and passes.
        if (!shortIdFormat.match(QString::fromStdString(shortId)).hasMatch()) {
            semanticFail("initialize outbound[0]: decode short_id: invalid hex");
        }
    }
}

// Each header value may be one string or a list of strings, and a null value passes as absent. The
// loop supplies only the names; texts() looks the value up again.
void headers(const json &object, const std::string &path) {
    if (const json *value = member(object, "headers")) {
        requireObject(*value, join(path, "headers"), "badoption.HTTPHeader");
        for (const auto &[key, header] : value->items()) {
            texts(*value, join(path, "headers"), key.c_str());
        }
    }
}

// Each transport type has its own member list, so a name that is right for one is an unknown field
// in another: "service_name" belongs to grpc alone.
void checkTransport(const json &transport, const std::string &path) {
    requireObject(transport, path, "option.V2RayTransportOptions");
    const std::string type = requiredType(transport, path);
    if (type == "ws") {
        onlyMembers(transport, path,
                    {"type", "path", "headers", "max_early_data", "early_data_header_name"});
        text(transport, path, "path");
        headers(transport, path);
        // The upper bound is the largest unsigned 32-bit number, which a long long holds without
        // overflow.
        integer(transport, path, "max_early_data", 0, 0xffffffffLL, "uint32");
        text(transport, path, "early_data_header_name");
    } else if (type == "grpc") {
        onlyMembers(
            transport, path,
            {"type", "service_name", "idle_timeout", "ping_timeout", "permit_without_stream"});
        text(transport, path, "service_name");
        duration(transport, path, "idle_timeout");
        duration(transport, path, "ping_timeout");
        flag(transport, path, "permit_without_stream");
    } else if (type == "httpupgrade") {
        onlyMembers(transport, path, {"type", "host", "path", "headers"});
        text(transport, path, "host");
        text(transport, path, "path");
        headers(transport, path);
    } else if (type == "http") {
        onlyMembers(transport, path,
                    {"type", "host", "path", "method", "headers", "idle_timeout", "ping_timeout"});
        // The host may be a list here, whereas httpupgrade takes a single string.
        texts(transport, path, "host");
        text(transport, path, "path");
        text(transport, path, "method");
        headers(transport, path);
        duration(transport, path, "idle_timeout");
        duration(transport, path, "ping_timeout");
    } else {
        decodeFail(join(path, "type") + ": unknown transport type: " + type);
    }
}

// Handles one "vless" or "direct" entry: first the type, then unknown names, then the type's own
// members, and last the dial members and the tag, which both types share.
void checkOutbound(const json &outbound, const std::string &path, Tags &tags) {
    requireObject(outbound, path, "option.Outbound");
    const std::string type = requiredType(outbound, path);
    if (type == "vless") {
        std::vector<std::string_view> names = {"type", "tag",      "server",          "server_port",
                                               "uuid", "flow",     "packet_encoding", "network",
                                               "tls",  "transport"};
        // The shared dial names are appended at run time, which the fixed list taken by
        // onlyMembers does not allow, so the search for unknown names is written out below.
        names.insert(names.end(), kDialMembers.begin(), kDialMembers.end());
        for (const auto &[key, value] : outbound.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
            }
        }
        const auto server = text(outbound, path, "server");
        // The client resolves the server itself, so the document must carry an address.
        if (!server || !isIp(*server)) {
            semanticFail("initialize outbound[" + path.substr(path.rfind('[') + 1) +
                         ": server is not an IP address: " + server.value_or(""));
        }
        // Port 0 and port 70000 fail inside integer() as decoding failures; only an absent or null
        // port comes back empty and gets this message.
        if (!integer(outbound, path, "server_port", 1, 65535, "uint16")) {
            semanticFail("initialize outbound[" + path.substr(path.rfind('[') + 1) +
                         ": missing server port");
        }
        static const QRegularExpression uuidFormat(QStringLiteral(
            "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
        // A missing id is treated as an empty string, so it fails the same format test as a
        // malformed one.
        if (!uuidFormat.match(QString::fromStdString(text(outbound, path, "uuid").value_or("")))
                 .hasMatch()) {
            semanticFail("initialize outbound[" + path.substr(path.rfind('[') + 1) +
                         ": parse uuid: invalid UUID length");
        }
        oneOf(outbound, path, "flow", {"", "xtls-rprx-vision"}, "flow");
        oneOf(outbound, path, "packet_encoding", {"", "packetaddr", "xudp"}, "packet encoding");
        oneOf(outbound, path, "network", {"", "tcp", "udp"}, "network");
        if (const json *tls = member(outbound, "tls")) {
            checkTls(*tls, join(path, "tls"));
        }
        if (const json *transport = member(outbound, "transport")) {
            checkTransport(*transport, join(path, "transport"));
        }
    } else if (type == "direct") {
        std::vector<std::string_view> names = {"type", "tag"};
        names.insert(names.end(), kDialMembers.begin(), kDialMembers.end());
        for (const auto &[key, value] : outbound.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
            }
        }
    } else {
        decodeFail(join(path, "type") + ": unknown outbound type: " + type);
    }
    dialMembers(outbound, path, tags);
    if (auto tag = text(outbound, path, "tag")) {
        // References find an outbound by its tag alone, so two with the same tag would be
        // ambiguous; insert() reports the second. An outbound without a tag is allowed, but
        // nothing can refer to it.
        if (!tags.outbounds.insert(*tag).second) {
            semanticFail("initialize outbound[" + path.substr(path.rfind('[') + 1) +
                         ": duplicate outbound/endpoint tag: " + *tag);
        }
    }
}

// A rule without an action is a "route" rule. The index appears both in the path and in the
// router's own wording, so the caller has to pass the same number in both.
void checkRule(const json &rule, const std::string &path, std::size_t index, Tags &tags) {
    requireObject(rule, path, "option.Rule");
    const std::string action = text(rule, path, "action").value_or("route");
    const std::string where = "initialize router: parse rule[" + std::to_string(index) + "]: ";
    // The conditions every action accepts; each branch copies this list and adds its own names. A
    // new condition needs an entry here and a check of its value after the branches.
    static const std::vector<std::string_view> conditions = {
        "inbound",      "ip_cidr",      "port",          "protocol", "ip_is_private",
        "process_name", "process_path", "domain_suffix", "domain",   "network"};
    if (action == "route") {
        std::vector<std::string_view> names(conditions);
        names.insert(names.end(), {"action", "outbound"});
        for (const auto &[key, value] : rule.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
            }
        }
        const auto outbound = text(rule, path, "outbound");
        // An empty outbound is stopped here as missing, so it never reaches the comparison of
        // references.
        if (!outbound || outbound->empty()) {
            semanticFail(where + "missing outbound field");
        }
        tags.outboundRefs.emplace_back(join(path, "outbound"), *outbound);
    } else if (action == "hijack-dns") {
        // This action takes no target, so an "outbound" beside it is an unknown field.
        std::vector<std::string_view> names(conditions);
        names.push_back("action");
        for (const auto &[key, value] : rule.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
            }
        }
    } else if (action == "sniff") {
        std::vector<std::string_view> names(conditions);
        names.insert(names.end(), {"action", "sniffer", "timeout"});
        for (const auto &[key, value] : rule.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                decodeFail(join(path, key) + ": json: unknown field \"" + key + "\"");
            }
        }
        texts(rule, path, "sniffer");
        duration(rule, path, "timeout");
    } else {
        decodeFail(join(path, "action") + ": unknown rule action: " + action);
    }
    // A rule may name one inbound or several; each is noted on its own, all under the same path.
    for (const auto &inbound : texts(rule, path, "inbound")) {
        tags.inboundRefs.emplace_back(join(path, "inbound"), inbound);
    }
    prefixes(rule, path, "ip_cidr");
    // The port may be a single number or a list. A list is checked entry by entry so that the
    // message can point at one: [80, 70000] in the first rule fails at "route.rules[0].port[1]".
    if (const json *ports = member(rule, "port")) {
        const std::string portPath = join(rule.is_object() ? path : path, "port");
        if (ports->is_number_integer()) {
            integer(rule, path, "port", 0, 65535, "uint16");
        } else if (ports->is_array()) {
            for (std::size_t i = 0; i < ports->size(); ++i) {
                const json &port = (*ports)[i];
                // The type is tested first because reading a string as a number would throw the
                // JSON library's own exception, which checkConfig does not catch.
                if (!port.is_number_integer() || port.get<long long>() < 0 ||
                    port.get<long long>() > 65535) {
                    mistyped(at(portPath, i), port, "uint16");
                }
            }
        } else {
            mistyped(portPath, *ports, "[]uint16");
        }
    }
    for (const auto &protocol : texts(rule, path, "protocol")) {
        static const std::set<std::string> known = {"dns",  "http", "tls",
                                                    "quic", "stun", "bittorrent"};
        // An unknown protocol is well-formed text, so it counts as a failure of the router and not
        // of decoding.
        if (!known.contains(protocol)) {
            semanticFail(where + "unknown protocol: " + protocol);
        }
    }
    flag(rule, path, "ip_is_private");
    texts(rule, path, "process_name");
    texts(rule, path, "process_path");
    texts(rule, path, "domain_suffix");
    texts(rule, path, "domain");
    texts(rule, path, "network");
}

void checkRoute(const json &route, Tags &tags) {
    requireObject(route, "route", "option.RouteOptions");
    onlyMembers(
        route, "route",
        {"auto_detect_interface", "find_process", "default_domain_resolver", "rules", "final"});
    flag(route, "route", "auto_detect_interface");
    flag(route, "route", "find_process");
    // The resolver may be a bare tag or an object with a server: "local" and {"server": "local"}
    // lead to the same reference, noted under different paths.
    if (const json *resolver = member(route, "default_domain_resolver")) {
        if (resolver->is_string()) {
            tags.dnsRefs.emplace_back("route.default_domain_resolver",
                                      resolver->get<std::string>());
        } else if (resolver->is_object()) {
            onlyMembers(*resolver, "route.default_domain_resolver", {"server", "strategy"});
            if (auto server = text(*resolver, "route.default_domain_resolver", "server")) {
                tags.dnsRefs.emplace_back("route.default_domain_resolver.server", *server);
            }
        } else {
            mistyped("route.default_domain_resolver", *resolver, "option.DomainResolveOptions");
        }
    }
    if (const json *rules = list(route, "route", "rules", "[]option.Rule")) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            checkRule((*rules)[i], at("route.rules", i), i, tags);
        }
    }
    if (auto final = text(route, "route", "final")) {
        tags.outboundRefs.emplace_back("route.final", *final);
    }
}

// Stops at the first tag that is not defined, looking at outbounds, then DNS servers, then
// inbounds. With both a broken detour and a broken resolver, the detour is reported.
void checkReferences(const Tags &tags) {
    for (const auto &[path, tag] : tags.outboundRefs) {
        if (!tags.outbounds.contains(tag)) {
            semanticFail(path == "route.final" ? "default outbound not found: " + tag
                                               : path + ": outbound not found: " + tag);
        }
    }
    for (const auto &[path, tag] : tags.dnsRefs) {
        if (!tags.dnsServers.contains(tag)) {
            semanticFail(path + ": dns server not found: " + tag);
        }
    }
    for (const auto &[path, tag] : tags.inboundRefs) {
        if (!tags.inbounds.contains(tag)) {
            semanticFail(path + ": inbound not found: " + tag);
        }
    }
}

} // namespace

// Returns nullopt for a document that passes, otherwise the first problem met. Sections are read
// in the fixed order below, whatever their order in the document, and each of them may be absent.
// Only Problem is caught; other exceptions reach the caller.
std::optional<ConfigProblem> checkConfig(const nlohmann::ordered_json &document) {
    try {
        requireObject(document, "", "option._Options");
        onlyMembers(document, "", {"log", "dns", "inbounds", "outbounds", "route"});
        // Created anew for each call, so no tag of one document can satisfy a reference in
        // another.
        Tags tags;
        if (const json *log = member(document, "log")) {
            checkLog(*log);
        }
        if (const json *inbounds = list(document, "", "inbounds", "[]option.Inbound")) {
            for (std::size_t i = 0; i < inbounds->size(); ++i) {
                checkInbound((*inbounds)[i], at("inbounds", i), tags);
            }
        }
        if (const json *outbounds = list(document, "", "outbounds", "[]option.Outbound")) {
            for (std::size_t i = 0; i < outbounds->size(); ++i) {
                checkOutbound((*outbounds)[i], at("outbounds", i), tags);
            }
        }
        if (const json *dns = member(document, "dns")) {
            checkDns(*dns, tags);
        }
        if (const json *route = member(document, "route")) {
            checkRoute(*route, tags);
        }
        // Has to come after every section: a DNS server may detour through an outbound, and an
        // outbound may name a DNS server, so no reading order would have all targets ready.
        checkReferences(tags);
        return std::nullopt;
    } catch (const Problem &problem) {
        return problem.problem;
    }
}

} // namespace fakecore
