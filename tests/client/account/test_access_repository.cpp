/*
 * Runs HttpAccessRepository against a local DevService over TLS and checks both directions: the
 * requests as the service received them, and what its answers become for the caller. init builds a
 * new service with one account and four servers, and a client that trusts its certificate.
 * scriptFault then replaces or disturbs the answer of one endpoint before a test sends its
 * request. failureOf waits for a task and turns its end into a short text, so a table can state
 * the expected result as a word. The rows show a division: transport failures and unusable answers
 * end in an AccessFailure with a key, while mistyped server lists and connect results surface as
 * TypeError.
 */
#include "client/account/access_repository.h"
#include "client/core/errors.h"
#include "client/tunnel/vless_profile.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using namespace orvel;
using namespace std::chrono_literals;
using dev::DevFault;
using dev::DevService;
using dev::Endpoint;
using nlohmann::ordered_json;
using orvel::testing::await;

namespace {

const QString kEmail = QStringLiteral("user@example.org");
const QString kPassword = QStringLiteral("pass-Secret-42");

AccessDevice thisDevice(const QString &id = QStringLiteral("win_1")) {
    return AccessDevice{id, QStringLiteral("Windows PC"), QStringLiteral("windows"),
                        QDateTime(QDate(2030, 1, 1), QTime(8, 0), Qt::UTC)};
}

// The key of the AccessFailure a task ends with; "ok", or "other:<text>" for other failures.
template <typename T> QString failureOf(QCoro::Task<T> task) {
    // await rethrows the task's exception here. Handlers are tried in order, so the general
    // std::exception comes last; placed earlier, it could take the specific types too.
    try {
        await(std::move(task));
        return QStringLiteral("ok");
    } catch (const AccessFailure &failure) {
        // The exception's text is the key and nothing else.
        if (QString::fromUtf8(failure.what()) != failure.messageKey()) {
            return QStringLiteral("text differs from key");
        }
        return failure.messageKey();
    } catch (const TypeError &) {
        return QStringLiteral("type");
    } catch (const FormatError &e) {
        return QStringLiteral("format:") + e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("other:") + QString::fromUtf8(e.what());
    }
}

// Lets a table row choose an operation. run maps it to the call and endpointOf to the endpoint
// whose answer is scripted, so a new value has to be added to both.
enum class Operation { Login, Refresh, Logout, Servers, Connect, Revoke };

Endpoint endpointOf(Operation op) {
    switch (op) {
    case Operation::Login:
        return Endpoint::Login;
    case Operation::Refresh:
        return Endpoint::Refresh;
    case Operation::Logout:
        return Endpoint::Logout;
    case Operation::Servers:
        return Endpoint::Servers;
    case Operation::Connect:
        return Endpoint::Connect;
    case Operation::Revoke:
        return Endpoint::RevokeDevice;
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when an Operation is added without a case.
    return Endpoint::Other;
}

// The default token was not issued by the service, so the operations that need one succeed only
// when their answer is scripted. Login works without a script, as it uses the account added by
// init.
QString run(AccessRepository &api, Operation op, const QString &token = QStringLiteral("t")) {
    switch (op) {
    case Operation::Login:
        return failureOf(api.login(kEmail, kPassword, thisDevice()));
    case Operation::Refresh:
        return failureOf(api.refresh(token, thisDevice()));
    case Operation::Logout:
        return failureOf(api.logout(token));
    case Operation::Servers:
        return failureOf(api.getServers(token));
    case Operation::Connect:
        return failureOf(api.connectServer(token, QStringLiteral("de-1")));
    case Operation::Revoke:
        return failureOf(api.revokeDevice(token, QStringLiteral("win_2")));
    }
    return {};
}

} // namespace

// Needed because these types are used as table columns, whose values pass through Qt's meta-type
// system.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(orvel::dev::DevFault)

class AccessRepositoryTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test and each row of a table, so request counts start at zero
    // and scripted faults do not carry over.
    void init() {
        m_service = std::make_unique<DevService>();
        m_service->start();
        m_service->addAccount({.email = kEmail,
                               .password = kPassword,
                               .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30),
                               .accessKey = QStringLiteral("KEY-7")});
        // The service lists servers in the order they are added, and speaksTheProtocol picks them
        // by index, so a new server belongs at the end. The count of four is checked there and in
        // concurrentRequestsAreIndependent.
        m_service->addServer({.id = QStringLiteral("de-1"),
                              .countryCode = QStringLiteral("de"),
                              .countryName = QStringLiteral("Germany")});
        m_service->addServer({.id = QStringLiteral("nl-r"),
                              .countryCode = QStringLiteral("nl"),
                              .countryName = QStringLiteral("Netherlands"),
                              .reserveRoute = QStringLiteral("reality")});
        m_service->addServer({.id = QStringLiteral("fi-1"), .countryCode = QStringLiteral("fi")});
        m_service->addServer({.id = QStringLiteral("nl-ws"),
                              .countryCode = QStringLiteral("nl"),
                              .host = QStringLiteral("localhost"),
                              .reserveRoute = QStringLiteral("websocket")});
        m_api = apiFor(m_service->apiBaseUrl(), 2s);
    }

    void cleanup() {
        // The client goes first, while the service it may still be connected to exists.
        m_api.reset();
        m_service.reset();
    }

    void refusesBadBases_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("origin") << "https://api.example" << true;
        QTest::newRow("origin with port and path") << "https://api.example:8443/api/" << true;
        QTest::newRow("http") << "http://api.example" << false;
        QTest::newRow("upper-case scheme elsewhere") << "ftp://api.example" << false;
        QTest::newRow("user info") << "https://me@api.example" << false;
        QTest::newRow("user and password") << "https://me:pw@api.example" << false;
        QTest::newRow("query") << "https://api.example/?x=1" << false;
        // For this base QUrl::query() is as empty as for one without a question mark, so a check
        // of the query text alone would accept it. The presence of a query has to be tested.
        QTest::newRow("empty query") << "https://api.example/?" << false;
        QTest::newRow("fragment") << "https://api.example/#top" << false;
        // Scheme and path are acceptable here; only the host between the second and third slash is
        // empty.
        QTest::newRow("no host") << "https:///v1" << false;
        QTest::newRow("relative") << "api.example" << false;
        QTest::newRow("empty") << "" << false;
    }

    void refusesBadBases() {
        QFETCH(QString, base);
        QFETCH(bool, accepted);
        try {
            // Construction alone decides. No request is sent, so the example hosts need not exist.
            HttpAccessRepository api(base, {});
            QVERIFY(accepted);
        } catch (const FormatError &e) {
            QVERIFY(!accepted);
            QCOMPARE(e.message(), QStringLiteral("ORVEL_AUTH_API must be an HTTPS origin/path"));
        }
    }

    void composesPathsBelowTheBase_data() {
        QTest::addColumn<QString>("mount");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("expected");
        // mount is where the service serves its API, suffix is what the client's base ends in. A
        // trailing slash must make no difference: /api and /api/ both lead to /api/v1/sessions.
        // Ordinary relative URL resolution would replace the last segment of /api and lose it.
        QTest::newRow("origin") << ""
                                << "" << QByteArray("/v1/sessions");
        QTest::newRow("origin with slash") << ""
                                           << "/" << QByteArray("/v1/sessions");
        QTest::newRow("path") << "/api"
                              << "/api" << QByteArray("/api/v1/sessions");
        QTest::newRow("path with slash") << "/api"
                                         << "/api/" << QByteArray("/api/v1/sessions");
        QTest::newRow("deep path") << "/a/b"
                                   << "/a/b/" << QByteArray("/a/b/v1/sessions");
    }

    void composesPathsBelowTheBase() {
        QFETCH(QString, mount);
        QFETCH(QString, suffix);
        QFETCH(QByteArray, expected);
        // The mount is fixed when a service is constructed, so the one from init cannot be used
        // here.
        DevService mounted({.apiBasePath = mount});
        mounted.start();
        mounted.addAccount({.email = kEmail,
                            .password = kPassword,
                            .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(1)});
        auto api = apiFor(mounted.baseUrl() + suffix);
        const AccessSession session = await(api->login(kEmail, kPassword, thisDevice()));
        QCOMPARE(session.deviceId, QStringLiteral("win_1"));
        QCOMPARE(mounted.requests().size(), 1);
        QCOMPARE(mounted.requests().first().target, expected);
    }

    // Takes one session through its whole life in order: login, refresh, server list, connect,
    // logout. The steps depend on each other, because those after the refresh use the token it
    // returned.
    void speaksTheProtocol() {
        const AccessSession session = await(m_api->login(kEmail, kPassword, thisDevice()));
        QCOMPARE(session.email, std::optional<QString>(kEmail));
        QCOMPARE(session.accessKey, std::optional<QString>(QStringLiteral("KEY-7")));
        QCOMPARE(session.devices.size(), 1);
        QVERIFY(session.leaseExpiresAt > session.serverTime);

        const auto login = m_service->requests(Endpoint::Login).first();
        QCOMPARE(login.method, QByteArray("POST"));
        QCOMPARE(login.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(login.header("Accept"), QByteArray("application/json"));
        QCOMPARE(login.header("User-Agent"), QByteArray("OrvelVPN-Client/1.0"));
        // Login has no session yet, so it must send neither a token nor the header that goes with
        // a session refresh.
        QVERIFY(!login.hasHeader("Authorization"));
        QVERIFY(!login.hasHeader("X-Orvel-Session-Only"));
        // ordered_json keeps the members in the order written here, and the body has to match this
        // dump byte for byte.
        const ordered_json expectedBody{{"email", kEmail.toStdString()},
                                        {"password", kPassword.toStdString()},
                                        {"device", thisDevice().toJson()}};
        QCOMPARE(login.body.toStdString(), expectedBody.dump());

        const AccessSession refreshed = await(m_api->refresh(session.token, thisDevice()));
        // A strict service replaces the token on refresh; the answer's token is the one to use.
        const QString token = refreshed.token;
        QCOMPARE(refreshed.deviceId, session.deviceId);
        const auto refresh = m_service->requests(Endpoint::Refresh).first();
        QCOMPARE(refresh.header("Authorization"), "Bearer " + session.token.toUtf8());
        QCOMPARE(refresh.header("X-Orvel-Session-Only"), QByteArray("1"));
        // The request for reserve routes belongs to the server list, where it is checked below,
        // and must not appear on a refresh.
        QVERIFY(!refresh.hasHeader("X-Orvel-Reserve-Routes"));
        QCOMPARE(refresh.body.toStdString(),
                 ordered_json({{"device", thisDevice().toJson()}}).dump());

        const auto servers = await(m_api->getServers(token));
        QCOMPARE(servers.size(), 4);
        QCOMPARE(servers[0].id, QStringLiteral("de-1"));
        QCOMPARE(servers[0].countryName, QStringLiteral("Germany"));
        // init gave this server its route as the text "reality"; the client has to deliver it as
        // the enumeration value.
        QCOMPARE(servers[1].reserveRoute, std::optional<ReserveRoute>(ReserveRoute::reality));
        QCOMPARE(servers[2].id, QStringLiteral("fi-1"));
        const auto list = m_service->requests(Endpoint::Servers).first();
        QCOMPARE(list.method, QByteArray("GET"));
        QCOMPARE(list.header("X-Orvel-Reserve-Routes"), QByteArray("1"));
        // The list request has no body, and its content type comes without the charset that the
        // login request carries.
        QCOMPARE(list.header("Content-Type"), QByteArray("application/json"));
        QVERIFY(list.body.isEmpty());

        const auto link = await(m_api->connectServer(token, QStringLiteral("de-1")));
        // The link is parsed and not compared as text, so the check is that the account's own UUID
        // reaches the profile, whatever the link's layout.
        QCOMPARE(VlessProfile::parse(link.vlessUri).outbound()["uuid"].get<std::string>(),
                 m_service->account(kEmail)->vlessUuid.toStdString());
        // The backup route over WebSocket gets a link of its own kind.
        const auto ws = await(m_api->connectServer(token, QStringLiteral("nl-ws")));
        QCOMPARE(
            VlessProfile::parse(ws.vlessUri).outbound()["transport"]["type"].get<std::string>(),
            std::string("ws"));
        QCOMPARE(m_service->requests(Endpoint::Connect).first().body,
                 QByteArray(R"({"serverId":"de-1"})"));
        QCOMPARE(failureOf(m_api->connectServer(token, QStringLiteral("xx"))),
                 QStringLiteral("serverNotFound"));

        await(m_api->logout(token));
        QCOMPARE(m_service->requests(Endpoint::Logout).first().method, QByteArray("DELETE"));
        // The service has ended the session, so the same token that worked a moment ago is now
        // reported as revoked.
        QCOMPARE(failureOf(m_api->refresh(token, thisDevice())), QStringLiteral("sessionRevoked"));
    }

    void removesDevicesByEncodedId() {
        // Holds characters that would change the URL if sent as they are: the slash would add a
        // path segment and the question mark would start a query.
        const QString odd = QStringLiteral("win 2/é?x");
        m_service->addDevice(kEmail, {odd, QStringLiteral("Other"), QStringLiteral("windows"), {}});
        const AccessSession session = await(m_api->login(kEmail, kPassword, thisDevice()));
        QCOMPARE(session.devices.size(), 2);
        await(m_api->revokeDevice(session.token, odd));
        const auto request = m_service->requests(Endpoint::RevokeDevice).first();
        QCOMPARE(request.method, QByteArray("DELETE"));
        // The id is encoded from its UTF-8 bytes: the space becomes %20, the slash %2F, the two
        // bytes of é %C3%A9 and the question mark %3F. The raw path is compared because a decoded
        // one would hide a missing escape.
        QCOMPARE(request.rawPath, QByteArray("/v1/devices/win%202%2F%C3%A9%3Fx"));
        // The service found the device under the decoded id, so the encoding can be reversed to
        // exactly the original text.
        QCOMPARE(m_service->devices(kEmail).size(), 1);
        QCOMPARE(m_service->devices(kEmail).first().id, QStringLiteral("win_1"));
    }

    void mapsErrorAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Without a known code the status decides: 401 means sessionRevoked and the other error
        // statuses here mean accessUnavailable. A known code takes precedence over the status, as
        // the next row shows with rate_limited on a 401.
        QTest::newRow("401 empty") << 401 << QByteArray() << "sessionRevoked";
        QTest::newRow("401 rate limited")
            << 401 << QByteArray(R"({"code":"rate_limited"})") << "tooManyAttempts";
        QTest::newRow("403 banned")
            << 403 << QByteArray(R"({"code":"account_banned"})") << "accountBanned";
        // No proxy is in the way: a 407 is the service's own answer and its code counts.
        QTest::newRow("407 rate limited")
            << 407 << QByteArray(R"({"code":"rate_limited"})") << "tooManyAttempts";
        QTest::newRow("407 empty") << 407 << QByteArray() << "accessUnavailable";
        QTest::newRow("500 html") << 500 << QByteArray("<html><body>oops</body></html>")
                                  << "accessUnavailable";
        // The body has to be empty or a JSON object before the status counts. HTML on a 401 is
        // therefore unavailable and does not end the session, since such a page need not come from
        // the service itself.
        QTest::newRow("401 html") << 401 << QByteArray("<html></html>") << "accessUnavailable";
        QTest::newRow("401 unknown code")
            << 401 << QByteArray(R"({"code":"nope"})") << "sessionRevoked";
        // A code that is not text is treated like an unknown one, so the 401 itself decides.
        QTest::newRow("401 code number")
            << 401 << QByteArray(R"({"code":401})") << "sessionRevoked";
        QTest::newRow("404 unknown code")
            << 404 << QByteArray(R"({"code":"nope"})") << "accessUnavailable";
        QTest::newRow("400 empty object") << 400 << QByteArray("{}") << "accessUnavailable";
        // The code is looked up as a member of an object; the same word inside a list has no
        // effect.
        QTest::newRow("429 array")
            << 429 << QByteArray(R"(["rate_limited"])") << "accessUnavailable";
        const QList<std::pair<const char *, const char *>> codes{
            {"invalid_key", "invalidKey"},         {"invalid_credentials", "invalidCredentials"},
            {"expired", "subscriptionExpired"},    {"subscription_expired", "subscriptionExpired"},
            {"device_limit", "deviceLimit"},       {"revoked", "sessionRevoked"},
            {"rate_limited", "tooManyAttempts"},   {"account_banned", "accountBanned"},
            {"server_not_found", "serverNotFound"}};
        // Status 400 on its own gives accessUnavailable, so each of these keys can only have come
        // from the code. Two codes, expired and subscription_expired, share one key.
        for (const auto &[code, key] : codes) {
            QTest::addRow("400 %s", code)
                << 400 << QByteArray("{\"code\":\"") + code + "\"}" << QString::fromLatin1(key);
        }
        QTest::newRow("200 array") << 200 << QByteArray("[]") << "accessUnavailable";
        QTest::newRow("200 text") << 200 << QByteArray(R"("ok")") << "accessUnavailable";
        QTest::newRow("200 null") << 200 << QByteArray("null") << "accessUnavailable";
        // White space is not the same as an empty body, which readsEmptyAnswers accepts for some
        // operations.
        QTest::newRow("200 whitespace") << 200 << QByteArray("  ") << "accessUnavailable";
        QTest::newRow("200 truncated")
            << 200 << QByteArray(R"({"servers":[{"id":"a")") << "accessUnavailable";
        // The length is passed because the literal contains zero bytes; a QByteArray built from
        // the pointer alone would end at the first of them.
        QTest::newRow("200 binary")
            << 200 << QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 11) << "accessUnavailable";
        QTest::newRow("200 invalid utf-8")
            << 200 << DevFault::invalidUtf8Object() << "accessUnavailable";
        QTest::newRow("401 invalid utf-8")
            << 401 << DevFault::invalidUtf8Object() << "accessUnavailable";
        // The lists are never closed, so the text is incomplete and must be refused, without the
        // depth exhausting the stack on the way.
        QTest::newRow("200 deeply nested")
            << 200 << QByteArray(R"({"a":)") + QByteArray("[").repeated(60000)
            << "accessUnavailable";
        // The same depth, properly closed, is valid JSON. The unknown member is ignored and the
        // absent server list counts as empty, so depth alone is no reason to refuse an answer.
        QTest::newRow("200 deeply nested closed")
            << 200
            << QByteArray(R"({"a":)") + QByteArray("[").repeated(60000) +
                   QByteArray("]").repeated(60000) + "}"
            << "ok";
    }

    void mapsErrorAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // The scripted answer is sent whatever the token, so the placeholder "t" is enough here.
        m_service->scriptFault(Endpoint::Servers, DevFault::answer(status, body));
        QCOMPARE(failureOf(m_api->getServers(QStringLiteral("t"))), expected);
    }

    void readsEmptyAnswers_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("expected");
        // A login or refresh has to yield a session, which an empty body cannot supply. Logout and
        // revoke expect no content, and an absent server list is an empty one. Connect fails as a
        // type error because its required members are missing.
        QTest::newRow("login") << Operation::Login << "accessUnavailable";
        QTest::newRow("refresh") << Operation::Refresh << "accessUnavailable";
        QTest::newRow("logout") << Operation::Logout << "ok";
        QTest::newRow("servers") << Operation::Servers << "ok";
        QTest::newRow("connect") << Operation::Connect << "type"; // not an access failure
        QTest::newRow("revoke") << Operation::Revoke << "ok";
    }

    void readsEmptyAnswers() {
        QFETCH(Operation, operation);
        QFETCH(QString, expected);
        m_service->scriptFault(endpointOf(operation), DevFault::answer(200, {}));
        QCOMPARE(run(*m_api, operation), expected);
        // An empty answer must not lead to a second attempt.
        QCOMPARE(m_service->requestCount(endpointOf(operation)), 1);
    }

    void emptyServerListIsEmpty() {
        m_service->scriptFault(Endpoint::Servers, DevFault::answer(200, {}));
        QVERIFY(await(m_api->getServers(QStringLiteral("t"))).isEmpty());
        // A null list is read like an absent one; the number 5 in readsMalformedRecords_data is a
        // type error.
        m_service->scriptFault(Endpoint::Servers, DevFault::answer(200, R"({"servers":null})"));
        QVERIFY(await(m_api->getServers(QStringLiteral("t"))).isEmpty());
    }

    void readsMalformedRecords_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // The operation decides how a bad record ends. Server lists and connect results let the
        // TypeError through, while login and refresh turn type and format errors alike into
        // accessUnavailable.
        QTest::newRow("servers not a list")
            << Operation::Servers << QByteArray(R"({"servers":5})") << "type";
        QTest::newRow("server not an object")
            << Operation::Servers << QByteArray(R"({"servers":["de"]})") << "type";
        QTest::newRow("server port text")
            << Operation::Servers << QByteArray(R"({"servers":[{"id":"a","port":"443"}]})")
            << "type";
        QTest::newRow("server without id")
            << Operation::Servers << QByteArray(R"({"servers":[{"countryCode":"de"}]})") << "type";
        QTest::newRow("link missing")
            << Operation::Connect << QByteArray(R"({"serverId":"de-1"})") << "type";
        QTest::newRow("link number")
            << Operation::Connect << QByteArray(R"({"serverId":"de-1","vlessUri":7})") << "type";
        QTest::newRow("session wrong types")
            << Operation::Login << QByteArray(R"({"token":1,"deviceId":[],"devices":{}})")
            << "accessUnavailable";
        // The lease runs from 00:00:00 to 00:05:01, which is 301 s and one more than a session may
        // have.
        QTest::newRow("session lease too long")
            << Operation::Refresh
            << QByteArray(R"({"token":"a","deviceId":"win_1","expiresAt":"2030-01-01T00:00:00Z",)"
                          R"("serverTime":"2030-01-01T00:00:00Z","leaseExpiresAt":)"
                          R"("2030-01-01T00:05:01Z","devices":[{"id":"win_1","name":"n",)"
                          R"("platform":"windows","lastSeenAt":"2030-01-01T00:00:00Z"}]})")
            << "accessUnavailable";
        QTest::newRow("session bad date")
            << Operation::Login
            << QByteArray(R"({"token":"a","deviceId":"win_1","expiresAt":"never",)"
                          R"("serverTime":"2030-01-01T00:00:00Z","leaseExpiresAt":)"
                          R"("2030-01-01T00:01:00Z","devices":[]})")
            << "accessUnavailable";
    }

    void readsMalformedRecords() {
        QFETCH(Operation, operation);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_service->scriptFault(endpointOf(operation), DevFault::answer(200, body));
        QCOMPARE(run(*m_api, operation), expected);
    }

    void doesNotFollowRedirects_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray() << "accessUnavailable";
        // A redirect is handled like an error answer, so a known code in its body still decides
        // the key.
        QTest::newRow("with code") << QByteArray(R"({"code":"device_limit"})") << "deviceLimit";
    }

    void doesNotFollowRedirects() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // The target is an endpoint of the same service, so a client that followed the redirect
        // would be recorded there. The Health count of zero below is the proof.
        DevFault fault = DevFault::redirect(302, (m_service->baseUrl() + "/api/health").toUtf8());
        fault.body = body;
        m_service->scriptFault(Endpoint::Login, fault);
        QCOMPARE(run(*m_api, Operation::Login), expected);
        QCOMPARE(m_service->requestCount(Endpoint::Health), 0);
    }

    void capsTheBody_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<QString>("expected");
        // The limit itself is still accepted and one byte more is not. Each size comes with and
        // without a declared length: a declared one can be refused from the header, while a
        // streamed body has to be counted as it arrives.
        QTest::newRow("limit") << kMaxAccessResponseBytes << true << "ok";
        QTest::newRow("limit + 1") << kMaxAccessResponseBytes + 1 << true << "accessUnavailable";
        QTest::newRow("limit, streamed") << kMaxAccessResponseBytes << false << "ok";
        QTest::newRow("limit + 1, streamed")
            << kMaxAccessResponseBytes + 1 << false << "accessUnavailable";
        // 8 << 20 is 8 times 1048576, or 8388608 bytes.
        QTest::newRow("8 MiB, streamed") << qint64(8 << 20) << false << "accessUnavailable";
    }

    void capsTheBody() {
        QFETCH(qint64, size);
        QFETCH(bool, declared);
        QFETCH(QString, expected);
        DevFault fault = DevFault::answer(200, DevFault::paddedJsonObject(size));
        // Checks the helper first: with a body of any other size the rows would no longer test the
        // limit.
        QCOMPARE(fault.body.size(), size);
        if (!declared) {
            fault.declaredLength = -1; // no length: the body ends when the connection closes
        }
        m_service->scriptFault(Endpoint::Servers, fault);
        QCOMPARE(run(*m_api, Operation::Servers), expected);
    }

    void timesOutAStalledAnswer_data() {
        QTest::addColumn<DevFault>("fault");
        // The rows stall at three points: after the headers, after five bytes of the body, and
        // before the headers. The timeout therefore has to cover the whole exchange and not only
        // the wait for the first byte.
        QTest::newRow("stall after headers") << DevFault::stall();
        DevFault half = DevFault::answer(200, R"({"servers":[]})");
        half.stallAfterBodyBytes = 5;
        QTest::newRow("stall inside the body") << half;
        DevFault late = DevFault::answer(200, "{}");
        // Longer than both the 300 ms timeout and the upper bound of 1400 ms checked below, so a
        // client that simply waited for this answer would fail the test.
        late.delay = 1500ms;
        QTest::newRow("late headers") << late;
    }

    void timesOutAStalledAnswer() {
        QFETCH(DevFault, fault);
        auto api = apiFor(m_service->apiBaseUrl(), 300ms);
        // The last argument limits the fault to one request, which leaves the follow-up request
        // below free of it.
        m_service->scriptFault(Endpoint::Servers, fault, 1);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(run(*api, Operation::Servers), QStringLiteral("accessUnavailable"));
        // The lower bound leaves 10 ms for timer tolerance. The upper one shows that the client
        // gave up by itself and did not wait for the late answer.
        QVERIFY2(clock.elapsed() >= 290 && clock.elapsed() < 1400,
                 qPrintable(QString::number(clock.elapsed())));
        // The next request is not stuck behind the abandoned one.
        m_service->scriptFault(Endpoint::Servers, DevFault::answer(200, "{}"), 1);
        QCOMPARE(run(*api, Operation::Servers), QStringLiteral("ok"));
    }

    void transportFailuresAreUnavailable() {
        // An untrusted certificate.
        HttpAccessRepository untrusted(m_service->apiBaseUrl(), {}, AccessApiTimings{2s});
        QCOMPARE(run(untrusted, Operation::Login), QStringLiteral("accessUnavailable"));
        // The TLS handshake fails before any HTTP is sent, so the email and password never reach a
        // service whose certificate is not trusted.
        QCOMPARE(m_service->requestCount(Endpoint::Login), 0);

        // The connection dropped without an answer (Qt resends once on a fresh connection when
        // a kept-alive one closes before answering, so every attempt is dropped).
        m_service->scriptFault(Endpoint::Login, DevFault{.dropConnection = true});
        QCOMPARE(run(*m_api, Operation::Login), QStringLiteral("accessUnavailable"));
        // The drop was scripted without a use count, so it stays in force until it is cleared.
        m_service->clearFaults();

        // A body shorter than its declared length.
        DevFault shortBody = DevFault::answer(200, "{}");
        // Only two of the promised 50 bytes arrive. "{}" would be a complete answer to a logout,
        // so success here would mean that the truncation went unnoticed. Closing the connection
        // ends the wait at once; otherwise the timeout would produce the same key.
        shortBody.declaredLength = 50;
        shortBody.closeAfterAnswer = true;
        m_service->scriptFault(Endpoint::Logout, shortBody, 1);
        QCOMPARE(run(*m_api, Operation::Logout), QStringLiteral("accessUnavailable"));

        // Nobody listening any more.
        const QString base = m_service->apiBaseUrl();
        m_service->stop();
        auto api = apiFor(base, 2s);
        QCOMPARE(run(*api, Operation::Login), QStringLiteral("accessUnavailable"));
    }

    void ignoresTheSystemProxy() {
        // Sets a proxy for the whole process at a local port where no proxy is expected, so a
        // client that used it could not reach the service.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
        const QString result = run(*m_api, Operation::Login);
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave the proxy set for the tests that follow.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QCOMPARE(result, QStringLiteral("ok"));
    }

    void closedClientSendsNothing() {
        m_api->close();
        for (Operation op : {Operation::Login, Operation::Refresh, Operation::Logout,
                             Operation::Servers, Operation::Connect, Operation::Revoke}) {
            // After close an operation can still be called and awaited. It ends with the same key
            // as an outage, so callers need no separate case for it.
            QCOMPARE(run(*m_api, op), QStringLiteral("accessUnavailable"));
        }
        QVERIFY(m_service->requests().isEmpty());
    }

    void standByFailsAtOnce() {
        // Takes no base address, certificate or timeout, so it can stand in where no usable
        // service address exists.
        UnavailableAccessRepository api;
        for (Operation op : {Operation::Login, Operation::Refresh, Operation::Logout,
                             Operation::Servers, Operation::Connect, Operation::Revoke}) {
            QCOMPARE(run(api, op), QStringLiteral("accessUnavailable"));
        }
    }

    void concurrentRequestsAreIndependent() {
        const AccessSession session = await(m_api->login(kEmail, kPassword, thisDevice()));
        // Only the delay is set, so the service still gives its real answer, 200 ms later.
        DevFault slow;
        slow.delay = 200ms;
        m_service->scriptFault(Endpoint::Servers, slow);
        // A task starts running when it is created, so the three requests overlap although none
        // has been awaited yet. The last is awaited first and fails; that must not disturb the two
        // before it.
        auto first = m_api->getServers(session.token);
        auto second = m_api->connectServer(session.token, QStringLiteral("de-1"));
        auto third = m_api->getServers(QStringLiteral("wrong token"));
        QCOMPARE(failureOf(std::move(third)), QStringLiteral("sessionRevoked"));
        QCOMPARE(await(std::move(first)).size(), 4);
        QVERIFY(!await(std::move(second)).vlessUri.isEmpty());
    }

    void errorTextsCarryNoSecrets() {
        const AccessSession session = await(m_api->login(kEmail, kPassword, thisDevice()));
        const auto link = await(m_api->connectServer(session.token, QStringLiteral("de-1")));
        // A VLESS link carries the UUID in its user part, so QUrl::userName returns it.
        const QString uuid = QUrl(link.vlessUri).userName();
        // Every string contains the empty string, so an empty UUID would make the search below
        // fail for the wrong reason.
        QVERIFY(!uuid.isEmpty());
        // A connect answer that fails to read, echoing secrets in mistyped members.
        const ordered_json echo{{"serverId", "de-1"},
                                {"vlessUri", ordered_json::array({link.vlessUri.toStdString()})},
                                {"token", session.token.toStdString()}};
        // The link is wrapped in a list, which gives vlessUri the wrong type while its text is
        // still in the answer. An error that quoted the value or the whole body would reveal it.
        m_service->scriptFault(Endpoint::Connect,
                               DevFault::answer(200, QByteArray::fromStdString(echo.dump())));
        try {
            await(m_api->connectServer(session.token, QStringLiteral("de-1")));
            QFAIL("read a mistyped connect result");
        } catch (const TypeError &e) {
            for (const QString &secret : {uuid, session.token, kPassword}) {
                // message() and what() are separate accessors and could differ, so both are
                // searched for each secret.
                QVERIFY(!e.message().contains(secret));
                QVERIFY(!QString::fromUtf8(e.what()).contains(secret));
            }
        }
    }

private:
    // Declared before the client so that, if cleanup has not run, the client is still destroyed
    // first.
    std::unique_ptr<DevService> m_service;
    std::unique_ptr<HttpAccessRepository> m_api;

    // Trusts the certificate of m_service, so that service has to exist. composesPathsBelowTheBase
    // also connects to a second DevService this way, which works only while both present
    // certificates from the same authority. The 12 s default is for tests that do not depend on
    // the timeout; the others pass a shorter one.
    std::unique_ptr<HttpAccessRepository>
    apiFor(const QString &base, std::chrono::milliseconds timeout = std::chrono::seconds(12)) {
        return std::make_unique<HttpAccessRepository>(
            base, QList<QSslCertificate>{m_service->caCertificate()}, AccessApiTimings{timeout});
    }
};

// Provides the QCoreApplication whose event loop the network requests and the awaited tasks depend
// on, without needing a display.
QTEST_GUILESS_MAIN(AccessRepositoryTest)
#include "test_access_repository.moc"
