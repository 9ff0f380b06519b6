/*
 * Talks to the account service over HTTPS and turns its JSON answers into sessions, server lists
 * and connection results. Each call of HttpAccessRepository goes through _request to _send, which
 * builds the request, waits in exchange for the status and bytes, decodes them, and returns the
 * JSON of a 2xx answer or throws an AccessFailure with a message key. Transport and decoding
 * failures share the key kAccessUnavailable. The server list and the connection result are read
 * after _request has returned, so errors in their fields reach the caller as the readers throw
 * them. UnavailableAccessRepository offers the same calls and fails each one.
 */
#include "client/account/access_repository.h"

#include "client/core/async.h"
#include "client/core/errors.h"
#include "client/core/outside_json.h"

#include "orvel/build_config.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>

#include <map>

namespace orvel {

using nlohmann::ordered_json;

// --- records -------------------------------------------------------------------------------

VpnServerItem VpnServerItem::fromJson(const ordered_json &json) {
    using namespace access_json;
    constexpr const char *record = "VpnServerItem";
    requireObject(json, record);
    VpnServerItem item;
    item.id = requiredText(json, record, "id");
    item.countryCode = optionalText(json, record, "countryCode").value_or(QString());
    item.countryName = optionalText(json, record, "countryName").value_or(QString());
    // The values are dropped; these four reads are made only for the check of their types.
    optionalText(json, record, "cityName");
    optionalText(json, record, "flag");
    optionalText(json, record, "host");
    optionalNumber(json, record, "port");
    // A wrong type still fails the item; a number that cannot be a round trip only loses the
    // latency.
    if (const std::optional<qint64> ping = optionalNumber(json, record, "pingMs");
        ping && *ping >= 0 && *ping <= kMaxPingMs) {
        // The range is checked before the cast to int. A ping of -1, or one above kMaxPingMs,
        // leaves pingMs as it was.
        item.pingMs = static_cast<int>(*ping);
    }
    // More lenient than the fields above: a value that is not text, or a name not listed here,
    // leaves the route unset and keeps the server in the list.
    if (const ordered_json *route = member(json, "reserveRoute"); route && route->is_string()) {
        const auto name = route->get<std::string>();
        if (name == "reality") {
            item.reserveRoute = ReserveRoute::reality;
        } else if (name == "websocket") {
            item.reserveRoute = ReserveRoute::websocket;
        }
    }
    return item;
}

VpnConnectResult VpnConnectResult::fromJson(const ordered_json &json) {
    using namespace access_json;
    constexpr const char *record = "VpnConnectResult";
    requireObject(json, record);
    // Of all the fields only vlessUri is kept. serverId is still required, so an answer without it
    // is refused even when the URI is there.
    requiredText(json, record, "serverId");
    optionalText(json, record, "countryName");
    optionalText(json, record, "cityName");
    optionalText(json, record, "flag");
    optionalNumber(json, record, "pingMs");
    VpnConnectResult result;
    result.vlessUri = requiredText(json, record, "vlessUri");
    optionalText(json, record, "expiresAt");
    return result;
}

// Translates the service's error codes into message keys. Two codes may share a key, as "expired"
// and "subscription_expired" do. An unknown code gives nullopt, which lets accessErrorKeyForAnswer
// decide by the status instead.
std::optional<QString> accessErrorKeyForCode(const QString &code) {
    static const std::map<QString, QString> keys{
        {QStringLiteral("invalid_key"), QStringLiteral("invalidKey")},
        {QStringLiteral("invalid_credentials"), QStringLiteral("invalidCredentials")},
        {QStringLiteral("expired"), QStringLiteral("subscriptionExpired")},
        {QStringLiteral("subscription_expired"), QStringLiteral("subscriptionExpired")},
        {QStringLiteral("device_limit"), QStringLiteral("deviceLimit")},
        {QStringLiteral("revoked"), QStringLiteral("sessionRevoked")},
        {QStringLiteral("rate_limited"), QStringLiteral("tooManyAttempts")},
        {QStringLiteral("account_banned"), QStringLiteral("accountBanned")},
        {QStringLiteral("server_not_found"), QStringLiteral("serverNotFound")},
    };
    const auto it = keys.find(code);
    if (it == keys.end()) {
        return std::nullopt;
    }
    return it->second;
}

// --- stand-by --------------------------------------------------------------------------------

QCoro::Task<AccessSession> UnavailableAccessRepository::login(QString, QString, AccessDevice) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    // Never reached, but a co_return makes this function a coroutine: the failure is then kept in
    // the task and thrown where the caller awaits it, not at the call itself. The methods below do
    // the same.
    co_return AccessSession{};
}

