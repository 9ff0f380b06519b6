// Checks of the development service's own rules, through plain Qt HTTP requests: the lease
// bound, the device limit, the conditional flag requests and connection reuse.

#include "tools/dev-service/dev_service.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace orvel::dev;
using json = nlohmann::ordered_json;

namespace {

// One finished answer, copied out of the network reply so that it stays usable after the reply is
// deleted. A status of 0 means no HTTP status arrived, as when the connection or TLS handshake
// fails. object() throws on a body that isn't JSON, including an empty one, so the tests mostly
// compare the status before they parse.
struct Reply {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
    json object() const { return json::parse(body.toStdString()); }
};

// Sends requests to one DevService and waits for each answer. It keeps only a reference, so the
// service must outlive it; the tests declare the service first for that reason. The single network
// manager is what lets successive requests share a connection, which keepsConnectionsAlive()
// depends on.
class Client {
public:
    explicit Client(const DevService &service) : m_service(service) {}

    // Turns the asynchronous request into a blocking call: a nested event loop runs until the
    // reply reports that it has finished, by success or by error. HTTP errors such as 401 or 503
    // come back as ordinary replies, so the caller has to compare the status. The path is appended
    // to the base URL and therefore starts with a slash.
    Reply send(const QByteArray &method, const QString &path, const QByteArray &body = {},
               const QList<QPair<QByteArray, QByteArray>> &headers = {}) {
        QNetworkRequest request(QUrl(m_service.baseUrl() + path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The service's CA is added to a copy of the default configuration and set on this request
        // alone, so the process-wide TLS defaults stay unchanged.
        tls.addCaCertificate(m_service.caCertificate());
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        for (const auto &[name, value] : headers) {
            request.setRawHeader(name, value);
        }
        // Null and empty differ here. The default argument is a null array and sends no body at
        // all, as GET and DELETE need, while an empty but non-null array would go through the
        // overload that takes data.
        QNetworkReply *reply = body.isNull() ? m_network.sendCustomRequest(request, method)
                                             : m_network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        // Connecting after the request was sent doesn't miss the signal, because the reply
        // finishes from the event loop, which first gets to run in exec().
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        Reply result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        for (const auto &[name, value] : reply->rawHeaderPairs()) {
            // Names are stored in lower case because HTTP header names ignore case, so lookups in
            // the tests must use lower case too, as in "content-length".
            result.headers.insert(name.toLower(), value);
        }
        // The body, status and headers have been copied by now. Without this the reply would live
        // until the network manager is destroyed.
        reply->deleteLater();
        return result;
    }

    // Signs a device in and returns the raw reply, so that a test can also expect a refusal. The
    // device id is the part that tells devices apart; name, platform and last-seen time are the
    // same for every call.
    Reply login(const QString &email, const QString &password, const QString &deviceId) {
        const json body{{"email", email.toStdString()},
                        {"password", password.toStdString()},
                        {"device",
                         {{"id", deviceId.toStdString()},
                          {"name", "PC"},
                          {"platform", "windows"},
                          {"lastSeenAt", "2030-01-01T00:00:00.000Z"}}}};
        return send("POST", QStringLiteral("/v1/sessions"), QByteArray::fromStdString(body.dump()));
    }

private:
    const DevService &m_service;
    QNetworkAccessManager m_network;
};

// Reads an ISO 8601 time with its milliseconds, so comparisons are exact to the millisecond. Text
// in another shape gives an invalid date, which doesn't equal the valid one it is compared with; a
// JSON value that isn't a string throws.
QDateTime parsed(const json &value) {
    return QDateTime::fromString(QString::fromStdString(value.get<std::string>()),
                                 Qt::ISODateWithMs);
}

const QString kEmail = QStringLiteral("a@example.org");
const QString kPassword = QStringLiteral("pw-1");

} // namespace

// Each slot sets up its own service, so accounts, offers and request counts never carry over
// between tests or data rows. A slot whose name ends in _data fills the table for the slot of the
// same name, which Qt Test then runs once per row.
class DevServiceTest : public QObject {
    Q_OBJECT

private slots:
    // The service is asked for a lease of 100000 seconds but must grant 300. Fixing its clock
    // makes the expected times exact, with no tolerance for how long the requests take.
    void leaseEndsAtMost300SecondsAfterServiceTime() {
        DevService service({.leaseSeconds = 100000});
        service.start();
        service.addAccount({.email = kEmail,
                            .password = kPassword,
                            .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(3)});
        // The 10 milliseconds matter: an answer that dropped fractions of a second would not equal
        // this time.
        const QDateTime fixed(QDate(2031, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
        service.setServiceTime(fixed);
        Client client(service);
        const Reply login = client.login(kEmail, kPassword, QStringLiteral("d1"));
        QCOMPARE(login.status, 200);
        const json session = login.object();
        QCOMPARE(parsed(session["serverTime"]), fixed);
        QCOMPARE(parsed(session["leaseExpiresAt"]), fixed.addSecs(300));

        service.setLeaseSeconds(60);
        // Two minutes later with a 60 second lease, the refresh has to count from the moved clock:
        // 120 + 60 = 180 seconds after the fixed time. That is below the bound of 300, so here the
        // configured length applies unchanged.
        service.advanceServiceTime(std::chrono::minutes(2));
        const Reply refresh = client.send(
            "POST", QStringLiteral("/v1/session/refresh"), "{}",
            {{"Authorization",
              "Bearer " + QByteArray::fromStdString(session["token"].get<std::string>())}});
        QCOMPARE(refresh.status, 200);
        const json renewed = refresh.object();
        QCOMPARE(parsed(renewed["serverTime"]), fixed.addSecs(120));
        QCOMPARE(parsed(renewed["leaseExpiresAt"]), fixed.addSecs(180));
    }

    // The strict mode: a spent token after every refresh, a challenge with a 401, chunked and
    // compressed bodies, and dates in the other ISO 8601 shapes.
    void strictModeAnswersLikeARealServer() {
        DevService service({.strict = true});
        service.start();
        service.addAccount({.email = kEmail,
                            .password = kPassword,
                            .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(3)});
        Client client(service);
        const Reply login = client.login(kEmail, kPassword, QStringLiteral("d1"));
        QCOMPARE(login.status, 200);
        // The request sets no Accept-Encoding of its own, so Qt offers gzip and unpacks the body
        // itself. That is why object() below reads plain JSON while the headers still show how the
        // answer was sent.
        QCOMPARE(login.headers.value("transfer-encoding"), QByteArray("chunked"));
        QCOMPARE(login.headers.value("content-encoding"), QByteArray("gzip"));
        QVERIFY(!login.headers.contains("content-length"));
        const json session = login.object();
        // Checks only how a date is written, not which moment it names. The patterns are anchored
        // at both ends, so extra characters fail too.
        const auto shaped = [&](const char *member, const char *pattern) {
            const QString value = QString::fromStdString(session[member].get<std::string>());
            return QRegularExpression(QString::fromLatin1(pattern)).match(value).hasMatch();
        };
        // Three shapes in one answer: the basic form without separators, such as 20310506T070809Z;
        // six fractional digits with a +02:00 offset; and no fraction with an offset of -05:30,
        // which isn't a whole hour. A client that reads only one shape would fail on the others.
        QVERIFY(shaped("expiresAt", R"(^\d{8}T\d{6}Z$)"));
        QVERIFY(shaped("serverTime", R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+02:00$)"));
        QVERIFY(shaped("leaseExpiresAt", R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-05:30$)"));

        const QByteArray first = QByteArray::fromStdString(session["token"].get<std::string>());
        const Reply refresh = client.send("POST", QStringLiteral("/v1/session/refresh"), "{}",
                                          {{"Authorization", "Bearer " + first}});
        QCOMPARE(refresh.status, 200);
        const QByteArray second =
            QByteArray::fromStdString(refresh.object()["token"].get<std::string>());
        QVERIFY(second != first);
        // Replays the token that the refresh has just spent. The answer must carry a Bearer
        // challenge and the code "revoked", and the last request of this test shows that the
        // replay didn't end the session, since the second token still refreshes.
        const Reply spent = client.send("POST", QStringLiteral("/v1/session/refresh"), "{}",
                                        {{"Authorization", "Bearer " + first}});
        QCOMPARE(spent.status, 401);
        QVERIFY(spent.headers.value("www-authenticate").startsWith("Bearer "));
        QCOMPARE(QString::fromStdString(spent.object()["code"].get<std::string>()),
                 QStringLiteral("revoked"));
        QCOMPARE(client
                     .send("POST", QStringLiteral("/v1/session/refresh"), "{}",
                           {{"Authorization", "Bearer " + second}})
                     .status,
                 200);
    }

    // Walks the device limit from both sides: ten ids fit, the eleventh is refused, a known id is
    // let in although the account is full, and a sign-out makes room for the id refused before.
    void holdsTenDevicesPerAccount() {
        DevService service;
        service.start();
        service.addAccount({.email = kEmail,
                            .password = kPassword,
                            .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(3)});
        Client client(service);
        QByteArray firstToken;
        for (int i = 0; i < 10; ++i) {
            const Reply reply = client.login(kEmail, kPassword, QStringLiteral("d%1").arg(i));
            QCOMPARE(reply.status, 200);
            // The answer to a login already counts the device that is signing in, so the first
            // login lists 1 device and the tenth lists 10.
            QCOMPARE(int(reply.object()["devices"].size()), i + 1);
            if (i == 0) {
                // The token of "d0" is kept, since that device is signed out below to free a slot.
                firstToken = QByteArray::fromStdString(reply.object()["token"].get<std::string>());
            }
        }
        const Reply eleventh = client.login(kEmail, kPassword, QStringLiteral("d10"));
        QCOMPARE(eleventh.status, 403);
        QCOMPARE(QString::fromStdString(eleventh.object()["code"].get<std::string>()),
                 QStringLiteral("device_limit"));
        // A known device signs in again without taking a slot.
        QCOMPARE(client.login(kEmail, kPassword, QStringLiteral("d3")).status, 200);
        QCOMPARE(service.devices(kEmail).size(), 10);

        // Signing one device out frees its slot, and its token is dead.
        QCOMPARE(client
                     .send("DELETE", QStringLiteral("/v1/session"), QByteArray(),
                           {{"Authorization", "Bearer " + firstToken}})
                     .status,
                 204);
        QCOMPARE(client
                     .send("POST", QStringLiteral("/v1/session/refresh"), "{}",
                           {{"Authorization", "Bearer " + firstToken}})
                     .status,
                 401);
        // "d10" was refused above with 403. It now takes the slot "d0" gave up, so the count is 10
        // again, not 11.
        QCOMPARE(client.login(kEmail, kPassword, QStringLiteral("d10")).status, 200);
        QCOMPARE(service.devices(kEmail).size(), 10);
    }

    // Each row is one combination of request headers and the expected status. An empty value means
    // that the header isn't sent. The three dates lie one second apart around the flag's
    // modification time, so the rows test the exact boundary.
    void answersConditionalFlagRequests_data() {
        QTest::addColumn<bool>("sendEtag");
        QTest::addColumn<QByteArray>("ifNoneMatch"); // "ETAG" stands for the flag's own tag
        QTest::addColumn<QByteArray>("ifModifiedSince");
        QTest::addColumn<int>("status");
        const QByteArray same = "Tue, 06 May 2031 07:08:09 GMT";
        const QByteArray later = "Tue, 06 May 2031 07:08:10 GMT";
        const QByteArray earlier = "Tue, 06 May 2031 07:08:08 GMT";
        QTest::newRow("unconditional") << true << QByteArray() << QByteArray() << 200;
        QTest::newRow("matching tag") << true << QByteArray("ETAG") << QByteArray() << 304;
        QTest::newRow("weak matching tag") << true << QByteArray("W/ETAG") << QByteArray() << 304;
        QTest::newRow("tag in a list") << true << QByteArray("\"x\", ETAG") << QByteArray() << 304;
        QTest::newRow("star") << true << QByteArray("*") << QByteArray() << 304;
        QTest::newRow("other tag") << true << QByteArray("\"x\"") << QByteArray() << 200;
        // The date alone would give 304, as the next row shows. With both headers present the tag
        // decides and the date is ignored, so a tag that doesn't match gives the full image.
        QTest::newRow("other tag wins over date") << true << QByteArray("\"x\"") << same << 200;
        QTest::newRow("same date") << true << QByteArray() << same << 304;
        QTest::newRow("later date") << true << QByteArray() << later << 304;
        QTest::newRow("earlier date") << true << QByteArray() << earlier << 200;
        QTest::newRow("unreadable date") << true << QByteArray() << QByteArray("yesterday") << 200;
        // When the flag is served without a tag, even its former tag matches nothing, and the
        // matching date beside it still doesn't count. The next row sends the date alone and gets
        // 304.
        QTest::newRow("tag sent without tags served") << false << QByteArray("ETAG") << same << 200;
        QTest::newRow("date without tags served") << false << QByteArray() << same << 304;
    }

    void answersConditionalFlagRequests() {
        QFETCH(bool, sendEtag);
        QFETCH(QByteArray, ifNoneMatch);
        QFETCH(QByteArray, ifModifiedSince);
        QFETCH(int, status);
        DevService service;
        service.start();
        const QByteArray png = DevService::generatedFlagPng(0x000000, 0xDD0000, 0xFFCE00);
        QVERIFY(png.startsWith("\x89PNG"));
        // The flag is first served with its tag switched on, whatever the row says, because the
        // test has to learn the tag from an answer. The time has 500 milliseconds that an HTTP
        // date can't express: Last-Modified shows second 09, and a request with that very date
        // must still count as unchanged.
        service.setFlag(
            QStringLiteral("de"),
            DevFlag{png, QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9, 500), Qt::UTC), true, true});
        Client client(service);
        const Reply first = client.send("GET", QStringLiteral("/flags/de.png"));
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, png);
        QCOMPARE(first.headers.value("last-modified"), QByteArray("Tue, 06 May 2031 07:08:09 GMT"));
        const QByteArray etag = first.headers.value("etag");
        // A size above 2 means that there is something between the two quotes.
        QVERIFY(etag.startsWith('"') && etag.endsWith('"') && etag.size() > 2);

        // Same image and same time; only the tag switch now follows the row. The tag learned above
        // stays valid for building the request.
        service.setFlag(QStringLiteral("de"),
                        DevFlag{png, QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9, 500), Qt::UTC),
                                sendEtag, true});
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!ifNoneMatch.isEmpty()) {
            // Puts the real tag, quotes included, in place of the placeholder. W/ETAG thus becomes
            // W/ followed by the quoted tag, and rows without the placeholder pass through
            // unchanged. The replacement works on a copy.
            headers.append({"If-None-Match", QByteArray(ifNoneMatch).replace("ETAG", etag)});
        }
        if (!ifModifiedSince.isEmpty()) {
            headers.append({"If-Modified-Since", ifModifiedSince});
        }
        const Reply second = client.send("GET", QStringLiteral("/flags/de.png"), {}, headers);
        QCOMPARE(second.status, status);
        QCOMPARE(second.body, status == 304 ? QByteArray() : png);
        QCOMPARE(client.send("GET", QStringLiteral("/flags/xx.png")).status, 404);
    }

