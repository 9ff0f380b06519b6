/*
 * Converts the split tunnelling record to and from JSON and makes changed copies of it. Both
 * enumerations are stored as text: toJson writes what toName returns and fromJson reads it back
 * through the FromName functions, so the two directions must agree on spelling. Each FromName
 * function tests for the non-default name alone, which sends all other text to the default. The
 * two lists pass through TextSet, which keeps their order and drops repeats.
 */
#include "client/settings/split_tunnel_config.h"

#include "client/settings/json_fields.h"

namespace orvel {

using namespace json_fields;

namespace {
constexpr const char *record = "SplitTunnelConfig";
}

QString toName(SplitTunnelMode mode) {
    return mode == SplitTunnelMode::selectedApps ? QStringLiteral("selectedApps")
                                                 : QStringLiteral("allTraffic");
}

QString toName(SplitTunnelType type) {
    return type == SplitTunnelType::include ? QStringLiteral("include") : QStringLiteral("exclude");
}

SplitTunnelMode splitTunnelModeFromName(const QString &name) {
    return name == QLatin1String("selectedApps") ? SplitTunnelMode::selectedApps
                                                 : SplitTunnelMode::allTraffic;
}

SplitTunnelType splitTunnelTypeFromName(const QString &name) {
    return name == QLatin1String("include") ? SplitTunnelType::include : SplitTunnelType::exclude;
}

// Nullopt leaves a field alone, while an empty TextSet in `changes` clears that list.
SplitTunnelConfig SplitTunnelConfig::copyWith(const Changes &changes) const {
    SplitTunnelConfig next = *this;
    if (changes.mode) {
        next.mode = *changes.mode;
    }
    if (changes.type) {
        next.type = *changes.type;
    }
    if (changes.selectedPackages) {
        next.selectedPackages = *changes.selectedPackages;
    }
    if (changes.domains) {
        next.domains = *changes.domains;
    }
    return next;
}

ordered_json SplitTunnelConfig::toJson() const {
    ordered_json out = ordered_json::object();
    // The qualifier is needed: inside this member function a plain toJson would find the member,
    // which takes no argument.
    out["mode"] = json_fields::toJson(toName(mode));
    out["type"] = json_fields::toJson(toName(type));
    // The stored key is "packages", not the field's name; fromJson must read the same key.
    out["packages"] = json_fields::toJson(selectedPackages.values());
    out["domains"] = json_fields::toJson(domains.values());
    return out;
}

SplitTunnelConfig SplitTunnelConfig::fromJson(const ordered_json &json) {
    requireObject(json, record);
    SplitTunnelConfig config;
    // The enumerations are lenient even about type: anything but a known name is the default.
    if (const ordered_json *mode = find(json, "mode"); mode && mode->is_string()) {
        config.mode = splitTunnelModeFromName(text(*mode));
    }
    if (const ordered_json *type = find(json, "type"); type && type->is_string()) {
        config.type = splitTunnelTypeFromName(text(*type));
    }
    if (auto packages = readTextsSkipping(json, record, "packages")) {
        config.selectedPackages = TextSet(*packages);
    }
    // As with the packages, a stored list a, b, a loads as a, b.
    if (auto domains = readTextsSkipping(json, record, "domains")) {
        config.domains = TextSet(*domains);
    }
    return config;
}

// buildVlessConfig sorts entries with this: "C:\Apps\a.exe" is matched by path, "a.exe" by process
// name.
bool isExecutablePath(const QString &entry) {
    return entry.contains(QLatin1Char('/')) || entry.contains(QLatin1Char('\\'));
}

} // namespace orvel