QCoro::Task<AccessSession> UnavailableAccessRepository::refresh(QString, AccessDevice) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    co_return AccessSession{};
}

QCoro::Task<> UnavailableAccessRepository::logout(QString) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    co_return;
}

QCoro::Task<QList<VpnServerItem>> UnavailableAccessRepository::getServers(QString) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    co_return QList<VpnServerItem>{};
}

QCoro::Task<VpnConnectResult> UnavailableAccessRepository::connectServer(QString, QString) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    co_return VpnConnectResult{};
}

QCoro::Task<> UnavailableAccessRepository::revokeDevice(QString, QString) {
    throw AccessFailure(QString::fromLatin1(kAccessUnavailable));
    co_return;
}

// --- HTTPS client ----------------------------------------------------------------------------

namespace {

// Used for every failure that is not a readable answer of the service. The cause is not passed on,
// so callers cannot tell a timeout from a bad certificate.
AccessFailure unavailable() {
    return AccessFailure(QString::fromLatin1(kAccessUnavailable));
}

// What one exchange collected; shared with the reply's signal handlers, which may outlive the
// coroutine frame by nothing but this.
struct Exchange {
    QByteArray body;
    bool tooLarge = false;
    bool timedOut = false;
    // Completed by `finished` and once more by `destroyed` when the reply is deleted later, so a
    // second complete() must do no harm.
    Completion<> done;
};

bool isHttpAnswer(QNetworkReply::NetworkError error, int status) {
    // Qt reports 4xx and 5xx statuses as errors too; those are answers with a whole body. The
    // connection, proxy and protocol failures below are not. No proxy is ever used, so a 407
    // is the service's own answer, which Qt files among the proxy failures.
    if (error == QNetworkReply::ProxyAuthenticationRequiredError && status == 407) {
        return true;
    }
    // Qt numbers connection errors from 1 and proxy errors from 101, while errors made from HTTP
    // statuses start at 201. A refused connection (1) is therefore no answer, but a 404 (203) is
    // one, and so is no error at all (0).
    const int code = static_cast<int>(error);
    return !((code >= 1 && code <= 199) || error == QNetworkReply::ProtocolUnknownError ||
             error == QNetworkReply::ProtocolFailure);
}

QCoro::Task<std::pair<int, QByteArray>> exchange(QNetworkAccessManager *network,
                                                 QNetworkRequest request, QByteArray method,
                                                 std::optional<QByteArray> payload,
                                                 std::chrono::milliseconds timeout) {
    auto state = std::make_shared<Exchange>();
    QNetworkReply *sent = payload ? network->sendCustomRequest(request, method, *payload)
                                  : network->sendCustomRequest(request, method);
    // Turns null if the manager deletes the reply during the wait, which the raw pointer could not
    // show.
    QPointer<QNetworkReply> reply(sent);
    // Collects the body as it arrives, so an oversized answer is cut off early instead of being
    // held in full.
    QObject::connect(sent, &QIODevice::readyRead, sent, [sent, state]() {
        if (state->tooLarge) {
            return;
        }
        state->body += sent->readAll();
        if (state->body.size() > kMaxAccessResponseBytes) {
            // Set before abort(), because abort() emits `finished` and can resume the coroutine at
            // once; the check after the wait must already see the flag. The timeout handler keeps
            // the same order.
            state->tooLarge = true;
            sent->abort();
        }
    });
    QObject::connect(sent, &QNetworkReply::finished, sent, [state]() { state->done.complete(); });
    // The manager deletes its replies when it goes; the wait must end then too.
    QObject::connect(sent, &QObject::destroyed, [state]() { state->done.complete(); });
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // With `sent` as the context object, the connection ends with the reply, so a late timeout
    // cannot call abort() on a deleted one.
    QObject::connect(&timer, &QTimer::timeout, sent, [sent, state]() {
        state->timedOut = true;
        sent->abort();
    });
    // The limit covers the whole exchange and not the gaps between pieces: an answer that keeps
    // trickling in is still ended.
    timer.start(timeout);
    co_await state->done;
    timer.stop();
    if (!reply) {
        throw unavailable();
    }
    // deleteLater is needed because the coroutine may be running inside the reply's own `finished`
    // signal, where deleting the sender at once would pull it from under the code that emits. The
    // owner does this on each way out below, throws included.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The status is invalid when no response head arrived.
    if (state->tooLarge || state->timedOut || !status.isValid() ||
        !isHttpAnswer(reply->error(), status.toInt())) {
        throw unavailable();
    }
    if (!state->tooLarge) {
        state->body += reply->readAll();
    }
    // Checked again because the last read above did not go through the readyRead handler and its
    // limit.
    if (state->body.size() > kMaxAccessResponseBytes) {
        throw unavailable();
    }
    co_return std::pair<int, QByteArray>{status.toInt(), state->body};
}

} // namespace

