/*
 * Maps the settings to keys of the store. The three records are kept as JSON text under one key
 * each, the switches as plain booleans and the accent as plain text. A record is loaded through
 * loadRecord, which decodes the text and calls the type's fromJson; saving runs the other way
 * through toJson, toJsonText and writeText. The store has to be non-null, since loads and saves
 * dereference it directly.
 */
#include "client/settings/settings_repository.h"

namespace orvel {

namespace {
QString key(const char *name) {
    return QString::fromLatin1(name);
}

// Two kinds of bad data end differently: the text "{" does not decode and gives the defaults,
// while {"mtu":"x"} decodes and makes fromJson throw.
template <typename Record> Record loadRecord(const PrefsStore &store, const char *name) {
    const auto object = SettingsRepository::_decode(store.getString(key(name)));
    return object ? Record::fromJson(*object) : Record{};
}

// Takes everything by value, so the coroutine itself keeps the store and both texts alive until
// the write has completed.
QCoro::Task<> writeText(std::shared_ptr<PrefsStore> store, QString name, QString text) {
    co_await store->setString(std::move(name), std::move(text));
}
} // namespace

QString toJsonText(const ordered_json &json) {
    // An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return QString::fromStdString(
        json.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

SettingsRepository::SettingsRepository(std::shared_ptr<PrefsStore> store)
    : m_store(std::move(store)) {}

ProtocolConfig SettingsRepository::loadProtocol() const {
    return loadRecord<ProtocolConfig>(*m_store, settings_keys::protocol);
}

SplitTunnelConfig SettingsRepository::loadSplitTunnel() const {
    return loadRecord<SplitTunnelConfig>(*m_store, settings_keys::splitTunnel);
}

AutoConnectRules SettingsRepository::loadAutoConnect() const {
    return loadRecord<AutoConnectRules>(*m_store, settings_keys::autoConnect);
}

bool SettingsRepository::loadBatterySaver() const {
    // The fallbacks given to getBool repeat the initialisers in SettingsState; change them
    // together.
    return m_store->getBool(key(settings_keys::batterySaver), false);
}

bool SettingsRepository::loadNetworkQuality() const {
    return m_store->getBool(key(settings_keys::networkQuality), true);
}

std::optional<QString> SettingsRepository::loadAccent() const {
    return m_store->getString(key(settings_keys::accent));
}

ReserveRouteSet SettingsRepository::loadReserveRoutes() const {
    ReserveRouteSet routes;
    // Asks for the known routes one by one, so a key with the same prefix but another name is
    // never read.
    for (ReserveRoute route : allReserveRoutes) {
        if (m_store->getBool(reserveRouteKey(route), false)) {
            routes.insert(route);
        }
    }
    return routes;
}

QCoro::Task<> SettingsRepository::saveProtocol(ProtocolConfig config) {
    return writeText(m_store, key(settings_keys::protocol), toJsonText(config.toJson()));
}

QCoro::Task<> SettingsRepository::saveSplitTunnel(SplitTunnelConfig config) {
    return writeText(m_store, key(settings_keys::splitTunnel), toJsonText(config.toJson()));
}

QCoro::Task<> SettingsRepository::saveReserveRoute(ReserveRoute route, bool enabled) {
    return m_store->setBool(reserveRouteKey(route), enabled);
}

bool SettingsRepository::loadNotifications() const {
    return m_store->getBool(key(settings_keys::notifications), true);
}

QCoro::Task<> SettingsRepository::saveNotifications(bool enabled) {
    return m_store->setBool(key(settings_keys::notifications), enabled);
}

QCoro::Task<> SettingsRepository::saveAutoConnect(AutoConnectRules rules) {
    return writeText(m_store, key(settings_keys::autoConnect), toJsonText(rules.toJson()));
}

std::optional<ordered_json> SettingsRepository::_decode(const std::optional<QString> &text) {
    if (!text) {
        return std::nullopt;
    }
    // Held in a local because the depth check and the parser both work on pointers into these
    // bytes.
    const QByteArray utf8 = text->toUtf8();
    // Checked on the raw bytes before parsing, so text nested too deeply is turned away before a
    // tree is built from it.
    if (!jsonDepthWithin(utf8.constData(), utf8.constData() + utf8.size())) {
        return std::nullopt;
    }
    ordered_json parsed = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(),
                                              nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error comes back as a discarded value. Valid JSON such as [1]
    // or null is turned away by the second test.
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace orvel
