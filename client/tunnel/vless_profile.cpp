/*
 * Turns the text of a VLESS link into a proxy outbound in JSON and keeps the last profile used in
 * the settings store. The parser lets QUrl judge the link as a whole and yield host and port,
 * while the user information, path and query are cut from the raw text; the first unsupported
 * value throws, so no half-built profile gets out. Only link texts are stored, so loading parses
 * each again and rebuilds its outbound. The controller changes its state first, then writes, and
 * tells observers only after the write.
 */
#include "client/tunnel/vless_profile.h"

#include "client/core/errors.h"

#include <QByteArray>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QUrl>

#include <map>
#include <utility>

namespace orvel {

namespace {

// Never returning lets the code after a check rely on it, as parse() does when it dereferences
// `raw.userInfo`.
[[noreturn]] void refuse() {
    throw FormatError(QStringLiteral("invalidVless"));
}

// Anchored with \A...\z: a plain `$` would also accept a trailing line feed, which a
// percent-decoded parameter can carry.
QRegularExpression anchored(const char *pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

bool isUuid(const QString &text) {
    static const QRegularExpression re =
        anchored("[a-fA-F0-9]{8}(-[a-fA-F0-9]{4}){3}-[a-fA-F0-9]{12}");
    return re.match(text).hasMatch();
}

// 43 characters of URL-safe Base64 without padding are what 32 bytes take: 42 characters hold 252
// of the 256 bits and the last one the other 4. A trailing '=' is refused.
bool isRealityPublicKey(const QString &text) {
    static const QRegularExpression re = anchored("[A-Za-z0-9_-]{43}");
    return re.match(text).hasMatch();
}

// 0 to 8 bytes in hex.
bool isRealityShortId(const QString &text) {
    static const QRegularExpression re = anchored("(?:[a-fA-F0-9]{2}){0,8}");
    return re.match(text).hasMatch();
}

// Compared by exact case after decoding, so `SNI` is refused. A name belongs here even if parse()
// ignores its value, since an unlisted one makes the link fail.
const QStringList &knownParameters() {
    static const QStringList names{QStringLiteral("security"),
                                   QStringLiteral("type"),
                                   QStringLiteral("encryption"),
                                   QStringLiteral("flow"),
                                   QStringLiteral("sni"),
                                   QStringLiteral("serverName"),
                                   QStringLiteral("fp"),
                                   QStringLiteral("pbk"),
                                   QStringLiteral("sid"),
                                   QStringLiteral("alpn"),
                                   QStringLiteral("host"),
                                   QStringLiteral("path"),
                                   QStringLiteral("serviceName"),
                                   QStringLiteral("authority"),
                                   QStringLiteral("headerType"),
                                   QStringLiteral("allowInsecure"),
                                   QStringLiteral("insecure"),
                                   QStringLiteral("spx"),
                                   QStringLiteral("packetEncoding")};
    return names;
}

// Query components decode '+' to a space before percent-decoding, so "%2B" stays a plus.
// Escapes that do not decode to UTF-8 are refused rather than turned into U+FFFD, which would
// hand the core a value the link never held.
QString decodeQueryComponent(QStringView raw) {
    QByteArray bytes = raw.toUtf8();
    bytes.replace('+', ' ');
    // Stateless makes a sequence cut off at the end, such as "%C3" alone, an error instead of
    // input to be continued. ConvertInitialBom keeps a leading U+FEFF as a character; without it
    // the decoder would drop it silently.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // The declared type matters: decode() returns a lazy object that does its work on conversion
    // to QString, and hasError() means something only after that.
    QString decoded = decoder.decode(QByteArray::fromPercentEncoding(bytes));
    if (decoder.hasError()) {
        refuse();
    }
    return decoded;
}

// The parts of the link that are used as written (QUrl would normalise them), taken from the
// text QUrl has already accepted with the scheme "vless".
struct RawParts {
    std::optional<QString> userInfo;
    QString path;
    std::optional<QString> query;
};

// The fragment goes first, so a '?' in a display name starts no query; the query goes next, so a
// '/' or '@' in a parameter cannot shift the authority. With "U@h:443?path=/a#n" after the two
// slashes, the user information is "U", the query "path=/a" and the path empty.
RawParts splitRaw(const QString &text) {
    RawParts parts;
    QStringView rest = QStringView(text).mid(text.indexOf(u':') + 1);
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        rest = rest.left(hash);
    }
    if (const qsizetype question = rest.indexOf(u'?'); question >= 0) {
        parts.query = rest.mid(question + 1).toString();
        rest = rest.left(question);
    }
    QStringView path = rest;
    if (rest.startsWith(u"//")) {
        const QStringView afterSlashes = rest.mid(2);
        const qsizetype slash = afterSlashes.indexOf(u'/');
        const QStringView authority = slash < 0 ? afterSlashes : afterSlashes.left(slash);
        path = slash < 0 ? QStringView() : afterSlashes.mid(slash);
        if (const qsizetype at = authority.indexOf(u'@'); at >= 0) {
            parts.userInfo = authority.left(at).toString();
        }
    }
    parts.path = path.toString();
    return parts;
}

class Parameters {
public:
    // Only known names, each at most once (compared after decoding).
    explicit Parameters(const std::optional<QString> &query) {
        if (!query) {
            return;
        }
        for (const QStringView piece : QStringView(*query).split(u'&')) {
            if (piece.isEmpty()) {
                continue;
            }
            const qsizetype equals = piece.indexOf(u'=');
            const QString name = decodeQueryComponent(equals < 0 ? piece : piece.left(equals));
            // A piece without '=' counts as a parameter with an empty value: `sni` and `sni=` are
            // both present, which get() keeps apart from absent.
            const QString value =
                equals < 0 ? QString() : decodeQueryComponent(piece.mid(equals + 1));
            if (!knownParameters().contains(name)) {
                refuse();
            }
            // emplace() leaves an existing entry alone and reports false, so `sni=a&s%6Ei=b` is
            // refused rather than resolved to either value.
            if (!m_values.emplace(name, value).second) {
                refuse();
            }
        }
    }