// An empty body, as with a 204 answer, counts as an empty object, so callers can look up keys
// without a special case.
ordered_json decodeAccessBody(const QByteArray &body) {
    if (body.isEmpty()) {
        return ordered_json::object();
    }
    // The decoded text is not used further: decoding serves to refuse bad UTF-8 before the parser
    // reads the original bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) {
        throw unavailable();
    }
    ordered_json json;
    try {
        json = parseOutsideJson(body.constBegin(), body.constEnd());
    } catch (...) {
        throw unavailable();
    }
    // An array or a bare value can be valid JSON, but callers look up fields by name.
    if (!json.is_object()) {
        throw unavailable();
    }
    return json;
}

// A known code in the body wins over the status: 403 with "device_limit" gives deviceLimit.
// Without a known code, 401 gives sessionRevoked and any other status, such as 500, gives
// kAccessUnavailable.
QString accessErrorKeyForAnswer(int status, const ordered_json &body) {
    if (const auto it = body.find("code"); it != body.end() && it->is_string()) {
        if (auto key = accessErrorKeyForCode(QString::fromStdString(it->get<std::string>()))) {
            return *key;
        }
    }
    return status == 401 ? QStringLiteral("sessionRevoked")
                         : QString::fromLatin1(kAccessUnavailable);
}

// A missing "servers" field gives an empty list, while a field of another type throws. One bad
// element fails the whole list, as the exception from fromJson is not caught here.
QList<VpnServerItem> readServerList(const ordered_json &body) {
    QList<VpnServerItem> servers;
    const ordered_json *list = access_json::member(body, "servers");
    if (!list) {
        return servers;
    }
    if (!list->is_array()) {
        throw TypeError(QStringLiteral("servers must be an array"));
    }
    for (const auto &element : *list) {
        servers.append(VpnServerItem::fromJson(element));
    }
    return servers;
}

HttpAccessRepository::HttpAccessRepository(const QString &base,
                                           QList<QSslCertificate> extraCaCertificates,
                                           AccessApiTimings timings)
    : m_extraCaCertificates(std::move(extraCaCertificates)), m_timings(timings) {
    const QUrl url(base, QUrl::StrictMode);
    // endpointUrl copies this base for every request, so a query, a fragment or user information
    // in it would end up in each URL. Throwing here means that an object which exists has a usable
    // HTTPS base.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw FormatError(QStringLiteral("ORVEL_AUTH_API must be an HTTPS origin/path"));
    }
    m_base = url;
    m_network = std::make_unique<QNetworkAccessManager>();
    // Every request goes direct, whatever the system's proxy settings.
    m_network->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // A 3xx answer comes back as it is and fails the call, as it is not 2xx; the bearer token is
    // not carried on to another address.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpAccessRepository::~HttpAccessRepository() = default;

QString HttpAccessRepository::defaultBase() {
    return QString::fromUtf8(build::kAuthApi);
}

QList<QSslCertificate> HttpAccessRepository::productCaCertificates() {
    const QString file = QString::fromUtf8(build::kDevCaFile);
    if (file.isEmpty()) {
        return {};
    }
    return QSslCertificate::fromPath(file, QSsl::Pem);
}

// A base path of "/api/" and the endpoint "servers" give "/api/v1/servers"; an empty base path
// gives "/v1/servers". The path is handled in its encoded form so that escapes in the base
// survive.
QUrl HttpAccessRepository::endpointUrl(const QString &endpoint) const {
    QString path = m_base.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    QUrl url = m_base;
    // Tolerant mode keeps escapes that are already in the endpoint, such as the %2F that
    // revokeDevice may produce, instead of encoding the percent sign again.
    url.setPath(path + QStringLiteral("/v1/") + endpoint, QUrl::TolerantMode);
    return url;
}

void HttpAccessRepository::close() {
    // Read only at the start of _send, so it refuses later requests and does not by itself end one
    // already waiting.
    m_closed = true;
    if (m_network) {
        m_network->clearConnectionCache();
    }
}

