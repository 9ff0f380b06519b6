#pragma once

// The client of the service API: sign-in, session refresh and sign-out, the server list, the
// connection link of a location and device removal. Every failure leaves here as an
// AccessFailure carrying an error key, except the reading errors of the server list and the
// connect result, which reach the caller as they are (TypeError / FormatError).

#include "client/account/access_session.h"
#include "client/settings/reserve_route.h"

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace orvel {

// A failure of the service API. Two failures with the same key are interchangeable.
class AccessFailure : public std::runtime_error {
public:
    explicit AccessFailure(const QString &messageKey)
        : std::runtime_error(messageKey.toStdString()), m_messageKey(messageKey) {}
    const QString &messageKey() const { return m_messageKey; }

private:
    QString m_messageKey;
};

// One server location of the server list.
struct VpnServerItem {
    QString id;
    QString countryCode; // empty when the service sends none
    QString countryName; // empty when the service sends none
    // A backup route of this kind, or none for an ordinary location.
    std::optional<ReserveRoute> reserveRoute;
    // The round trip the service measured, in milliseconds; none when it sent none or a value
    // no round trip can have (below 0 or above kMaxPingMs).
    std::optional<int> pingMs;

    // Throws TypeError when a member has the wrong type or "id" is missing.
    static VpnServerItem fromJson(const nlohmann::ordered_json &json);

    bool operator==(const VpnServerItem &other) const = default;
};

// Largest round trip shown; anything above is not a measurement.
inline constexpr qint64 kMaxPingMs = 60000;

// The answer of connectServer.
struct VpnConnectResult {
    QString vlessUri;

    // Throws TypeError when a member has the wrong type or "serverId"/"vlessUri" is missing.
    static VpnConnectResult fromJson(const nlohmann::ordered_json &json);

    bool operator==(const VpnConnectResult &other) const = default;
};

// Error codes of the service and the keys they become; nothing for an unknown code.
std::optional<QString> accessErrorKeyForCode(const QString &code);

// The reading steps of every answer, in the order a request applies them.
// The body as strict UTF-8 JSON: empty gives an empty object; anything but an object throws
// AccessFailure("accessUnavailable").
nlohmann::ordered_json decodeAccessBody(const QByteArray &body);
// The key a non-2xx answer fails with: its known "code", else "sessionRevoked" for 401 and
// "accessUnavailable" for every other status.
QString accessErrorKeyForAnswer(int status, const nlohmann::ordered_json &body);
// The "servers" member of the server list answer (absent or null: empty). Throws TypeError
// for a wrongly typed list or element, as the item reader does.
QList<VpnServerItem> readServerList(const nlohmann::ordered_json &body);

class AccessRepository {
public:
    virtual ~AccessRepository() = default;

    virtual QCoro::Task<AccessSession> login(QString email, QString password,
                                             AccessDevice device) = 0;
    virtual QCoro::Task<AccessSession> refresh(QString token, AccessDevice device) = 0;
    virtual QCoro::Task<> logout(QString token) = 0;
    // In the order the service sends them.
    virtual QCoro::Task<QList<VpnServerItem>> getServers(QString token) = 0;
    virtual QCoro::Task<VpnConnectResult> connectServer(QString token, QString serverId) = 0;
    virtual QCoro::Task<> revokeDevice(QString token, QString deviceId) = 0;

    // Ends the repository's connections; later requests fail with "accessUnavailable".
    virtual void close() {}
};

// The stand-by used when there is no API client: every operation fails at once with
// "accessUnavailable" and sends nothing.
class UnavailableAccessRepository final : public AccessRepository {
public:
    QCoro::Task<AccessSession> login(QString email, QString password, AccessDevice device) override;
    QCoro::Task<AccessSession> refresh(QString token, AccessDevice device) override;
    QCoro::Task<> logout(QString token) override;
    QCoro::Task<QList<VpnServerItem>> getServers(QString token) override;
    QCoro::Task<VpnConnectResult> connectServer(QString token, QString serverId) override;
    QCoro::Task<> revokeDevice(QString token, QString deviceId) override;
};

inline constexpr const char *kAccessUnavailable = "accessUnavailable";
// Largest response body accepted; one byte more fails.
inline constexpr qint64 kMaxAccessResponseBytes = 131072;

struct AccessApiTimings {
    // Connecting, sending, the headers and the whole body of one request.
    std::chrono::milliseconds requestTimeout{12000};
};

// The real client: JSON over HTTPS below `<base path>/v1/`, redirects not followed, no proxy.
class HttpAccessRepository final : public AccessRepository {
public:
    // `base` must be an https URL with a host and no user information, query or fragment;
    // otherwise throws FormatError("ORVEL_AUTH_API must be an HTTPS origin/path"). A base path
    // is allowed. `extraCaCertificates` are trusted besides the system's.
    explicit HttpAccessRepository(
        const QString &base = defaultBase(),
        QList<QSslCertificate> extraCaCertificates = productCaCertificates(),
        AccessApiTimings timings = {});
    ~HttpAccessRepository() override;

    HttpAccessRepository(const HttpAccessRepository &) = delete;
    HttpAccessRepository &operator=(const HttpAccessRepository &) = delete;

    // The build setting ORVEL_AUTH_API.
    static QString defaultBase();
    // Nothing, or the development CA of a demo build (the build setting ORVEL_DEV_CA_FILE).
    static QList<QSslCertificate> productCaCertificates();

    const QUrl &base() const { return m_base; }
    // The address of an endpoint such as "sessions" or "devices/<encoded id>".
    QUrl endpointUrl(const QString &endpoint) const;

    QCoro::Task<AccessSession> login(QString email, QString password, AccessDevice device) override;
    QCoro::Task<AccessSession> refresh(QString token, AccessDevice device) override;
    QCoro::Task<> logout(QString token) override;
    QCoro::Task<QList<VpnServerItem>> getServers(QString token) override;
    QCoro::Task<VpnConnectResult> connectServer(QString token, QString serverId) override;
    QCoro::Task<> revokeDevice(QString token, QString deviceId) override;
    void close() override;

private:
    QCoro::Task<nlohmann::ordered_json> _request(QByteArray method, QString endpoint,
                                                 std::optional<nlohmann::ordered_json> body,
                                                 std::optional<QString> token);
    QCoro::Task<nlohmann::ordered_json> _send(QByteArray method, QString endpoint,
                                              std::optional<nlohmann::ordered_json> body,
                                              std::optional<QString> token);

    QUrl m_base;
    QList<QSslCertificate> m_extraCaCertificates;
    AccessApiTimings m_timings;
    std::unique_ptr<QNetworkAccessManager> m_network;
    bool m_closed = false;
};

} // namespace orvel
