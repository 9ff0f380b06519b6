#pragma once

// A development implementation of the VPN service over real HTTPS, for the demo and for tests.
// It is written from the wire formats alone and shares no code with the client.
//
// Quick start in a test (one event loop; the service answers while the test awaits):
//
//     orvel::dev::DevService service;             // demo-free: no accounts, no servers
//     service.start();                            // throws std::runtime_error on failure
//     service.addAccount({.email = "a@b.example", .password = "pw",
//                         .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30)});
//     service.addServer({.id = "de-1", .countryCode = "de", .countryName = "Germany"});
//     HttpAccessRepository api(service.baseUrl(), {service.caCertificate()});
//
// Addresses: `baseUrl()` is the origin ("https://127.0.0.1:<port>"); the API lives below
// `apiBaseUrl()` (= origin + options.apiBasePath) at `<apiBase>/v1/...`; flags at
// `flagBaseUrl()` + "/<code>.png"; the update manifest at `/api/v1/update`; installers at
// `/downloads/<file name>`; the health page at `/api/health` and `/cdn-cgi/trace`.
//
// API (paths below `<apiBase>/v1/`), answers as the client expects them:
//   POST sessions          {"email","password","device"} -> session; 401 invalid_credentials,
//                          403 account_banned, 403 device_limit (11th device)
//   POST session/refresh   bearer, {"device"} -> fresh session; 401 revoked
//   DELETE session         bearer -> 204; ends the session and frees its device slot
//   GET servers            bearer -> {"servers":[...]}; reserve routes only with the header
//                          X-Orvel-Reserve-Routes: 1
//   POST vpn/connect       bearer, {"serverId"} -> connect result with a vless:// link;
//                          404 server_not_found, 403 subscription_expired
//   DELETE devices/<id>    bearer -> 204 (also when the device is already gone)
// A session's lease ends `leaseSeconds` (at most 300) after the service time it reports; the
// service time comes from `setServiceTime` / `advanceServiceTime` or the system clock.
//
// Scripted faults (`scriptFault`) replace or disturb the answer of one endpoint: a status and
// body, a delay, a stall after the headers or after some body bytes, a redirect, extra headers,
// a declared length that differs from the body. Every request received is recorded with its
// headers and body (`requests()`).

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSslServer;
class QSslSocket;

namespace orvel::dev {

enum class Endpoint {
    Login,        // POST sessions
    Refresh,      // POST session/refresh
    Logout,       // DELETE session
    Servers,      // GET servers
    Connect,      // POST vpn/connect
    RevokeDevice, // DELETE devices/<id>
    Flag,         // GET <flag path>/<code>.png
    Update,       // GET /api/v1/update
    Download,     // GET /downloads/<file>
    Health,       // GET /api/health
    Trace,        // GET /cdn-cgi/trace
    Control,      // POST /dev/update and /dev/servers, only with a control token (see
                  // DevServiceOptions)
    Other,        // anything else (404)
};

QString endpointName(Endpoint endpoint);

struct DevAccount {
    QString email;
    QString password;
    QDateTime subscriptionEnd; // UTC; in the past means expired
    std::optional<QString> accessKey;
    bool banned = false;
    // The VLESS user id of the account's links; generated when empty.
    QString vlessUuid;
};

struct DevDevice {
    QString id;
    QString name;
    QString platform;
    QDateTime lastSeenAt; // UTC
};

struct DevServer {
    QString id;
    QString countryCode;
    QString countryName;
    QString cityName;
    QString host = QStringLiteral("127.0.0.1");
    int port = 443;
    // Sent as "pingMs" when set.
    std::optional<int> pingMs = 40;
    // "reality", "websocket" or empty for an ordinary location; sent as "reserveRoute".
    QString reserveRoute;
    // A fixed link; when empty the service builds one for the account (REALITY over TCP, or
    // WebSocket over TLS for a "websocket" route).
    QString vlessUri;
};

struct DevRequest {
    Endpoint endpoint = Endpoint::Other;
    QByteArray method;
    QByteArray target;  // path and query exactly as sent
    QByteArray rawPath; // the path as sent, still percent-encoded
    QString path;       // percent-decoded
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers; // as sent, in order
    QByteArray body;
    // The value of the first header with this name (case-insensitive), or null.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// A scripted answer or disturbance. With `status` 0 the service computes its normal answer and
// only the disturbances apply.
struct DevFault {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers
    std::chrono::milliseconds delay{0};           // before the answer is sent
    bool stallAfterHeaders = false;               // send the headers, then nothing, ever
    qint64 stallAfterBodyBytes = -1;              // send this many body bytes, then nothing
    // Content-Length to announce instead of the body's size; -1 sends none and closes the
    // connection after the body.
    std::optional<qint64> declaredLength;
    // Close the connection without any answer.
    bool dropConnection = false;
    // Close the connection once the answer is written.
    bool closeAfterAnswer = false;