    // The rows are judged against the offer set in decidesUpdates(): latest 1.2.10, minimum 1.1.0.
    // An update is available below the latest version and required below the minimum.
    void decidesUpdates_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("required");
        QTest::addColumn<QString>("file");
        const QString setup = QStringLiteral("OrvelVPN-Setup.exe");
        // Linux downloads the package under the build's download name.
        const QString package = QStringLiteral(ORVEL_DEV_LINUX_PACKAGE);
        QTest::newRow("current") << "windows"
                                 << "1.2.10" << false << false << setup;
        QTest::newRow("newer than offered") << "windows"
                                            << "1.3.0" << false << false << setup;
        // Compared as text, "1.2.9" would sort after "1.2.10" and no update would be offered. The
        // parts must be compared as numbers, where 9 is less than 10.
        QTest::newRow("older, numeric order") << "windows"
                                              << "1.2.9" << true << false << setup;
        QTest::newRow("below minimum") << "windows"
                                       << "1.0.17" << true << true << setup;
        QTest::newRow("build suffix") << "linux"
                                      << "1.2.9+abc" << true << false << package;
        // Version 1.0.0 is below the minimum, yet a platform without an offer gets neither flag
        // set. The manifest still names the Windows setup file.
        QTest::newRow("other platform") << "macos"
                                        << "1.0.0" << false << false << setup;
    }

    void decidesUpdates() {
        QFETCH(QString, platform);
        QFETCH(QString, version);
        QFETCH(bool, available);
        QFETCH(bool, required);
        QFETCH(QString, file);
        DevService service;
        service.start();
        DevUpdate offer;
        offer.latestVersion = QStringLiteral("1.2.10");
        offer.minVersion = QStringLiteral("1.1.0");
        offer.installer = QByteArray("MZ installer bytes");
        service.setUpdate(offer);
        Client client(service);
        const Reply reply = client.send(
            "GET", QStringLiteral("/api/v1/update?platform=%1&version=%2").arg(platform, version));
        QCOMPARE(reply.status, 200);
        const json manifest = reply.object();
        QCOMPARE(manifest["updateAvailable"].get<bool>(), available);
        QCOMPARE(manifest["updateRequired"].get<bool>(), required);
        const QString url = QString::fromStdString(manifest["downloadUrl"].get<std::string>());
        QCOMPARE(url, service.baseUrl() + QStringLiteral("/downloads/") + file);
        QCOMPARE(QString::fromStdString(manifest["fileName"].get<std::string>()), file);
        QCOMPARE(manifest["size"].get<qint64>(), offer.installer.size());
        QCOMPARE(QByteArray::fromStdString(manifest["sha256"].get<std::string>()),
                 QCryptographicHash::hash(offer.installer, QCryptographicHash::Sha256).toHex());
        // The manifest gives a full URL, while send() puts the base URL in front itself, so only
        // the path is passed on. Following the announced link shows that it leads to the
        // installer's bytes.
        const Reply download = client.send("GET", QUrl(url).path());
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, offer.installer);
    }

    // The control path can replace what clients are told to install, so each way of getting the
    // request wrong must leave the offer untouched. Without a configured token the path answers
    // 404, not 401, as if it didn't exist.
    void controlChangesTheOfferOnlyWithTheToken() {
        const QString token = QStringLiteral("0123456789abcdef0123");
        const QByteArray offer =
            R"({"latestVersion":"1.4.0","minVersion":"1.4.0","changelog":"x"})";
        const auto bearer = [](const QString &t) {
            return QList<QPair<QByteArray, QByteArray>>{{"Authorization", "Bearer " + t.toUtf8()}};
        };
        {
            DevService closed; // no token: the path does not exist
            closed.start();
            Client client(closed);
            QCOMPARE(
                client.send("POST", QStringLiteral("/dev/update"), offer, bearer(token)).status,
                404);
        }
        DevServiceOptions options;
        options.controlToken = token;
        DevService service(options);
        service.start();
        DevUpdate current;
        current.installer = QByteArray("MZ kept");
        service.setUpdate(current);
        Client client(service);
        // The first four rows fail on the header: none, a token one character too long, one too
        // short, and the right token without "Bearer". The last three have the right token but a
        // body with no latest version, one that isn't a version, or an array instead of an object.
        const struct {
            QList<QPair<QByteArray, QByteArray>> headers;
            QByteArray body;
            int status;
        } cases[] = {
            {{}, offer, 401},
            {bearer(token + QStringLiteral("0")), offer, 401},
            {bearer(token.left(token.size() - 1)), offer, 401},
            {{{"Authorization", token.toUtf8()}}, offer, 401},
            {bearer(token), R"({"minVersion":"1.4.0"})", 400},
            {bearer(token), R"({"latestVersion":"soon"})", 400},
            {bearer(token), "[]", 400},
        };
        for (const auto &c : cases) {
            QCOMPARE(client.send("POST", QStringLiteral("/dev/update"), c.body, c.headers).status,
                     c.status);
            // The offer was set without a version, so it has the default 1.0.0. Checking after
            // every case shows which refused request changed it.
            QCOMPARE(service.update().latestVersion, QStringLiteral("1.0.0"));
        }
        QCOMPARE(client.send("POST", QStringLiteral("/dev/update"), offer, bearer(token)).status,
                 204);
        QCOMPARE(service.update().latestVersion, QStringLiteral("1.4.0"));
        QCOMPARE(service.update().minVersion, QStringLiteral("1.4.0"));
        // The posted offer has no installer, so the version changes while the earlier bytes stay.
        QCOMPARE(service.update().installer, QByteArray("MZ kept"));
        const json manifest =
            client.send("GET", QStringLiteral("/api/v1/update?platform=linux&version=1.0.0"))
                .object();
        QVERIFY(manifest["updateRequired"].get<bool>());
    }

    // A script outside the process swaps in a real installer file, then announces other
    // values than it serves (the tampered download of the update test).
    void controlServesAnInstallerFile() {
        const QString token = QStringLiteral("0123456789abcdef0123");
        const QList<QPair<QByteArray, QByteArray>> bearer{
            {"Authorization", "Bearer " + token.toUtf8()}};
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("setup.exe")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray installer = QByteArray("MZ") + QByteArray(5000, 'b');
        file.write(installer);
        // Closing writes out the buffered bytes, so the service finds all 5002 of them when it
        // reads the file.
        file.close();
        DevServiceOptions options;
        options.controlToken = token;
        DevService service(options);
        service.start();
        Client client(service);
        // The extra members are pasted in before the closing brace, so a non-empty text must begin
        // with a comma.
        const auto post = [&](const std::string &extra) {
            const std::string body = R"({"latestVersion":"1.5.0")" + extra + "}";
            return client
                .send("POST", QStringLiteral("/dev/update"), QByteArray::fromStdString(body),
                      bearer)
                .status;
        };
        const auto manifest = [&] {
            return client
                .send("GET", QStringLiteral("/api/v1/update?platform=windows&version=1.0.0"))
                .object();
        };
        // Dumping the path as JSON adds the quotes and escapes characters such as backslashes, so
        // it can be pasted into the body as it is.
        const std::string path = json(file.fileName().toStdString()).dump();

        QCOMPARE(post(R"(,"installerFile":)" + path), 204);
        QCOMPARE(manifest()["size"].get<qint64>(), installer.size());
        QCOMPARE(QByteArray::fromStdString(manifest()["sha256"].get<std::string>()),
                 QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
        QCOMPARE(client.send("GET", QStringLiteral("/downloads/OrvelVPN-Setup.exe")).body,
                 installer);

        const std::string other = std::string(64, 'c');
        // The announced hash and size replace the computed ones in the manifest only: it now says
        // 7 bytes, while the download still delivers all 5002.
        QCOMPARE(post(R"(,"installerFile":)" + path + R"(,"sha256":")" + other + R"(","size":7)"),
                 204);
        QCOMPARE(manifest()["sha256"].get<std::string>(), other);
        QCOMPARE(manifest()["size"].get<qint64>(), 7);
        QCOMPARE(client.send("GET", QStringLiteral("/downloads/OrvelVPN-Setup.exe")).body,
                 installer);

        // Refused whole: the offer stays as it was.
        const std::string missing =
            json(dir.filePath(QStringLiteral("none.exe")).toStdString()).dump();
        for (const std::string &bad :
             {R"(,"installerFile":)" + missing, std::string(R"(,"installerFile":5)"),
              std::string(R"(,"sha256":5)"), std::string(R"(,"size":"7")")}) {
            QCOMPARE(post(bad), 400);
            // 7 is the size from the last accepted request, so it shows that a refused body didn't
            // replace the offer in part.
            QCOMPARE(manifest()["size"].get<qint64>(), 7);
        }
    }

    // "pingMs" only where a location has one; the long demo list; failing the next lists.
    void serverListsForTheLocationsSheet() {
        DevServiceOptions options;
        options.controlToken = QStringLiteral("0123456789abcdef0123");
        DevService service(options);
        service.start();
        const DevAccount demo = service.addDemoData(QStringLiteral("1.0.0"), true);
        service.addServer({.id = QStringLiteral("xx"), .pingMs = std::nullopt});
        Client client(service);
        const Reply login = client.login(demo.email, demo.password, QStringLiteral("linux_a"));
        QCOMPARE(login.status, 200);
        const QByteArray token =
            QByteArray::fromStdString(login.object()["token"].get<std::string>());
        const QList<QPair<QByteArray, QByteArray>> auth{{"Authorization", "Bearer " + token}};
        const auto servers = [&] {
            return client.send("GET", QStringLiteral("/v1/servers"), {}, auth);
        };

        const json list = servers().object()["servers"];
        QCOMPARE(list.size(), std::size_t(13)); // twelve ordinary demo locations and "xx"
        int withPing = 0;
        for (const json &item : list) {
            withPing += item.contains("pingMs") ? 1 : 0;
            if (item["id"] == "de-fra") {
                QCOMPARE(item["pingMs"].get<int>(), 28);
            }
            if (item["id"] == "it-mil" || item["id"] == "xx") {
                QVERIFY(!item.contains("pingMs"));
            }
        }
        // Of the 13 locations three have no ping; "it-mil" and "xx" are two of them. The member
        // must be absent, not null or 0, because contains() would also count those.
        QCOMPARE(withPing, 10);
        const json connect =
            client.send("POST", QStringLiteral("/v1/vpn/connect"), R"({"serverId":"xx"})", auth)
                .object();
        QVERIFY(!connect.contains("pingMs"));
        QVERIFY(connect.contains("vlessUri"));

        const QList<QPair<QByteArray, QByteArray>> control{
            {"Authorization", "Bearer " + options.controlToken.toUtf8()}};
        // A negative count, a number given as text and a missing member are all refused. The list
        // request that succeeds further down shows that neither these nor the call without a token
        // made a later list fail.
        for (const QByteArray &body : {QByteArray(R"({"failNext":-1})"),
                                       QByteArray(R"({"failNext":"2"})"), QByteArray("{}")}) {
            QCOMPARE(client.send("POST", QStringLiteral("/dev/servers"), body, control).status,
                     400);
        }
        QCOMPARE(client.send("POST", QStringLiteral("/dev/servers"), R"({"failNext":2})").status,
                 401);
        QCOMPARE(servers().status, 200);
        QCOMPARE(client.send("POST", QStringLiteral("/dev/servers"), R"({"failNext":2})", control)
                     .status,
                 204);
        // The count goes down with each list request: 2 gives two answers of 503, and the third
        // request succeeds without any reset.
        QCOMPARE(servers().status, 503);
        QCOMPARE(servers().status, 503);
        QCOMPARE(servers().status, 200);
    }

    // Builds the two mismatches a downloader must notice: a manifest whose size and hash don't fit
    // the 1000 byte installer, and a download that announces fewer bytes than it sends.
    void servesMismatchingInstallers() {
        DevService service;
        service.start();
        DevUpdate offer;
        offer.latestVersion = QStringLiteral("2.0.0");
        offer.installer = QByteArray(1000, 'i');
        offer.manifestSize = 999;
        offer.manifestSha256 = QStringLiteral("ab").repeated(32);
        service.setUpdate(offer);
        Client client(service);
        const json manifest =
            client.send("GET", QStringLiteral("/api/v1/update?platform=windows&version=1.0.0"))
                .object();
        QCOMPARE(manifest["size"].get<qint64>(), 999);
        QCOMPARE(QString::fromStdString(manifest["sha256"].get<std::string>()),
                 QStringLiteral("ab").repeated(32));
        DevFault longer;
        longer.declaredLength = 999; // announces the manifest's size, sends one byte more
        longer.closeAfterAnswer = true;
        service.scriptFault(Endpoint::Download, longer, 1);
        const Reply download = client.send("GET", QStringLiteral("/downloads/OrvelVPN-Setup.exe"));
        QCOMPARE(download.headers.value("content-length"), QByteArray("999"));
        QCOMPARE(download.body.size(), 999); // the client stops at the announced length
        // The faulty answer is counted as well, and the count of 1 shows that the client didn't
        // ask again.
        QCOMPARE(service.requestCount(Endpoint::Download), 1);
    }

    // Starts the built program as a separate process and learns what it needs from its printed
    // output. Client can't be used, because it takes a DevService object in this process, so the
    // request is put together by hand with the CA file the program wrote.
    void runsAsAProgram() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess program;
        // Port 0 lets the system choose a free port, so the test doesn't collide with another
        // running service. The real port is then read from the printed address.
        program.start(qEnvironmentVariable("ORVEL_BUILD_DIR") +
                          QStringLiteral("/bin/orvel-dev-service"),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-dir"),
                       dir.filePath(QStringLiteral("state")), QStringLiteral("--ca-out"),
                       dir.filePath(QStringLiteral("ca.pem"))});
        QVERIFY(program.waitForStarted());
        QByteArray out;
        // Output can arrive in pieces, so it is collected until the password label appears. The
        // loop also ends when nothing comes for 15 seconds or the program exits, and the check
        // below then fails and prints what was received.
        while (!out.contains("password:") && program.waitForReadyRead(15000)) {
            out += program.readAllStandardOutput();
        }
        const auto url = QRegularExpression(QStringLiteral("on (https://\\S+)"))
                             .match(QString::fromUtf8(out))
                             .captured(1);
        const auto password = QRegularExpression(QStringLiteral("password: (\\S+)"))
                                  .match(QString::fromUtf8(out))
                                  .captured(1);
        QVERIFY2(!url.isEmpty() && password.size() >= 8, out.constData());
        // For a file of the current user Qt reports the owner's rights twice, as Owner and as
        // User. Equality therefore means that only the owner may read and write, with no rights
        // for group or others.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("state/server.key"))).permissions() ==
                (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("state/ca.key"))));

        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(url + QStringLiteral("/v1/sessions")));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem"))));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const json body{{"email", "demo@orvel.example"},
                        {"password", password.toStdString()},
                        {"device",
                         {{"id", "linux_x"},
                          {"name", "PC"},
                          {"platform", "linux"},
                          {"lastSeenAt", "2030-01-01T00:00:00.000Z"}}}};
        QNetworkReply *reply = network.post(request, QByteArray::fromStdString(body.dump()));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // The status is taken before the reply is deleted, and the program is stopped before the
        // comparison, because a failing QCOMPARE returns from the function at once and would skip
        // whatever follows.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        program.kill();
        program.waitForFinished();
        QCOMPARE(status, 200);
    }

    // Three requests one after another must be counted three times but use one connection. This
    // works because Client waits for each answer before the next request; parallel requests could
    // open more connections.
    void keepsConnectionsAlive() {
        DevService service;
        service.start();
        Client client(service);
        for (int i = 0; i < 3; ++i) {
            const Reply reply = client.send("GET", QStringLiteral("/api/health"));
            QCOMPARE(reply.status, 200);
            QCOMPARE(QString::fromStdString(reply.object()["status"].get<std::string>()),
                     QStringLiteral("ok"));
        }
        QCOMPARE(service.requestCount(Endpoint::Health), 3);
        QCOMPARE(service.openConnections(), 1);
    }
};

// Supplies main() with a core application and no GUI, which is enough for the event loops and
// network classes used here. The moc file is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(DevServiceTest)
#include "test_dev_service.moc"