    std::optional<QString> get(const QString &name) const {
        const auto found = m_values.find(name);
        if (found == m_values.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    // The fallback stands in for an absent name only; a name given with an empty value yields the
    // empty text.
    QString get(const QString &name, const QString &fallback) const {
        return get(name).value_or(fallback);
    }

private:
    std::map<QString, QString> m_values;
};

std::string utf8(const QString &text) {
    return text.toStdString();
}

} // namespace

VlessProfile VlessProfile::parse(const QString &text) {
    const QString link = text.trimmed();
    const QUrl url(link, QUrl::TolerantMode);
    if (!url.isValid()) {
        refuse();
    }
    if (url.scheme() != QStringLiteral("vless")) {
        refuse();
    }
    // port() is -1 when the link names none, so the range check below also refuses a missing port.
    // FullyEncoded turns an international host name into its ASCII form.
    const int port = url.port();
    const QString host = url.host(QUrl::FullyEncoded);
    // A '%' left in the encoded host is an IPv6 zone: an interface of this machine, never the
    // address of a server elsewhere (and the core would be handed an escaped name).
    if (port < 1 || port > 65535 || host.isEmpty() || host.contains(QLatin1Char('%'))) {
        refuse();
    }
    const RawParts raw = splitRaw(link);
    // The user information is a UUID and nothing else (no password).
    if (!raw.userInfo || !isUuid(*raw.userInfo)) {
        refuse();
    }
    if (!raw.path.isEmpty() && raw.path != QStringLiteral("/")) {
        refuse();
    }
    const Parameters params(raw.query);
    const QString none = QStringLiteral("none");
    // Absent, empty and "none" mean the same here. Neither parameter reaches the outbound, so
    // another value would be lost silently if it were let through.
    for (const char *name : {"encryption", "headerType"}) {
        const QString value = params.get(QLatin1String(name), none);
        if (value != none && !value.isEmpty()) {
            refuse();
        }
    }
    const QString security = params.get(QStringLiteral("security"), none);
    const QString type = params.get(QStringLiteral("type"), QStringLiteral("tcp"));
    const QString flow = params.get(QStringLiteral("flow"), QString());
    // The defaults replace only absent parameters, so an empty `security=` or `type=` is refused
    // here, while an empty `flow=` counts as no flow.
    if (!QStringList{none, QStringLiteral("tls"), QStringLiteral("reality")}.contains(security)) {
        refuse();
    }
    if (!QStringList{QStringLiteral("tcp"), QStringLiteral("raw"), QStringLiteral("ws"),
                     QStringLiteral("grpc"), QStringLiteral("httpupgrade"), QStringLiteral("http")}
             .contains(type)) {
        refuse();
    }
    if (!flow.isEmpty() && flow != QStringLiteral("xtls-rprx-vision")) {
        refuse();
    }
    // `raw` is another name for `tcp`: both leave the outbound without a transport block.
    const bool plainTcp = type == QStringLiteral("tcp") || type == QStringLiteral("raw");
    // Vision needs a plain TCP stream under TLS or REALITY.
    if (!flow.isEmpty() && (!plainTcp || security == none)) {
        refuse();
    }
    // Certificate checks cannot be switched off.
    for (const char *name : {"allowInsecure", "insecure"}) {
        const QString value = params.get(QLatin1String(name), QString());
        if (value == QStringLiteral("1") || value == QStringLiteral("true")) {
            refuse();
        }
    }
    const std::optional<QString> packetEncoding = params.get(QStringLiteral("packetEncoding"));
    if (packetEncoding && *packetEncoding != QStringLiteral("xudp") &&
        *packetEncoding != QStringLiteral("packetaddr")) {
        refuse();
    }
    const bool reality = security == QStringLiteral("reality");
    const QString publicKey = params.get(QStringLiteral("pbk"), QString());
    const QString shortId = params.get(QStringLiteral("sid"), QString());
    if (reality) {
        // Checked only under REALITY; with other security values `pbk` and `sid` are ignored. An
        // absent key fails as empty text, an absent short id passes as zero bytes.
        if (!isRealityPublicKey(publicKey) || !isRealityShortId(shortId) || !plainTcp) {
            refuse();
        }
    }
    // `spx` and the fragment (a display name) are accepted and not used.

    ordered_json outbound = ordered_json::object();
    outbound["type"] = "vless";
    outbound["tag"] = "proxy";
    outbound["server"] = utf8(host);
    outbound["server_port"] = port;
    outbound["uuid"] = utf8(*raw.userInfo);
    if (!flow.isEmpty()) {
        outbound["flow"] = utf8(flow);
    }
    if (packetEncoding) {
        outbound["packet_encoding"] = utf8(*packetEncoding);
    }
    if (security != none) {
        ordered_json tls = ordered_json::object();
        tls["enabled"] = true;
        // `sni` wins over `serverName`, and the host of the link is used when the chosen one is
        // empty.
        QString serverName = params.get(QStringLiteral("sni"))
                                 .value_or(params.get(QStringLiteral("serverName"), QString()));
        if (serverName.isEmpty()) {
            serverName = host;
        }
        tls["server_name"] = utf8(serverName);
        const QString alpn = params.get(QStringLiteral("alpn"), QString());
        if (!alpn.isEmpty()) {
            ordered_json protocols = ordered_json::array();
            for (const QString &piece : alpn.split(u',')) {
                protocols.push_back(utf8(piece));
            }
            tls["alpn"] = std::move(protocols);
        }
        const QString fingerprint = params.get(QStringLiteral("fp"))
                                        .value_or(reality ? QStringLiteral("chrome") : QString());
        if (!fingerprint.isEmpty()) {
            tls["utls"] = ordered_json{{"enabled", true}, {"fingerprint", utf8(fingerprint)}};
        }
        if (reality) {
            tls["reality"] = ordered_json{
                {"enabled", true}, {"public_key", utf8(publicKey)}, {"short_id", utf8(shortId)}};
        }
        outbound["tls"] = std::move(tls);
    }
    if (!plainTcp) {
        // `authority` is read only when `host` is absent; an empty `host=` still counts as given.
        // The grpc branch uses neither.
        std::optional<QString> hostValue = params.get(QStringLiteral("host"));
        if (!hostValue) {
            hostValue = params.get(QStringLiteral("authority"));
        }
        const std::optional<QString> path = params.get(QStringLiteral("path"));
        ordered_json transport = ordered_json::object();
        transport["type"] = utf8(type);
        if (type == QStringLiteral("ws")) {
            // WebSocket takes "/" for an empty path too and drops an empty host; the last branch
            // below replaces only an absent path.
            transport["path"] = path && !path->isEmpty() ? utf8(*path) : "/";
            if (hostValue && !hostValue->isEmpty()) {
                transport["headers"] = ordered_json{{"Host", utf8(*hostValue)}};
            }
        } else if (type == QStringLiteral("grpc")) {
            transport["service_name"] = utf8(params.get(QStringLiteral("serviceName"), QString()));
        } else {
            transport["path"] = path ? utf8(*path) : "/";
            if (hostValue) {
                if (type == QStringLiteral("httpupgrade")) {
                    transport["host"] = utf8(*hostValue);
                } else {
                    // `http` gets a list of hosts, `httpupgrade` a single text; array() is spelled
                    // out so that one element still makes a list.
                    transport["host"] = ordered_json::array({utf8(*hostValue)});
                }
            }
        }
        outbound["transport"] = std::move(transport);
    }
    return VlessProfile(link, std::move(outbound));
}

QString VlessProfile::id() const {
    return QString::fromLatin1(m_link.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString VlessProfile::host() const {
    // A default-constructed profile holds JSON null here, so the checks turn it into an empty text
    // rather than a JSON exception.
    if (!m_outbound.is_object()) {
        return QString();
    }
    const auto server = m_outbound.find("server");
    if (server == m_outbound.end() || !server->is_string()) {
        return QString();
    }
    return QString::fromStdString(server->get<std::string>());
}

// `selected` has two levels: an outer nullopt keeps the current selection, while an outer value
// holding an empty inner optional clears it. A plain optional could not tell the two apart.
VlessProfiles VlessProfiles::copyWith(const Changes &changes) const {
    return VlessProfiles{.links = changes.links.value_or(links),
                         .selected = changes.selected.value_or(selected)};
}

ordered_json VlessProfiles::toJson() const {
    ordered_json stored = ordered_json::object();
    stored["links"] = ordered_json::array();
    for (const VlessProfile &profile : links) {
        stored["links"].push_back(utf8(profile.link()));
    }
    stored["selected"] = selected ? ordered_json(utf8(*selected)) : ordered_json(nullptr);
    return stored;
}

VlessProfiles VlessProfiles::fromJson(const ordered_json &json) {
    const QString shape = QStringLiteral("The stored VLESS profiles have the wrong form");
    if (!json.is_object()) {
        throw TypeError(shape);
    }
    const auto links = json.find("links");
    if (links == json.end() || !links->is_array()) {
        throw TypeError(shape);
    }
    VlessProfiles profiles;
    const auto selected = json.find("selected");
    if (selected != json.end() && !selected->is_null()) {
        if (!selected->is_string()) {
            throw TypeError(shape);
        }
        profiles.selected = QString::fromStdString(selected->get<std::string>());
    }
    // All types are checked before the first parse, so the shape error comes first: a list of a
    // broken link and a number gives TypeError, not FormatError.
    for (const ordered_json &link : *links) {
        if (!link.is_string()) {
            throw TypeError(shape);
        }
    }
    for (const ordered_json &link : *links) {
        profiles.links.push_back(
            VlessProfile::parse(QString::fromStdString(link.get<std::string>())));
    }
    return profiles;
}

VlessProfilesController::VlessProfilesController(std::shared_ptr<PrefsStore> store, QObject *parent)
    : QObject(parent), m_store(std::move(store)) {
    const std::optional<QString> text = m_store->getString(kStoreKey);
    if (!text) {
        return;
    }
    const QByteArray bytes = text->toUtf8();
    // No exceptions from the JSON parser: its messages quote the input, which holds UUIDs.
    const ordered_json stored =
        ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (stored.is_discarded()) {
        throw TypeError(QStringLiteral("The stored VLESS profiles are not valid JSON"));
    }
    m_state = VlessProfiles::fromJson(stored);
    // What was loaded counts as already published, so saving the same profile again emits nothing.
    m_published = m_state;
}

VlessProfilesController::~VlessProfilesController() = default;

QCoro::Task<> VlessProfilesController::setProfile(VlessProfile profile) {
    VlessProfiles next;
    // The id is taken before the move below empties `profile`.
    next.selected = profile.id();
    next.links.push_back(std::move(profile));
    co_await _save(std::move(next));
}

QCoro::Task<> VlessProfilesController::clear() {
    co_await _save(VlessProfiles{});
}

QCoro::Task<> VlessProfilesController::_save(VlessProfiles next) {
    // Set before the wait, so state() shows the new value while the write runs. If the write
    // fails, the exception leaves through co_await: m_state keeps `next`, m_published stays as it
    // was.
    m_state = next;
    // The controller may be deleted during the wait. The QPointer then turns null, and the local
    // shared_ptr keeps the store alive for the write.
    const QPointer<VlessProfilesController> self(this);
    const std::shared_ptr<PrefsStore> store = m_store;
    const std::string text =
        next.toJson().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    co_await store->setString(kStoreKey, QString::fromStdString(text));
    // `self` must be tested first, since m_disposed is a member of an object that may be gone.
    if (!self || m_disposed) {
        co_return;
    }
    if (m_published == next) {
        co_return;
    }
    // `previous` is the last value published, not the last value set. If saves of A and B start in
    // turn over a stored P and finish in that order, observers get (P, A) and then (A, B), while
    // state() shows B as soon as the second save begins.
    const VlessProfiles previous = std::exchange(m_published, next);
    emit stateChanged(previous, next);
}

} // namespace orvel