    static DevFault answer(int status, QByteArray body,
                           QByteArray contentType = QByteArrayLiteral("application/json"));
    static DevFault redirect(int status, const QByteArray &location);
    static DevFault stall();
    // A JSON object of exactly `size` bytes (size >= 12): {"pad":"xxxx..."}.
    static QByteArray paddedJsonObject(qint64 size);
    // A JSON object whose text holds an invalid UTF-8 sequence.
    static QByteArray invalidUtf8Object();
};

struct DevFlag {
    QByteArray png;
    QDateTime lastModified; // UTC, whole seconds matter
    bool sendEtag = true;
    bool sendLastModified = true;
};

struct DevUpdate {
    QString latestVersion = QStringLiteral("1.0.0");
    // Versions below this must update ("updateRequired"); empty means none.
    QString minVersion;
    QString title;
    QString message;
    QString changelog;
    QString fileName = QStringLiteral("OrvelVPN-Setup.exe");
    // What the "linux" platform downloads instead; empty means the build's Linux package name
    // (ORVEL_LINUX_PACKAGE).
    QString linuxFileName;
    // The installer the service serves at /downloads/<fileName> (and <linuxFileName>).
    QByteArray installer;
    // Override what the manifest says (to serve a mismatching digest or size).
    std::optional<QString> manifestSha256;
    std::optional<qint64> manifestSize;
    // Override the download address of the manifest; empty means <origin>/downloads/<the
    // platform's file name>.
    QString downloadUrl;
    // Platforms that get an update; others hear updateAvailable false.
    QList<QString> platforms{QStringLiteral("windows"), QStringLiteral("linux")};
};

struct DevServiceOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0; // 0 picks a free port
    // Where the API is mounted: "" gives /v1/..., "/api" gives /api/v1/...
    QString apiBasePath;
    QString flagPath = QStringLiteral("/flags");
    // Folder for the generated CA and certificate (kept after the service ends); empty means a
    // temporary folder shared by every service of the process.
    QString certificateDir;
    // Host names the certificate covers besides localhost, 127.0.0.1 and ::1.
    QList<QString> certificateNames;
    int leaseSeconds = 300; // held to 1..300
    // When set, a running demo may change the update offer with POST /dev/update and the header
    // "Authorization: Bearer <token>"; the body names latestVersion, minVersion, title, message
    // and changelog. POST /dev/servers with {"failNext": N} makes the next N server lists
    // answer 503 "unavailable". Without a token both paths are unknown (404).
    QString controlToken;
    // Answers as a strict real deployment does: every refresh replaces the session token (the
    // old one then answers 401), a 401 carries WWW-Authenticate, bodies are sent chunked, text
    // gzip-compressed when the request accepts it, and session dates come in the other ISO 8601
    // shapes (basic form, numeric offsets, no or six fraction digits). Scripted faults that
    // shape the body themselves are sent as scripted. The default follows the environment
    // variable ORVEL_DEV_SERVICE_STRICT (1: strict), so a whole test can run both ways.
    bool strict = qEnvironmentVariableIntValue("ORVEL_DEV_SERVICE_STRICT") == 1;
};

class Connection;

class DevService : public QObject {
    Q_OBJECT
public:
    explicit DevService(DevServiceOptions options = {}, QObject *parent = nullptr);
    ~DevService() override;

    // Generates or loads the certificates and listens. Throws std::runtime_error on failure.
    void start();
    void stop();
    bool isListening() const;

    quint16 port() const;
    QString baseUrl() const;    // https://127.0.0.1:<port>
    QString apiBaseUrl() const; // baseUrl() + apiBasePath
    QString flagBaseUrl() const;
    QSslCertificate caCertificate() const;
    QString caCertificateFile() const;

    // Accounts, devices and servers.
    void addAccount(DevAccount account);
    std::optional<DevAccount> account(const QString &email) const;
    void setAccountBanned(const QString &email, bool banned);
    void setSubscriptionEnd(const QString &email, const QDateTime &end);
    void addDevice(const QString &email, DevDevice device);
    QList<DevDevice> devices(const QString &email) const;
    void addServer(DevServer server);
    void clearServers();
    QList<DevServer> servers() const;
    // Sessions: tokens issued and still valid; revoking one makes refresh answer 401.
    QList<QString> activeTokens() const;
    void revokeToken(const QString &token);
    void revokeAllSessions();

    // The service clock; by default the system's.
    QDateTime serviceTime() const;
    void setServiceTime(const QDateTime &time); // fixed until changed
    void advanceServiceTime(std::chrono::milliseconds by);
    void useSystemTime();
    void setLeaseSeconds(int seconds); // held to 1..300

    // Flags, updates, downloads.
    void setFlag(const QString &code, DevFlag flag);
    // A small generated PNG of three stripes.
    static QByteArray generatedFlagPng(quint32 top, quint32 middle, quint32 bottom);
    void removeFlag(const QString &code);
    void setUpdate(DevUpdate update);
    DevUpdate update() const;
    // Any other file under /downloads/.
    void setDownload(const QString &fileName, QByteArray body);

    // Faults: the next `times` requests to the endpoint (every one with -1) get the fault.
    void scriptFault(Endpoint endpoint, DevFault fault, int times = -1);
    void clearFaults(Endpoint endpoint);
    void clearFaults();

    // Requests received, oldest first.
    QList<DevRequest> requests() const;
    QList<DevRequest> requests(Endpoint endpoint) const;
    int requestCount(Endpoint endpoint) const;
    void clearRequests();
    // Connections currently open (keep-alive shows here).
    int openConnections() const;

    // Fills the demo data: one account (random password), locations with flags, an update
    // manifest for the current version. Returns the account. With `manyLocations`, eight more
    // ordinary locations (twelve in all, enough for the list's search field), two of them
    // without a latency.
    DevAccount addDemoData(const QString &currentVersion, bool manyLocations = false);

signals:
    void requestReceived(const orvel::dev::DevRequest &request);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    friend struct Impl;
    friend class Connection;
};

} // namespace orvel::dev