QCoro::Task<ordered_json> HttpAccessRepository::_request(QByteArray method, QString endpoint,
                                                         std::optional<ordered_json> body,
                                                         std::optional<QString> token) {
    try {
        // The exception of _send is thrown again at this co_await, so the await has to stand
        // inside the try. Failures that already carry a key pass through, and everything else
        // becomes the general one.
        co_return co_await _send(std::move(method), std::move(endpoint), std::move(body),
                                 std::move(token));
    } catch (const AccessFailure &) {
        throw;
    } catch (...) {
        throw unavailable();
    }
}

QCoro::Task<ordered_json> HttpAccessRepository::_send(QByteArray method, QString endpoint,
                                                      std::optional<ordered_json> body,
                                                      std::optional<QString> token) {
    if (m_closed) {
        throw unavailable();
    }
    QNetworkRequest request(endpointUrl(endpoint));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Answers describe the account at this moment, so they are neither read from a cache nor
    // stored in one.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Content-Type", body ? QByteArrayLiteral("application/json; charset=utf-8")
                                              : QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", "OrvelVPN-Client/1.0");
    if (token) {
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    // These comparisons depend on the exact endpoint names that refresh() and getServers() pass; a
    // name changed there alone would silently drop its header.
    if (endpoint == QLatin1String("session/refresh")) {
        request.setRawHeader("X-Orvel-Session-Only", "1");
    }
    if (endpoint == QLatin1String("servers")) {
        request.setRawHeader("X-Orvel-Reserve-Routes", "1");
    }
    // Works on a copy of the default configuration: the extra certificates join the default
    // authorities and do not replace them.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_extraCaCertificates.isEmpty()) {
        tls.addCaCertificates(m_extraCaCertificates);
    }
    request.setSslConfiguration(tls);

    // Stays empty when there is no body, and exchange then sends the request without one.
    std::optional<QByteArray> payload;
    if (body) {
        payload = QByteArray::fromStdString(body->dump());
    }
    const auto [status, bytes] =
        co_await exchange(m_network.get(), std::move(request), std::move(method),
                          std::move(payload), m_timings.requestTimeout);
    // Decoded before the status is looked at, so an error page that is not JSON gives the general
    // failure even with status 401. A 401 with an empty body still becomes sessionRevoked.
    ordered_json json = decodeAccessBody(bytes);
    if (status >= 200 && status <= 299) {
        co_return json;
    }
    throw AccessFailure(accessErrorKeyForAnswer(status, json));
}

QCoro::Task<AccessSession> HttpAccessRepository::login(QString email, QString password,
                                                       AccessDevice device) {
    ordered_json body = ordered_json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["device"] = device.toJson();
    const ordered_json answer =
        co_await _request("POST", QStringLiteral("sessions"), std::move(body), std::nullopt);
    // The record is read outside _request, so its errors need a catch of their own to become an
    // AccessFailure.
    try {
        co_return AccessSession::fromJson(answer);
    } catch (...) {
        throw unavailable();
    }
}

// The old token goes in the Authorization header and only the device in the body.
QCoro::Task<AccessSession> HttpAccessRepository::refresh(QString token, AccessDevice device) {
    ordered_json body = ordered_json::object();
    body["device"] = device.toJson();
    const ordered_json answer = co_await _request("POST", QStringLiteral("session/refresh"),
                                                  std::move(body), std::move(token));
    try {
        co_return AccessSession::fromJson(answer);
    } catch (...) {
        throw unavailable();
    }
}

QCoro::Task<> HttpAccessRepository::logout(QString token) {
    // The content of the answer is ignored; it only has to be empty or a JSON object with a 2xx
    // status.
    co_await _request("DELETE", QStringLiteral("session"), std::nullopt, std::move(token));
}

QCoro::Task<QList<VpnServerItem>> HttpAccessRepository::getServers(QString token) {
    const ordered_json answer =
        co_await _request("GET", QStringLiteral("servers"), std::nullopt, std::move(token));
    co_return readServerList(answer);
}

QCoro::Task<VpnConnectResult> HttpAccessRepository::connectServer(QString token, QString serverId) {
    ordered_json body = ordered_json::object();
    body["serverId"] = serverId.toStdString();
    const ordered_json answer =
        co_await _request("POST", QStringLiteral("vpn/connect"), std::move(body), std::move(token));
    co_return VpnConnectResult::fromJson(answer);
}

QCoro::Task<> HttpAccessRepository::revokeDevice(QString token, QString deviceId) {
    // Encoding keeps the id within one path segment: "a/b" becomes "devices/a%2Fb", where a plain
    // slash would address another endpoint.
    const QString endpoint =
        QStringLiteral("devices/") + QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
    co_await _request("DELETE", endpoint, std::nullopt, std::move(token));
}

} // namespace orvel
