/*
 * Runs an HTTPS service on the Qt event loop that keeps its accounts, sessions, servers, flags and
 * update offer in memory. Each accepted socket gets a Connection, which cuts requests out of the
 * byte stream, has them classified, records and announces them, and then sends either a scripted
 * fault or the answer of the matching handler. All connections and the public methods share one
 * Impl, so a change made from outside shows in the next answer. Connections hold a plain pointer
 * to that Impl, which is why stop() deletes them before it goes away.
 */
#include "tools/dev-service/dev_service.h"

#include "tools/dev-service/dev_certificates.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimeZone>
#include <QTimer>
#include <QUuid>
#include <QVersionNumber>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace orvel::dev {

using json = nlohmann::ordered_json;

namespace {

// Applies while the blank line that ends the headers has not arrived; past it the request is
// refused with 431.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
// Compared with the declared Content-Length, so an oversized body is refused before it is
// collected.
constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;

// A scripted fault may use any status, so unlisted ones get a neutral phrase and the status line
// stays well formed.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The fraction has three digits even when it is zero, as in 10:00:00.000Z.
QString isoUtc(const QDateTime &time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// The same instant in the other shapes a date member may take, chosen by `shape`.
QString isoShape(const QDateTime &time, int shape) {
    const QDateTime utc = time.toUTC();
    // For 10:00:00.250 UTC the time parts are 100000Z for shape 0, 12:00:00.250000+02:00 for shape
    // 1 and 04:30:00-05:30 for shape 2. Shapes 0 and 2 lose the fraction.
    switch (shape % 3) {
    case 0: // basic form, whole seconds
        return utc.toString(QStringLiteral("yyyyMMddTHHmmss")) + QLatin1Char('Z');
    case 1: { // extended, six fraction digits, two hours east
        const QDateTime east = utc.toOffsetFromUtc(2 * 3600);
        return east.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
               QStringLiteral("000+02:00");
    }
    default: { // extended, no fraction, five and a half hours west
        const QDateTime west = utc.toOffsetFromUtc(-(5 * 3600 + 1800));
        return west.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("-05:30");
    }
    }
}

// Compresses in a single call. An empty result stands for failure, and shapeStrictly() then sends
// the body uncompressed.
QByteArray gzipped(const QByteArray &data) {
    z_stream stream{};
    // 31: a gzip wrapper around the deflate stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    // deflateBound() gives the worst-case size, so one deflate() call with Z_FINISH has room to
    // complete and no output loop is needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))),
                   Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

// Frames a body for chunked transfer, with sizes in hex. A body of 20000 bytes becomes a piece of
// 4000 hex (16384) and one of e20 hex (3616), then the zero chunk that ends it. An empty body
// yields just the zero chunk.
QByteArray chunkedBody(const QByteArray &body) {
    constexpr qsizetype kChunk = 16384;
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += kChunk) {
        const QByteArray piece = body.mid(at, kChunk);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The C locale keeps day and month names in English whatever the system language. HTTP dates carry
// whole seconds, so milliseconds are lost.
QByteArray httpDate(const QDateTime &time) {
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toLatin1();
}

// Accepts the one date form that httpDate() writes. Anything else gives no value, and the flag
// handler then treats the condition as not met.
std::optional<QDateTime> parseHttpDate(const QByteArray &text) {
    QDateTime parsed = QLocale::c().toDateTime(QString::fromLatin1(text).trimmed(),
                                               QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    // The text was read as local time. This relabels the same clock reading as UTC instead of
    // converting it, which would shift it by the local offset.
    parsed.setTimeZone(QTimeZone::utc());
    return parsed;
}

// Returns base64url text without padding, which can stand in headers and URLs unescaped. Three
// bytes make four characters, so 9 bytes give 12.
QString randomToken(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (auto &b : raw) {
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Numeric comparison of dotted versions ("1.0.17" < "1.0.18"); a "+build" tail is ignored.
int compareVersions(const QString &a, const QString &b) {
    // Text that is no version parses to a null number, which sorts below 1.0.17. A client that
    // reports such text is therefore offered the update.
    return QVersionNumber::compare(QVersionNumber::fromString(a.section(QLatin1Char('+'), 0, 0)),
                                   QVersionNumber::fromString(b.section(QLatin1Char('+'), 0, 0)));
}

// The JSON library works on std::string, and its dump() throws on invalid UTF-8; toStdString()
// delivers UTF-8.
std::string text(const QString &value) {
    return value.toStdString();
}

json errorObject(const char *code) {
    return json{{"code", code}};
}

// The file a platform downloads: the Linux package has its own name.
QString downloadFileName(const DevUpdate &update, const QString &platform) {
    if (platform != QLatin1String("linux")) {
        return update.fileName;
    }
    // Without a name of its own, the package falls back to the one fixed at build time.
    return update.linuxFileName.isEmpty() ? QStringLiteral(ORVEL_DEV_LINUX_PACKAGE)
                                          : update.linuxFileName;
}

} // namespace

// The switch has no default, so a compiler can warn when a new endpoint is missing here. Until it
// is added, such a value is reported as "other".
QString endpointName(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::Login:
        return QStringLiteral("sessions");
    case Endpoint::Refresh:
        return QStringLiteral("session/refresh");
    case Endpoint::Logout:
        return QStringLiteral("session");
    case Endpoint::Servers:
        return QStringLiteral("servers");
    case Endpoint::Connect:
        return QStringLiteral("vpn/connect");
    case Endpoint::RevokeDevice:
        return QStringLiteral("devices");
    case Endpoint::Flag:
        return QStringLiteral("flag");
    case Endpoint::Update:
        return QStringLiteral("update");
    case Endpoint::Download:
        return QStringLiteral("download");
    case Endpoint::Health:
        return QStringLiteral("health");
    case Endpoint::Trace:
        return QStringLiteral("trace");
    case Endpoint::Control:
        return QStringLiteral("control");
    case Endpoint::Other:
        break;
    }
    return QStringLiteral("other");
}

// Returns the first header of that name, ignoring case. An absent header and an empty one look the
// same here, so use hasHeader() where the difference counts.
QByteArray DevRequest::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Lets process() tell a missing Content-Length, which means no body, from an empty one, which is
// an error.
bool DevRequest::hasHeader(const QByteArray &name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// A non-zero status makes handle() send this instead of calling route(), so no session or account
// is touched. The content type travels in the fault's headers, because the answer built from a
// fault has none of its own.
DevFault DevFault::answer(int status, QByteArray body, QByteArray contentType) {
    DevFault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.headers.append({QByteArrayLiteral("Content-Type"), std::move(contentType)});
    return fault;
}

// Sets no body, so send() declares a length of zero unless the fault is changed further.
DevFault DevFault::redirect(int status, const QByteArray &location) {
    DevFault fault;
    fault.status = status;
    fault.headers.append({QByteArrayLiteral("Location"), location});
    return fault;
}

// send() writes the complete head and then falls silent with the connection open, so a client sees
// headers arrive and waits for the body.
DevFault DevFault::stall() {
    DevFault fault;
    fault.stallAfterHeaders = true;
    return fault;
}

// Builds valid JSON of exactly `size` bytes. The frame takes 10 bytes, so 100 gives 90 filler
// characters; any size below 10 still gives the 10-byte frame.
QByteArray DevFault::paddedJsonObject(qint64 size) {
    const QByteArray head = "{\"pad\":\"";
    const QByteArray tail = "\"}";
    const qint64 fill = std::max<qint64>(0, size - head.size() - tail.size());
    return head + QByteArray(fill, 'x') + tail;
}

// 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so the text looks like a JSON
// object but is not valid UTF-8.
QByteArray DevFault::invalidUtf8Object() {
    return QByteArray("{\"code\":\"bad \xC3\x28 text\"}");
}

// --- the HTTP side ---------------------------------------------------------------------------

struct Answer {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool noBody = false; // 204 / 304
    // Set in strict mode. send() then frames the body in chunks and leaves out Content-Length.
    bool chunked = false;
};

class Connection;

struct DevService::Impl {
    // Set by the DevService constructor; used to emit the signal, to build download links and to
    // store a new update offer.
    DevService *q;
    DevServiceOptions options;
    std::unique_ptr<QSslServer> server;
    DevCertificates certificates;
    // Connections delete themselves, which turns their entries to null. accept() and
    // openConnections() clear those out.
    QList<QPointer<Connection>> connections;

    // Refers to its account by email, not by pointer, because the account list may move its
    // elements when it grows. The email is the account's stored spelling, which dropSessions()
    // compares exactly.
    struct Session {
        QString token;
        QString email;
        QString deviceId;
    };
    struct Account {
        DevAccount data;
        QList<DevDevice> devices;
    };
    QList<Account> accounts;
    QList<Session> sessions;
    QList<DevServer> servers;
    QMap<QString, DevFlag> flags;
    DevUpdate update;
    // Hashed once per offer: a large installer takes seconds, and checks come often.
    std::string installerSha256;
    // Extra files by the name that follows /downloads/. The current installer wins over an entry
    // of the same name.
    QMap<QString, QByteArray> downloads;
    struct Scripted {
        DevFault fault;
        // A positive number counts down to removal; a negative one keeps the fault until it is
        // cleared.
        int remaining = -1;
    };
    QMap<Endpoint, Scripted> faults;
    QList<DevRequest> requests;
    // While this is set the service clock stands still and moves only through the public time
    // methods.
    std::optional<QDateTime> fixedTime;
    QString realityPublicKey = randomToken(32); // 43 base64url characters
    // Setting the top bit guarantees 16 hex digits. Without it, a value below 2^60 would print
    // shorter.
    QString realityShortId = QString::fromLatin1(
        QByteArray::number(QRandomGenerator::system()->generate64() | (quint64(1) << 63), 16));

    QDateTime now() const { return fixedTime ? *fixedTime : QDateTime::currentDateTimeUtc(); }

    // Compares emails trimmed and in lower case, so " Demo@X" finds "demo@x". The pointer leads
    // into the list and must not be kept across a change of it.
    Account *findAccount(const QString &email) {
        const QString wanted = email.trimmed().toLower();
        for (auto &account : accounts) {
            if (account.data.email.trimmed().toLower() == wanted) {
                return &account;
            }
        }
        return nullptr;
    }

    // Expects the literal "Bearer " with its seven characters, then the exact token. The pointer
    // is stale once a session is added or dropped, so handlers copy what they need later.
    Session *findSession(const DevRequest &request) {
        const QByteArray authorization = request.header("Authorization");
        if (!authorization.startsWith("Bearer ")) {
            return nullptr;
        }
        const QString token = QString::fromUtf8(authorization.mid(7));
        for (auto &session : sessions) {
            if (session.token == token) {
                return &session;
            }
        }
        return nullptr;
    }

    // An empty device id drops every session of the account. Pointers from findSession() must not
    // be used after this call.
    void dropSessions(const QString &email, const QString &deviceId) {
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [&](const Session &s) {
                                          return s.email == email &&
                                                 (deviceId.isEmpty() || s.deviceId == deviceId);
                                      }),
                       sessions.end());
    }

    Endpoint classify(const QString &method, const QString &path) const;
    Answer route(const DevRequest &request, const QByteArray &peer);
    Answer sessionAnswer(Account &account, const QString &token, const QString &deviceId);
    Answer login(const DevRequest &request);
    Answer refresh(const DevRequest &request);
    Answer logout(const DevRequest &request);
    Answer listServers(const DevRequest &request);
    Answer connect(const DevRequest &request);
    Answer revokeDevice(const DevRequest &request);
    Answer flag(const DevRequest &request);
    Answer updateManifest(const DevRequest &request);
    Answer download(const DevRequest &request);
    Answer control(const DevRequest &request);
    QString vlessLink(const DevServer &server, const Account &account) const;
    // Brings the configured path to one form with a leading slash and a single slash before the
    // version: "api/" becomes /api/v1/, and both "" and "/" become /v1/.
    QString apiPrefix() const {
        QString base = options.apiBasePath;
        while (base.endsWith(QLatin1Char('/'))) {
            base.chop(1);
        }
        if (!base.isEmpty() && !base.startsWith(QLatin1Char('/'))) {
            base.prepend(QLatin1Char('/'));
        }
        return base + QStringLiteral("/v1/");
    }
    void accept();
};

namespace {

Answer jsonAnswer(int status, const json &body) {
    Answer answer;
    answer.status = status;
    answer.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    answer.body = QByteArray::fromStdString(body.dump());
    return answer;
}

Answer emptyAnswer(int status) {
    Answer answer;
    answer.status = status;
    answer.noBody = true;
    return answer;
}

// Parsing without exceptions turns malformed input into a discarded value. Arrays, numbers and the
// like are refused too, so handlers can look up members without a further type check.
std::optional<json> parseBody(const DevRequest &request) {
    json body = json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return std::nullopt;
    }
    return body;
}

bool isText(const json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// Call isText() first: a missing key or a value of another type throws here.
QString textOf(const json &object, const char *key) {
    return QString::fromStdString(object.at(key).get<std::string>());
}

// The "device" member of a sign-in or refresh: an object with text id, name and platform.
std::optional<DevDevice> readDevice(const json &body, const QDateTime &now) {
    const auto it = body.find("device");
    if (it == body.end() || !it->is_object() || !isText(*it, "id") || !isText(*it, "name") ||
        !isText(*it, "platform")) {
        return std::nullopt;
    }
    // The caller's clock becomes the last-seen time. An empty name or platform is accepted; an
    // empty id is not, since devices are matched by id.
    DevDevice device{textOf(*it, "id"), textOf(*it, "name"), textOf(*it, "platform"), now};
    if (device.id.isEmpty()) {
        return std::nullopt;
    }
    return device;
}

} // namespace

// Owns one TLS socket and serves its requests strictly one after another. Later requests wait in
// the buffer, so answers keep the order of their questions even if one is delayed. The object
// deletes itself when the socket disconnects.
class Connection : public QObject {
public:
    Connection(QSslSocket *socket, DevService::Impl *impl) : m_socket(socket), m_impl(impl) {
        // Makes the socket a child, so deleting the connection also deletes the socket.
        socket->setParent(this);
        connect(socket, &QIODevice::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
        // Covers errors that leave the socket unconnected. If the disconnected signal arrives as
        // well, the second deleteLater() does no harm, because the object is deleted once.
        connect(socket, &QAbstractSocket::errorOccurred, this, [this](auto) {
            if (m_socket->state() == QAbstractSocket::UnconnectedState) {
                deleteLater();
            }
        });
        // Bytes that came in before readyRead was connected raise no new signal, so one read is
        // queued by hand.
        QTimer::singleShot(0, this, &Connection::onReadyRead);
    }

    // Cuts the connection without a goodbye. The flag goes up first, so signals raised by abort()
    // cannot start another request, and deletion is deferred because handle() may still be on the
    // stack.
    void shut() {
        m_stalled = true;
        m_socket->abort();
        deleteLater();
    }

private:
    void onReadyRead() {
        // Input after a stall is read and discarded, which keeps the socket's buffer from growing.
        if (m_stalled) {
            m_socket->readAll();
            return;
        }
        m_buffer += m_socket->readAll();
        process();
    }

    // Answers a request that could not be parsed. Where the next request begins is then unknown,
    // so the connection has to close. The body says bad_request whatever the status.
    void fail(int status) {
        Answer answer = jsonAnswer(status, errorObject("bad_request"));
        m_stalled = true; // nothing more is read from this connection
        send(answer, DevFault{}, true);
    }

    // Takes complete requests from the buffer until one is unfinished, one is still being answered
    // or the connection has stalled. An unfinished request consumes nothing and is parsed again
    // from its start when more bytes arrive.
    void process() {
        while (!m_busy && !m_stalled) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > kMaxHeaderBytes) {
                    fail(431);
                }
                return;
            }
            const QList<QByteArray> lines = m_buffer.left(end).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            // The split is on single spaces, so a doubled space gives a fourth part and is
            // refused.
            if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
                fail(400);
                return;
            }
            DevRequest request;
            request.method = requestLine[0];
            request.target = requestLine[1];
            qint64 length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // Refuses lines without a colon as well as lines with an empty name.
                if (colon <= 0) {
                    fail(400);
                    return;
                }
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            // The end of a body is found by Content-Length alone, so a chunked request could not
            // be separated from the one after it.
            if (request.hasHeader("Transfer-Encoding")) {
                fail(501);
                return;
            }
            if (request.hasHeader("Content-Length")) {
                bool ok = false;
                length = request.header("Content-Length").toLongLong(&ok);
                if (!ok || length < 0) {
                    fail(400);
                    return;
                }
                if (length > kMaxBodyBytes) {
                    fail(413);
                    return;
                }
            }
            // Counts the headers, the four bytes of the blank line and the body. If the headers
            // end at 100 and 20 body bytes are declared, 124 bytes must be present.
            if (m_buffer.size() < end + 4 + length) {
                return;
            }
            request.body = m_buffer.mid(end + 4, length);
            // Bytes beyond this request stay, as they belong to the next one sent on the same
            // connection.
            m_buffer.remove(0, end + 4 + length);
            const qsizetype query = request.target.indexOf('?');
            // The encoded path is kept next to the decoded one, because after decoding an escaped
            // slash in a device id looks like a separator.
            request.rawPath = query < 0 ? request.target : request.target.left(query);
            request.path = QUrl::fromPercentEncoding(request.rawPath);
            if (query >= 0) {
                request.query = QUrlQuery(QString::fromUtf8(request.target.mid(query + 1)));
            }
            const bool http10 = requestLine[2] == "HTTP/1.0";
            const QByteArray connectionHeader = request.header("Connection").toLower();
            // HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 connections
            // close unless it asks for keep-alive.
            m_closeAfter = connectionHeader.contains("close") ||
                           (http10 && !connectionHeader.contains("keep-alive"));
            m_busy = true;
            handle(std::move(request));
        }
    }

    void handle(DevRequest request) {
        request.endpoint = m_impl->classify(QString::fromLatin1(request.method), request.path);
        // Recorded before the signal and before any fault, so a listener finds the request in the
        // list and dropped or failed ones are counted too.
        m_impl->requests.append(request);
        // A listener may stop or destroy the service; this connection then goes with it.
        QPointer<DevService> service(m_impl->q);
        QPointer<Connection> self(this);
        emit m_impl->q->requestReceived(request);
        // The listener's slot may have run stop(), so the Impl pointer must not be used before
        // this check has passed.
        if (!service || !self || m_stalled) {
            return;
        }
        DevFault fault;
        bool scripted = false;
        if (auto it = m_impl->faults.find(request.endpoint); it != m_impl->faults.end()) {
            // Copied before the entry can be erased below.
            fault = it->fault;
            scripted = true;
            // A fault scripted for 2 uses goes from 2 to 1 on the first request and is erased on
            // the second, which still receives it.
            if (it->remaining > 0 && --it->remaining == 0) {
                m_impl->faults.erase(it);
            }
        }
        // No byte of an answer has been written at this point, so the client sees a bare
        // disconnect.
        if (scripted && fault.dropConnection) {
            shut();
            return;
        }
        Answer answer;
        // With status 0 the request is handled normally, and the fault contributes only its delay,
        // headers, length or stall.
        if (scripted && fault.status != 0) {
            answer.status = fault.status;
            answer.body = fault.body;
            answer.noBody = fault.status == 204 || fault.status == 304;
        } else {
            answer = m_impl->route(request, m_socket->peerAddress().toString().toLatin1());
        }
        if (request.method == "HEAD") {
            answer.noBody = true;
        }
        // These faults count or announce plain body bytes. Compression would change the count, and
        // chunked framing would leave out the declared length.
        const bool shapedByFault = scripted && (fault.declaredLength || fault.stallAfterHeaders ||
                                                fault.stallAfterBodyBytes >= 0);
        if (m_impl->options.strict && !shapedByFault) {
            shapeStrictly(answer, request);
        }
        if (fault.delay.count() > 0) {
            // The answer and the fault are captured by value because this function returns first.
            // With the connection as context, the timer is cancelled if the connection is deleted.
            // The busy flag stays set, so no later request overtakes this one.
            QTimer::singleShot(fault.delay, this, [this, answer, fault]() { send(answer, fault); });
        } else {
            send(answer, fault);
        }
    }

    // What a real server adds: a challenge with every 401, compression when asked for, and
    // bodies whose length is only known at their end.
    static void shapeStrictly(Answer &answer, const DevRequest &request) {
        // Done before the early return below, so a 401 without a body carries the challenge too.
        if (answer.status == 401) {
            answer.headers.append(
                qMakePair(QByteArray("WWW-Authenticate"),
                          QByteArray(R"(Bearer realm="orvel", error="invalid_token")")));
        }
        if (answer.noBody || answer.body.isEmpty()) {
            return;
        }
        // Everything after a semicolon is dropped, so "gzip;q=0.8" counts as gzip.
        const QList<QByteArray> accepted = request.header("Accept-Encoding").toLower().split(',');
        const bool gzip = std::any_of(accepted.cbegin(), accepted.cend(), [](const QByteArray &c) {
            return c.trimmed().split(';').value(0).trimmed() == "gzip";
        });
        // As servers are set up: text is compressed, pictures and installers are not.
        const bool text =
            std::any_of(answer.headers.cbegin(), answer.headers.cend(), [](const auto &h) {
                return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0 &&
                       (h.second.startsWith("application/json") || h.second.startsWith("text/"));
            });
        // A scripted body stays uncompressed: its content type is still in the fault's headers,
        // which send() merges later.
        if (gzip && text) {
            const QByteArray packed = gzipped(answer.body);
            // An empty result means that compression failed, and the plain body is kept without
            // the encoding header.
            if (!packed.isEmpty()) {
                answer.body = packed;
                answer.headers.append(
                    qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
                answer.headers.append(qMakePair(QByteArray("Vary"), QByteArray("Accept-Encoding")));
            }
        }
        answer.chunked = true;
    }

    // Writes one answer and decides what becomes of the connection: it stalls, closes or goes on
    // to the next request.
    void send(const Answer &answer, const DevFault &fault, bool forceClose = false) {
        // A negative declared length leaves out Content-Length, so closing is the only way to show
        // where the body ends.
        const bool closeAfter = forceClose || m_closeAfter || fault.closeAfterAnswer ||
                                (fault.declaredLength && *fault.declaredLength < 0);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                          reasonPhrase(answer.status) + "\r\n";
        head += "Server: orvel-dev-service\r\n";
        head += "Date: " + httpDate(QDateTime::currentDateTimeUtc()) + "\r\n";
        QList<QPair<QByteArray, QByteArray>> headers = answer.headers;
        for (const auto &extra : fault.headers) {
            // A fault's header replaces those of the same name, earlier ones from the same fault
            // included, so the last one given wins.
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [&](const auto &h) {
                                             return h.first.compare(extra.first,
                                                                    Qt::CaseInsensitive) == 0;
                                         }),
                          headers.end());
            headers.append(extra);
        }
        for (const auto &[name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
        const QByteArray body = answer.noBody    ? QByteArray()
                                : answer.chunked ? chunkedBody(answer.body)
                                                 : answer.body;
        if (answer.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!answer.noBody || answer.status != 304) {
            // The declared length may differ from the real one. Announcing 50 for a body of 10
            // bytes leaves the client waiting for 40 more.
            const qint64 declared = fault.declaredLength.value_or(body.size());
            // A 204 goes out without a length, and the condition above already excludes a 304.
            if (declared >= 0 && !(answer.noBody && answer.status == 204)) {
                head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
            }
        }
        head += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";
        m_socket->write(head);
        if (fault.stallAfterHeaders) {
            // The busy flag is left set as well, so no further request is served while the client
            // waits.
            m_stalled = true;
            return;
        }
        if (fault.stallAfterBodyBytes >= 0) {
            // With a limit of 5, the client gets five bytes of a longer body and then silence; the
            // declared length still covers the whole.
            m_socket->write(body.left(fault.stallAfterBodyBytes));
            m_stalled = true;
            return;
        }
        m_socket->write(body);
        m_busy = false;
        if (closeAfter) {
            m_stalled = true;
            // Bytes already written are sent before the socket closes, unlike with the abort in
            // shut().
            m_socket->disconnectFromHost();
            return;
        }
        // Queued instead of called, because send() may be running inside the loop of process().
        // After a delayed answer this call is what picks up requests that waited in the buffer.
        QTimer::singleShot(0, this, &Connection::process);
    }

    QSslSocket *m_socket;
    // Not owned. It stays valid because the service deletes its connections before its Impl.
    DevService::Impl *m_impl;
    // Bytes received but not yet taken as a request; may hold part of one or several.
    QByteArray m_buffer;
    // True from the moment a request is taken until its answer is fully written.
    bool m_busy = false;
    // Once true it stays true: input is discarded and no request is processed any more.
    bool m_stalled = false;
    // Computed anew from the headers of each parsed request.
    bool m_closeAfter = false;
};

// Takes all waiting sockets, since one signal may stand for several.
void DevService::Impl::accept() {
    while (server && server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(server->nextPendingConnection());
        if (!socket) {
            continue;
        }
        connections.append(QPointer<Connection>(new Connection(socket, this)));
        connections.removeAll(QPointer<Connection>());
    }
}

// Decides the endpoint from method and decoded path, with fixed paths first. An API path with the
// wrong method falls through to Other and is answered with 404, not 405. Update, health and trace
// match with any method.
Endpoint DevService::Impl::classify(const QString &method, const QString &path) const {
    if (path == QLatin1String("/api/v1/update")) {
        return Endpoint::Update;
    }
    if (path == QLatin1String("/api/health")) {
        return Endpoint::Health;
    }
    if (path == QLatin1String("/cdn-cgi/trace")) {
        return Endpoint::Trace;
    }
    // Without a control token these paths count as Other, so the service answers as if they did
    // not exist.
    if ((path == QLatin1String("/dev/update") || path == QLatin1String("/dev/servers")) &&
        method == QLatin1String("POST") && !options.controlToken.isEmpty()) {
        return Endpoint::Control;
    }
    // The added slash keeps a path that merely begins with the same letters from matching.
    if (path.startsWith(options.flagPath + QLatin1Char('/'))) {
        return Endpoint::Flag;
    }
    if (path.startsWith(QLatin1String("/downloads/"))) {
        return Endpoint::Download;
    }
    const QString prefix = apiPrefix();
    if (!path.startsWith(prefix)) {
        return Endpoint::Other;
    }
    const QString rest = path.mid(prefix.size());
    if (rest == QLatin1String("sessions") && method == QLatin1String("POST")) {
        return Endpoint::Login;
    }
    if (rest == QLatin1String("session/refresh") && method == QLatin1String("POST")) {
        return Endpoint::Refresh;
    }
    if (rest == QLatin1String("session") && method == QLatin1String("DELETE")) {
        return Endpoint::Logout;
    }
    if (rest == QLatin1String("servers") && method == QLatin1String("GET")) {
        return Endpoint::Servers;
    }
    if (rest == QLatin1String("vpn/connect") && method == QLatin1String("POST")) {
        return Endpoint::Connect;
    }
    if (rest.startsWith(QLatin1String("devices/")) && method == QLatin1String("DELETE")) {
        return Endpoint::RevokeDevice;
    }
    return Endpoint::Other;
}

// Calls the handler for the endpoint that classify() stored in the request. Anything without a
// handler gets a 404.
Answer DevService::Impl::route(const DevRequest &request, const QByteArray &peer) {
    switch (request.endpoint) {
    case Endpoint::Login:
        return login(request);
    case Endpoint::Refresh:
        return refresh(request);
    case Endpoint::Logout:
        return logout(request);
    case Endpoint::Servers:
        return listServers(request);
    case Endpoint::Connect:
        return connect(request);
    case Endpoint::RevokeDevice:
        return revokeDevice(request);
    case Endpoint::Flag:
        return flag(request);
    case Endpoint::Update:
        return updateManifest(request);
    case Endpoint::Download:
        return download(request);
    case Endpoint::Control:
        return control(request);
    case Endpoint::Health:
        return jsonAnswer(200, json{{"status", "ok"}, {"time", text(isoUtc(now()))}});
    case Endpoint::Trace: {
        // Plain text with one key=value pair per line. The host, address, time and user agent
        // vary; the other values are fixed text.
        Answer answer;
        answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
        answer.body = "fl=dev\nh=" + request.header("Host") + "\nip=" + peer +
                      "\nts=" + QByteArray::number(now().toSecsSinceEpoch()) +
                      "\nvisit_scheme=https\nuag=" + request.header("User-Agent") +
                      "\ncolo=DEV\nhttp=http/1.1\nloc=XX\ntls=TLSv1.3\nwarp=off\n";
        return answer;
    }
    case Endpoint::Other:
        break;
    }
    return jsonAnswer(404, errorObject("not_found"));
}

// Builds the common reply of sign-in and refresh. The session and device must be stored
// beforehand, as the device list is read from the account here.
Answer DevService::Impl::sessionAnswer(Account &account, const QString &token,
                                       const QString &deviceId) {
    // Read once, so the lease end is exactly serverTime plus the lease.
    const QDateTime served = now();
    json devices = json::array();
    for (const auto &device : account.devices) {
        devices.push_back(json{{"id", text(device.id)},
                               {"name", text(device.name)},
                               {"platform", text(device.platform)},
                               {"lastSeenAt", text(isoUtc(device.lastSeenAt))}});
    }
    const int lease = std::clamp(options.leaseSeconds, 1, 300);
    // In strict mode the three dates use three different ISO forms, so a client that can parse
    // just one of them fails on the others. The device dates keep the plain form.
    const auto date = [this](const QDateTime &time, int shape) {
        return text(options.strict ? isoShape(time, shape) : isoUtc(time));
    };
    json body{{"token", text(token)},
              {"deviceId", text(deviceId)},
              {"expiresAt", date(account.data.subscriptionEnd, 0)},
              {"serverTime", date(served, 1)},
              {"leaseExpiresAt", date(served.addSecs(lease), 2)},
              {"devices", std::move(devices)},
              {"email", text(account.data.email)}};
    // The member is left out entirely, not sent as null, when the account has no key.
    if (account.data.accessKey) {
        body["accessKey"] = text(*account.data.accessKey);
    }
    return jsonAnswer(200, body);
}

// Checks run from shape to rights: malformed input gives 400, wrong credentials 401, a ban or a
// full device list 403. Nothing is stored until all have passed.
Answer DevService::Impl::login(const DevRequest &request) {
    const auto body = parseBody(request);
    if (!body || !isText(*body, "email") || !isText(*body, "password")) {
        return jsonAnswer(400, errorObject("invalid_request"));
    }
    const auto device = readDevice(*body, now());
    if (!device) {
        return jsonAnswer(400, errorObject("invalid_request"));
    }
    Account *account = findAccount(textOf(*body, "email"));
    // An unknown email and a wrong password give the same answer, so the reply does not tell which
    // of them was wrong.
    if (!account || account->data.password != textOf(*body, "password")) {
        return jsonAnswer(401, errorObject("invalid_credentials"));
    }
    if (account->data.banned) {
        return jsonAnswer(403, errorObject("account_banned"));
    }
    auto known = std::find_if(account->devices.begin(), account->devices.end(),
                              [&](const DevDevice &d) { return d.id == device->id; });
    if (known == account->devices.end()) {
        // The limit applies to new devices only: with ten registered an eleventh is refused, while
        // any of the ten can still sign in.
        if (account->devices.size() >= 10) {
            return jsonAnswer(403, errorObject("device_limit"));
        }
        account->devices.append(*device);
    } else {
        *known = *device;
    }
    // A new sign-in replaces the device's earlier sessions.
    dropSessions(account->data.email, device->id);
    const QString token = QStringLiteral("ovt_") + randomToken(32);
    sessions.append(Session{token, account->data.email, device->id});
    return sessionAnswer(*account, token, device->id);
}

// Renews a session if its token, account and device all still exist. Clients see the same
// "revoked" code whichever of them is gone.
Answer DevService::Impl::refresh(const DevRequest &request) {
    Session *session = findSession(request);
    if (!session) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    Account *account = findAccount(session->email);
    if (!account) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    if (account->data.banned) {
        return jsonAnswer(403, errorObject("account_banned"));
    }
    auto known = std::find_if(account->devices.begin(), account->devices.end(),
                              [&](const DevDevice &d) { return d.id == session->deviceId; });
    if (known == account->devices.end()) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    // The body is optional, and one that cannot be read is ignored. A readable device must be the
    // session's own; it then updates the stored name and platform.
    if (const auto body = parseBody(request)) {
        if (const auto device = readDevice(*body, now())) {
            if (device->id != session->deviceId) {
                return jsonAnswer(401, errorObject("revoked"));
            }
            *known = *device;
        }
    }
    known->lastSeenAt = now();
    // Outside strict mode the same token is returned. In strict mode the session is changed in
    // place, so a repeated request with the old token gets a 401.
    if (options.strict) {
        // The token just used is spent.
        session->token = QStringLiteral("ovt_") + randomToken(32);
    }
    const Session copy = *session;
    return sessionAnswer(*account, copy.token, copy.deviceId);
}

// Ends the session and also removes its device from the account, which frees a place under the
// device limit.
Answer DevService::Impl::logout(const DevRequest &request) {
    Session *session = findSession(request);
    if (!session) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    // A copy, because dropSessions() erases the element that the pointer leads to while its values
    // are still in use.
    const Session copy = *session;
    if (Account *account = findAccount(copy.email)) {
        account->devices.erase(
            std::remove_if(account->devices.begin(), account->devices.end(),
                           [&](const DevDevice &d) { return d.id == copy.deviceId; }),
            account->devices.end());
    }
    dropSessions(copy.email, copy.deviceId);
    return emptyAnswer(204);
}

Answer DevService::Impl::listServers(const DevRequest &request) {
    Session *session = findSession(request);
    if (!session) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    Account *account = findAccount(session->email);
    if (account && account->data.banned) {
        return jsonAnswer(403, errorObject("account_banned"));
    }
    // Reserve routes are listed only for clients that ask with the exact value 1; other clients do
    // not learn of them.
    const bool withReserve = request.header("X-Orvel-Reserve-Routes") == "1";
    json list = json::array();
    for (const auto &server : servers) {
        if (!server.reserveRoute.isEmpty() && !withReserve) {
            continue;
        }
        json item{{"id", text(server.id)},
                  {"countryCode", text(server.countryCode)},
                  {"countryName", text(server.countryName)},
                  {"cityName", text(server.cityName)},
                  {"flag", text(server.countryCode.toLower())},
                  {"host", text(server.host)},
                  {"port", server.port}};
        // A server without a measured latency is sent without the member.
        if (server.pingMs) {
            item["pingMs"] = *server.pingMs;
        }
        if (!server.reserveRoute.isEmpty()) {
            item["reserveRoute"] = text(server.reserveRoute);
        }
        list.push_back(std::move(item));
    }
    return jsonAnswer(200, json{{"servers", std::move(list)}});
}

QString DevService::Impl::vlessLink(const DevServer &server, const Account &account) const {
    // A link set on the server is passed on as it stands, without the account's id.
    if (!server.vlessUri.isEmpty()) {
        return server.vlessUri;
    }
    // IPv6 addresses need brackets, or their colons would run into the port: ::1 becomes [::1].
    const QString host = server.host.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(server.host)
                             : server.host;
    // The name ends up in the link's fragment, so it is percent-encoded: New York becomes
    // New%20York. Without a city the country is used.
    const QString name = QString::fromLatin1(
        QUrl::toPercentEncoding(server.cityName.isEmpty() ? server.countryName : server.cityName));
    const QString start = QStringLiteral("vless://%1@%2:%3?encryption=none")
                              .arg(account.data.vlessUuid, host)
                              .arg(server.port);
    if (server.reserveRoute == QLatin1String("websocket")) {
        return start +
               QStringLiteral("&security=tls&sni=%1&fp=chrome&type=ws&path=%2Fws&host=%1#%2")
                   .arg(server.host, name);
    }
    // The key and short id are drawn once per service object, so its servers without a link of
    // their own or a websocket route share them.
    return start + QStringLiteral("&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
                                  "&fp=chrome&pbk=%1&sid=%2&type=tcp#%3")
                       .arg(realityPublicKey, realityShortId, name);
}

// Hands out a connection link. The body is checked before the subscription, so a malformed request
// gets a 400 even on an expired account.
Answer DevService::Impl::connect(const DevRequest &request) {
    Session *session = findSession(request);
    if (!session) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    Account *account = findAccount(session->email);
    if (!account) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    if (account->data.banned) {
        return jsonAnswer(403, errorObject("account_banned"));
    }
    const auto body = parseBody(request);
    if (!body || !isText(*body, "serverId")) {
        return jsonAnswer(400, errorObject("invalid_request"));
    }
    // The end itself no longer counts as valid: when both times are equal, the subscription has
    // expired.
    if (account->data.subscriptionEnd <= now()) {
        return jsonAnswer(403, errorObject("subscription_expired"));
    }
    const QString id = textOf(*body, "serverId");
    const auto server = std::find_if(servers.begin(), servers.end(),
                                     [&](const DevServer &s) { return s.id == id; });
    if (server == servers.end()) {
        return jsonAnswer(404, errorObject("server_not_found"));
    }
    json answer{{"serverId", text(server->id)},
                {"countryName", text(server->countryName)},
                {"cityName", text(server->cityName)},
                {"flag", text(server->countryCode.toLower())}};
    if (server->pingMs) {
        answer["pingMs"] = *server->pingMs;
    }
    answer["vlessUri"] = text(vlessLink(*server, *account));
    answer["expiresAt"] = text(isoUtc(account->data.subscriptionEnd));
    return jsonAnswer(200, std::move(answer));
}

Answer DevService::Impl::revokeDevice(const DevRequest &request) {
    Session *session = findSession(request);
    if (!session) {
        return jsonAnswer(401, errorObject("revoked"));
    }
    // Copied because the device to revoke may be the caller's own, in which case dropSessions()
    // erases this very session.
    const QString email = session->email;
    const QByteArray prefix = apiPrefix().toUtf8() + "devices/";
    const QByteArray segment = request.rawPath.mid(prefix.size());
    // Tested on the encoded text: an id a/b has to arrive as a%2Fb, while a plain slash means a
    // longer, unknown path.
    if (segment.isEmpty() || segment.contains('/')) {
        return jsonAnswer(404, errorObject("not_found"));
    }
    const QString deviceId = QUrl::fromPercentEncoding(segment);
    if (Account *account = findAccount(email)) {
        account->devices.erase(std::remove_if(account->devices.begin(), account->devices.end(),
                                              [&](const DevDevice &d) { return d.id == deviceId; }),
                               account->devices.end());
    }
    // Signs the device out as well. An unknown device id also ends in 204, so repeating the
    // request does no harm.
    dropSessions(email, deviceId);
    return emptyAnswer(204);
}

Answer DevService::Impl::flag(const DevRequest &request) {
    // Skips the flag path and the slash after it; "de.png" is then cut to the key "de".
    QString name = request.path.mid(options.flagPath.size() + 1);
    if (!name.endsWith(QLatin1String(".png")) || request.method != "GET") {
        return jsonAnswer(404, errorObject("not_found"));
    }
    name.chop(4);
    const auto it = flags.constFind(name);
    if (it == flags.constEnd()) {
        return jsonAnswer(404, errorObject("not_found"));
    }
    const DevFlag &flag = *it;
    // The tag is derived from the picture's bytes, so it changes with the picture and stays the
    // same when identical bytes are set again.
    const QByteArray etag =
        '"' + QCryptographicHash::hash(flag.png, QCryptographicHash::Sha256).toHex().left(20) + '"';
    // HTTP dates have no fraction. A picture changed at 10:00:00.250 would otherwise be newer than
    // the 10:00:00 a client sends back, and would be sent again each time.
    QDateTime modified = flag.lastModified.toUTC();
    modified.setTime(
        QTime(modified.time().hour(), modified.time().minute(), modified.time().second()));
    Answer answer;
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
    answer.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
    if (flag.sendEtag) {
        answer.headers.append({"ETag", etag});
    }
    if (flag.sendLastModified) {
        answer.headers.append({"Last-Modified", httpDate(modified)});
    }
    bool notModified = false;
    if (request.hasHeader("If-None-Match")) {
        // If-Modified-Since is ignored when If-None-Match is present.
        if (flag.sendEtag) {
            for (QByteArray candidate : request.header("If-None-Match").split(',')) {
                candidate = candidate.trimmed();
                // Weak tags are compared by their value alone, so W/"abc" matches "abc".
                if (candidate.startsWith("W/")) {
                    candidate = candidate.mid(2);
                }
                if (candidate == etag || candidate == "*") {
                    notModified = true;
                }
            }
        }
    } else if (request.hasHeader("If-Modified-Since") && flag.sendLastModified) {
        const auto since = parseHttpDate(request.header("If-Modified-Since"));
        // A date that does not parse leaves the condition unmet, and the whole picture is sent.
        notModified = since && modified <= *since;
    }
    // The headers collected so far, such as ETag, go out with the 304 as well.
    if (notModified) {
        answer.status = 304;
        answer.noBody = true;
        return answer;
    }
    answer.body = flag.png;
    return answer;
}

// Describes the current offer from the client's point of view. With latest 1.0.18 and minimum
// 1.0.10, a client at 1.0.12 has an update available, and one at 1.0.9 is required to take it.
Answer DevService::Impl::updateManifest(const DevRequest &request) {
    const QString platform = request.query.queryItemValue(QStringLiteral("platform"));
    const QString version = request.query.queryItemValue(QStringLiteral("version"));
    if (request.method != "GET" || platform.isEmpty() || version.isEmpty()) {
        return jsonAnswer(400, errorObject("invalid_request"));
    }
    // An unlisted platform still gets a complete 200 answer, with both flags false.
    const bool known = update.platforms.contains(platform);
    const QString fileName = downloadFileName(update, platform);
    const bool available = known && compareVersions(update.latestVersion, version) > 0;
    const bool required = available && !update.minVersion.isEmpty() &&
                          compareVersions(version, update.minVersion) < 0;
    // The default link points back to this service, so it contains the port that is really in use.
    const QString url = update.downloadUrl.isEmpty()
                            ? q->baseUrl() + QStringLiteral("/downloads/") + fileName
                            : update.downloadUrl;
    json body{{"updateRequired", required},
              {"updateAvailable", available},
              {"platform", text(platform)},
              {"latestVersion", text(update.latestVersion)},
              {"minVersion",
               update.minVersion.isEmpty() ? json(nullptr) : json(text(update.minVersion))}};
    if (!update.title.isEmpty()) {
        body["title"] = text(update.title);
    }
    if (!update.message.isEmpty()) {
        body["message"] = text(update.message);
    }
    body["downloadUrl"] = text(url);
    body["changelog"] = text(update.changelog);
    body["fileName"] = text(fileName);
    // An announced hash has priority over the installer's own, so the manifest can disagree with
    // the served file on purpose. With neither, the member is null. The size follows the same
    // order.
    if (update.manifestSha256) {
        body["sha256"] = text(*update.manifestSha256);
    } else if (!update.installer.isEmpty()) {
        body["sha256"] = installerSha256;
    } else {
        body["sha256"] = nullptr;
    }
    if (update.manifestSize) {
        body["size"] = *update.manifestSize;
    } else if (!update.installer.isEmpty()) {
        body["size"] = update.installer.size();
    } else {
        body["size"] = nullptr;
    }
    return jsonAnswer(200, body);
}

Answer DevService::Impl::download(const DevRequest &request) {
    const QString name = request.path.mid(QStringLiteral("/downloads/").size());
    QByteArray body;
    // The installer is served under both its general and its Linux name, with the same bytes.
    // While there is no installer, these names are looked up in the extra files.
    const bool offered =
        name == update.fileName || name == downloadFileName(update, QStringLiteral("linux"));
    if (offered && !update.installer.isEmpty()) {
        body = update.installer;
    } else if (downloads.contains(name)) {
        body = downloads.value(name);
    } else {
        return jsonAnswer(404, errorObject("not_found"));
    }
    Answer answer;
    answer.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    answer.body = body;
    return answer;
}

Answer DevService::Impl::control(const DevRequest &request) {
    const QByteArray expected = "Bearer " + options.controlToken.toUtf8();
    const QByteArray given = request.header("Authorization");
    // Compared in full whatever the first difference, so timing tells nothing of the token.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    if (difference != 0) {
        return jsonAnswer(401, errorObject("unauthorized"));
    }
    const std::optional<json> body = parseBody(request);
    if (request.path == QLatin1String("/dev/servers")) {
        // {"failNext": 2} makes the next two server-list requests fail with 503, and 0 ends the
        // failures at once. The range is checked in 64 bits before the value is narrowed to int.
        const json *failNext = body && body->is_object() && body->contains("failNext")
                                   ? &body->at("failNext")
                                   : nullptr;
        if (!failNext || !failNext->is_number_integer() || failNext->get<qint64>() < 0 ||
            failNext->get<qint64>() > 100) {
            return jsonAnswer(400, errorObject("invalid_request"));
        }
        const int times = static_cast<int>(failNext->get<qint64>());
        if (times == 0) {
            faults.remove(Endpoint::Servers);
        } else {
            faults.insert(Endpoint::Servers,
                          Scripted{DevFault::answer(503, R"({"code":"unavailable"})"), times});
        }
        return emptyAnswer(204);
    }
    // Reads `body` without checking it, so it may be called only where a body is known to exist.
    // The test below relies on the left side of || being evaluated first.
    const auto field = [&](const char *key) {
        return isText(*body, key) ? textOf(*body, key) : QString();
    };
    if (!body || QVersionNumber::fromString(field("latestVersion")).isNull()) {
        return jsonAnswer(400, errorObject("invalid_request"));
    }
    // "installerFile" names a local file to serve as the installer from now on; "sha256" and
    // "size" make the manifest announce other values than the served file's (a tampered
    // download). Without them the installer stays and only the announcement changes.
    QByteArray installer = update.installer;
    if (body->contains("installerFile")) {
        QFile file(field("installerFile"));
        if (!isText(*body, "installerFile") || !file.open(QIODevice::ReadOnly)) {
            return jsonAnswer(400, errorObject("invalid_request"));
        }
        installer = file.readAll();
    }
    std::optional<QString> sha256;
    if (body->contains("sha256")) {
        if (!isText(*body, "sha256")) {
            return jsonAnswer(400, errorObject("invalid_request"));
        }
        sha256 = field("sha256");
    }
    std::optional<qint64> size;
    if (body->contains("size")) {
        const json &value = body->at("size");
        if (!value.is_number_integer()) {
            return jsonAnswer(400, errorObject("invalid_request"));
        }
        size = value.get<qint64>();
    }
    // Starting from a copy keeps the file names, platforms and download link. The text members are
    // overwritten even when absent, so leaving out minVersion clears the minimum.
    DevUpdate next = update;
    next.latestVersion = field("latestVersion");
    next.minVersion = field("minVersion");
    next.title = field("title");
    next.message = field("message");
    next.changelog = field("changelog");
    next.installer = installer;
    // Without "sha256" or "size" an earlier override is removed, and the manifest tells the
    // installer's real values again.
    next.manifestSha256 = sha256;
    next.manifestSize = size;
    q->setUpdate(std::move(next));
    return emptyAnswer(204);
}

// --- public side -----------------------------------------------------------------------------

DevService::DevService(DevServiceOptions options, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->q = this;
    d->options = std::move(options);
    // Keeps the lease between 1 and 300 seconds, as setLeaseSeconds() does.
    d->options.leaseSeconds = std::clamp(d->options.leaseSeconds, 1, 300);
}

// Runs while the Impl still exists, because the connections refer to it until they are deleted.
DevService::~DevService() {
    stop();
}

// Does nothing if the service is already listening. Throws std::runtime_error when the
// certificates cannot be made or the address cannot be bound.
void DevService::start() {
    if (isListening()) {
        return;
    }
    // Without a folder of its own, the service uses the set shared by the process, which saves
    // running openssl again for the same names.
    d->certificates =
        d->options.certificateDir.isEmpty()
            ? DevCertificates::shared(d->options.certificateNames)
            : DevCertificates::generate(d->options.certificateDir, d->options.certificateNames);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(d->certificates.certificate);
    tls.setPrivateKey(d->certificates.key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The connection code understands HTTP/1.x, so nothing newer is offered during the handshake.
    tls.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    d->server = std::make_unique<QSslServer>();
    d->server->setSslConfiguration(tls);
    d->server->setHandshakeTimeout(10000);
    QObject::connect(d->server.get(), &QTcpServer::pendingConnectionAvailable, this,
                     [this]() { d->accept(); });
    // Port 0 lets the system pick a free one, which port() then reports.
    if (!d->server->listen(d->options.address, d->options.port)) {
        // The text is fetched before the reset destroys the server that holds it. After the
        // failure start() can be tried again.
        const auto message = d->server->errorString().toStdString();
        d->server.reset();
        throw std::runtime_error("dev service cannot listen: " + message);
    }
}

// Closes the port and all connections, but keeps accounts, sessions, faults and recorded requests,
// so a later start() continues with them.
void DevService::stop() {
    if (!d->server) {
        return;
    }
    d->server->close();
    for (const auto &connection : d->connections) {
        if (connection) {
            connection->shut();
            // shut() merely schedules the deletion, and the event loop may not run again before
            // the Impl is gone. Deleting at once also cancels pending timers.
            delete connection.data();
        }
    }
    d->connections.clear();
    d->server.reset();
}

bool DevService::isListening() const {
    return d->server && d->server->isListening();
}

// Gives 0 while stopped, so links built from it are of use only after start().
quint16 DevService::port() const {
    return d->server ? d->server->serverPort() : 0;
}

QString DevService::baseUrl() const {
    QString host = d->options.address.toString();
    if (d->options.address == QHostAddress::Any || d->options.address == QHostAddress::AnyIPv4) {
        host = QStringLiteral("127.0.0.1");
    } else if (d->options.address.protocol() == QAbstractSocket::IPv6Protocol) {
        host = QStringLiteral("[%1]").arg(host);
    }
    return QStringLiteral("https://%1:%2").arg(host).arg(port());
}

QString DevService::apiBaseUrl() const {
    return baseUrl() + d->options.apiBasePath;
}

QString DevService::flagBaseUrl() const {
    return baseUrl() + d->options.flagPath;
}

// Before start() nothing is loaded, so this makes or reuses the shared set. A later start()
// without a certificate folder then uses the same one.
QSslCertificate DevService::caCertificate() const {
    if (d->certificates.ca.isNull()) {
        return DevCertificates::shared(d->options.certificateNames).ca;
    }
    return d->certificates.ca;
}

QString DevService::caCertificateFile() const {
    if (d->certificates.caFile.isEmpty()) {
        return DevCertificates::shared(d->options.certificateNames).caFile;
    }
    return d->certificates.caFile;
}

// An account with the same email gets the new data but keeps its devices. If no id is given a new
// one is drawn, so the links handed out change as well.
void DevService::addAccount(DevAccount account) {
    if (account.vlessUuid.isEmpty()) {
        account.vlessUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    if (Impl::Account *existing = d->findAccount(account.email)) {
        existing->data = std::move(account);
        return;
    }
    d->accounts.append(Impl::Account{std::move(account), {}});
}

std::optional<DevAccount> DevService::account(const QString &email) const {
    if (Impl::Account *found = d->findAccount(email)) {
        return found->data;
    }
    return std::nullopt;
}

// Open sessions are kept. Their next refresh, server list or connect request is answered with
// account_banned.
void DevService::setAccountBanned(const QString &email, bool banned) {
    if (Impl::Account *found = d->findAccount(email)) {
        found->data.banned = banned;
    }
}

void DevService::setSubscriptionEnd(const QString &email, const QDateTime &end) {
    if (Impl::Account *found = d->findAccount(email)) {
        found->data.subscriptionEnd = end.toUTC();
    }
}

// Replaces a device with the same id and does not apply the limit of ten that sign-in enforces. An
// unknown account is ignored.
void DevService::addDevice(const QString &email, DevDevice device) {
    Impl::Account *found = d->findAccount(email);
    if (!found) {
        return;
    }
    if (!device.lastSeenAt.isValid()) {
        device.lastSeenAt = d->now();
    }
    auto it = std::find_if(found->devices.begin(), found->devices.end(),
                           [&](const DevDevice &dev) { return dev.id == device.id; });
    if (it != found->devices.end()) {
        *it = std::move(device);
    } else {
        found->devices.append(std::move(device));
    }
}

QList<DevDevice> DevService::devices(const QString &email) const {
    if (Impl::Account *found = d->findAccount(email)) {
        return found->devices;
    }
    return {};
}

// Ids are not checked for duplicates; connect() takes the first match.
void DevService::addServer(DevServer server) {
    d->servers.append(std::move(server));
}
void DevService::clearServers() {
    d->servers.clear();
}
QList<DevServer> DevService::servers() const {
    return d->servers;
}

QList<QString> DevService::activeTokens() const {
    QList<QString> tokens;
    for (const auto &session : d->sessions) {
        tokens.append(session.token);
    }
    return tokens;
}

// The device stays registered, unlike after a logout: the client gets a 401 but can sign in again
// without using up another place.
void DevService::revokeToken(const QString &token) {
    d->sessions.erase(std::remove_if(d->sessions.begin(), d->sessions.end(),
                                     [&](const Impl::Session &s) { return s.token == token; }),
                      d->sessions.end());
}

void DevService::revokeAllSessions() {
    d->sessions.clear();
}

QDateTime DevService::serviceTime() const {
    return d->now();
}
void DevService::setServiceTime(const QDateTime &time) {
    d->fixedTime = time.toUTC();
}
// Starts from the current service time, so a service on system time is frozen at now plus `by` and
// no longer runs on by itself.
void DevService::advanceServiceTime(std::chrono::milliseconds by) {
    d->fixedTime = d->now().addMSecs(by.count());
}
void DevService::useSystemTime() {
    d->fixedTime.reset();
}
void DevService::setLeaseSeconds(int seconds) {
    d->options.leaseSeconds = std::clamp(seconds, 1, 300);
}

// The key must equal the requested file name without .png, case included; the server list sends
// country codes in lower case. A missing date is filled from the system clock, not the service
// clock.
void DevService::setFlag(const QString &code, DevFlag flag) {
    if (!flag.lastModified.isValid()) {
        flag.lastModified = QDateTime::currentDateTimeUtc();
    }
    d->flags.insert(code, std::move(flag));
}

QByteArray DevService::generatedFlagPng(quint32 top, quint32 middle, quint32 bottom) {
    QImage image(48, 32, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        // The 32 rows split into 11, 11 and 10 for the three stripes.
        const quint32 colour = y < 11 ? top : (y < 22 ? middle : bottom);
        for (int x = 0; x < image.width(); ++x) {
            // The colours come without an alpha byte, so full opacity is added.
            image.setPixel(x, y, 0xFF000000u | colour);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void DevService::removeFlag(const QString &code) {
    d->flags.remove(code);
}
// The one place where the offer is stored, so the hash kept beside it matches the installer.
void DevService::setUpdate(DevUpdate update) {
    d->update = std::move(update);
    d->installerSha256 =
        d->update.installer.isEmpty()
            ? std::string()
            : QCryptographicHash::hash(d->update.installer, QCryptographicHash::Sha256)
                  .toHex()
                  .toStdString();
}
DevUpdate DevService::update() const {
    return d->update;
}
void DevService::setDownload(const QString &fileName, QByteArray body) {
    d->downloads.insert(fileName, std::move(body));
}

// A count of 0 removes the fault, a positive one limits its uses and a negative one keeps it until
// cleared. A new fault replaces the endpoint's earlier one, remaining uses included.
void DevService::scriptFault(Endpoint endpoint, DevFault fault, int times) {
    if (times == 0) {
        d->faults.remove(endpoint);
        return;
    }
    d->faults.insert(endpoint, Impl::Scripted{std::move(fault), times});
}

void DevService::clearFaults(Endpoint endpoint) {
    d->faults.remove(endpoint);
}
void DevService::clearFaults() {
    d->faults.clear();
}

QList<DevRequest> DevService::requests() const {
    return d->requests;
}

QList<DevRequest> DevService::requests(Endpoint endpoint) const {
    QList<DevRequest> found;
    for (const auto &request : d->requests) {
        if (request.endpoint == endpoint) {
            found.append(request);
        }
    }
    return found;
}

// Filters the whole record by copying it, so the cost grows with the number of recorded requests.
int DevService::requestCount(Endpoint endpoint) const {
    return static_cast<int>(requests(endpoint).size());
}

void DevService::clearRequests() {
    d->requests.clear();
}

// A closed connection still counts until the event loop has deleted it, so a caller may have to
// wait for the number to fall.
int DevService::openConnections() const {
    d->connections.removeAll(QPointer<Connection>());
    return static_cast<int>(d->connections.size());
}

// Fills the service with one account, its devices, locations, flags and an offer. The password is
// drawn at random, so the returned account is how the caller learns it.
DevAccount DevService::addDemoData(const QString &currentVersion, bool manyLocations) {
    DevAccount demo;
    demo.email = QStringLiteral("demo@orvel.example");
    demo.password = randomToken(9);
    demo.subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30);
    demo.accessKey = QStringLiteral("ORVEL-DEMO-") + randomToken(6).toUpper();
    addAccount(demo);
    // Two more devices, so the devices dialog has something to list and remove.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    addDevice(demo.email, {.id = QStringLiteral("android_3f9a61c2"),
                           .name = QStringLiteral("Pixel 8"),
                           .platform = QStringLiteral("android"),
                           .lastSeenAt = now.addSecs(-3 * 3600)});
    addDevice(demo.email, {.id = QStringLiteral("win_0b44d7e1"),
                           .name = QStringLiteral("Work laptop"),
                           .platform = QStringLiteral("windows"),
                           .lastSeenAt = now.addDays(-2)});
    // The first six always; the rest only for a long list. A latency of 0 is sent as none.
    const struct {
        const char *id, *code, *country, *city, *route;
        quint32 top, middle, bottom;
        int ping;
        bool many;
    } locations[] = {
        {"de-fra", "de", "Germany", "Frankfurt", "", 0x000000, 0xDD0000, 0xFFCE00, 28, false},
        {"nl-ams", "nl", "Netherlands", "Amsterdam", "", 0xAE1C28, 0xFFFFFF, 0x21468B, 34, false},
        {"fi-hel", "fi", "Finland", "Helsinki", "", 0xFFFFFF, 0x002F6C, 0xFFFFFF, 41, false},
        {"ru-msk", "ru", "Russia", "Moscow", "", 0xFFFFFF, 0x0039A6, 0xD52B1E, 12, false},
        {"de-fra-reality", "de", "Germany", "Frankfurt", "reality", 0, 0, 0, 30, false},
        {"nl-ams-ws", "nl", "Netherlands", "Amsterdam", "websocket", 0, 0, 0, 36, false},
        {"at-vie", "at", "Austria", "Vienna", "", 0xC8102E, 0xFFFFFF, 0xC8102E, 31, true},
        {"be-bru", "be", "Belgium", "Brussels", "", 0x000000, 0xFDDA24, 0xEF3340, 37, true},
        {"ee-tll", "ee", "Estonia", "Tallinn", "", 0x0072CE, 0x000000, 0xFFFFFF, 45, true},
        {"fr-par", "fr", "France", "Paris", "", 0x002395, 0xFFFFFF, 0xED2939, 39, true},
        {"it-mil", "it", "Italy", "Milan", "", 0x009246, 0xFFFFFF, 0xCE2B37, 0, true},
        {"lt-vno", "lt", "Lithuania", "Vilnius", "", 0xFDB913, 0x006A44, 0xC1272D, 48, true},
        {"ch-zrh", "ch", "Switzerland", "Zurich", "", 0xDA291C, 0xFFFFFF, 0xDA291C, 0, true},
        {"us-nyc", "us", "United States", "New York", "", 0xB22234, 0xFFFFFF, 0x3C3B6E, 96, true},
    };
    for (const auto &location : locations) {
        if (location.many && !manyLocations) {
            continue;
        }
        DevServer server;
        server.id = QString::fromLatin1(location.id);
        server.countryCode = QString::fromLatin1(location.code);
        server.countryName = QString::fromLatin1(location.country);
        server.cityName = QString::fromLatin1(location.city);
        server.reserveRoute = QString::fromLatin1(location.route);
        // A table value of 0 becomes no value at all, and the server list then omits the latency.
        server.pingMs = location.ping > 0 ? std::optional<int>(location.ping) : std::nullopt;
        addServer(server);
        // Reserve entries share their country with an ordinary one and have no colours in the
        // table. Setting a flag for them would replace the real one with black.
        if (server.reserveRoute.isEmpty()) {
            setFlag(server.countryCode,
                    DevFlag{generatedFlagPng(location.top, location.middle, location.bottom),
                            QDateTime::currentDateTimeUtc(), true, true});
        }
    }
    // A client that reports currentVersion compares equal to this offer, so it is told that no
    // update is available.
    DevUpdate offer;
    offer.latestVersion = currentVersion;
    setUpdate(offer);
    return demo;
}

} // namespace orvel::dev
