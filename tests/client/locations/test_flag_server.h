/*
 * Answers each connection with one scripted response over TLS and records the request it got. The
 * certificates are prepared or made once per process, and each server loads them and listens on a
 * free local port. A new connection goes from acceptAll() to onRead(), which collects the header,
 * asks the handler and starts the response; pump() then writes the body and is called again as the
 * socket drains. All this happens in signal handlers, so the thread that owns the server must run
 * an event loop.
 */
#pragma once

// A small HTTPS/1.1 server for tests: a throw-away CA made with the openssl program, one
// scripted answer per request, and control over declared lengths, extra bytes and stalls.
// Bodies can be generated while they are sent, so a large answer costs no memory.

#include "support/prepared_certificates.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvel::testing {

// Holds the request line and headers only; a request body is not parsed.
struct HttpRequest {
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
    // The name may be given in any case, and an absent header gives an empty value.
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QUrl url() const { return QUrl(QString::fromLatin1(target)); }
};

// Callers fill this by position, as in {404, {}, {}, {}, -1, {}, -1}, so a new field belongs at
// the end; one put in between would shift their values.
struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Length to announce; none means body.size() (or bodySize for generated bodies); -1 sends
    // no Content-Length and ends the body by closing the connection.
    std::optional<qint64> declaredLength;
    // A generated body of this many bytes; generate(offset, count) gives the bytes at offset.
    qint64 bodySize = -1;
    // It must return at least one and at most count bytes, because pump() keeps asking until
    // bodySize is reached. Set bodySize as well: at -1 no length is announced and no body is sent.
    std::function<QByteArray(qint64 offset, qint64 count)> generate;
    // Sends only this many body bytes, then keeps the connection open without a word.
    qint64 stallAfter = -1;
    // Sends nothing at all, not even the status line.
    bool silent = false;
};

// Certificates shared by every server of the process (openssl runs once).
class TestCertificates {
public:
    // Created on first use. If the constructor throws, the static stays unset and the next call
    // tries again.
    static TestCertificates &instance() {
        static TestCertificates certs;
        return certs;
    }
    const QSslCertificate &ca() const { return m_ca; }
    const QSslCertificate &certificate() const { return m_cert; }
    const QSslKey &key() const { return m_key; }
    QString caFile() const { return m_caFile; }
    // The server's certificate (for 127.0.0.1 and localhost) and key, as PEM files beside it.
    QString certificateFile() const {
        // Found through the folder of the CA file, so prepared certificates need server.pem and
        // server.key beside their CA file too.
        return QFileInfo(m_caFile).dir().filePath(QStringLiteral("server.pem"));
    }
    QString keyFile() const {
        return QFileInfo(m_caFile).dir().filePath(QStringLiteral("server.key"));
    }

    // A client configuration that trusts the test CA besides the system's.
    QSslConfiguration clientConfiguration() const {
        // This is a copy, so the CA is added for this client alone and the process default stays
        // as it was.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(m_ca);
        return config;
    }

private:
    TestCertificates() {
        // Prepared certificates take precedence and openssl is then not run. An error in them
        // throws instead of falling back to making new ones.
        if (const auto prepared = preparedCertificates({QStringLiteral("localhost")})) {
            if (!prepared->error.isEmpty()) {
                throw std::runtime_error(prepared->error.toStdString());
            }
            m_ca = prepared->ca;
            m_cert = prepared->certificate;
            m_key = prepared->key;
            m_caFile = prepared->caFile;
            return;
        }
        m_caFile = QDir(m_dir.path()).filePath(QStringLiteral("ca.pem"));
        const QDir dir(m_dir.path());
        run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key"});
        // The CA signs itself. The CA:TRUE and keyCertSign extensions are what entitle it to sign
        // the server's certificate below.
        run({"req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "30", "-subj",
             "/CN=Orvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign", "-out", "ca.pem"});
        run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key"});
        run({"req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr"});
        QFile ext(dir.filePath("ext.cnf"));
        if (!ext.open(QIODevice::WriteOnly)) {
            throw std::runtime_error("cannot write ext.cnf");
        }
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        // QFile buffers its writes, so the file has to be closed before openssl reads it.
        ext.close();
        run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "30", "-sha256", "-extfile", "ext.cnf", "-out",
             "server.pem"});
        m_ca = QSslCertificate(read("ca.pem"));
        m_cert = QSslCertificate(read("server.pem"));
        m_key = QSslKey(read("server.key"), QSsl::Ec);
        // Qt's certificate and key classes do not throw on bad PEM data but become null, so it is
        // checked here.
        if (m_ca.isNull() || m_cert.isNull() || m_key.isNull()) {
            throw std::runtime_error("test certificates could not be loaded");
        }
    }

    // Runs openssl inside the temporary folder, which is why the arguments can use bare file
    // names. It blocks for up to 30 seconds, and a program that cannot be started throws here as
    // well.
    void run(const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
        }
    }
    QByteArray read(const QString &name) const {
        QFile f(QDir(m_dir.path()).filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read " + name.toStdString());
        }
        return f.readAll();
    }

    // Lives as long as the static instance, so the paths handed out stay valid until the process
    // ends.
    QTemporaryDir m_dir;
    QString m_caFile;
    QSslCertificate m_ca;
    QSslCertificate m_cert;
    QSslKey m_key;
};

class TestHttpsServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    TestHttpsServer() {
        auto &certs = TestCertificates::instance();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certs.certificate());
        config.setPrivateKey(certs.key());
        // The server asks its clients for no certificate; how a client checks the server is not
        // affected.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(config);
        // With QSslServer this signal, unlike newConnection, comes when an encrypted socket is
        // ready to be taken.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server,
                         [this] { acceptAll(); });
        // Port 0 lets the system choose a free port, so several servers can run side by side;
        // port() tells which.
        if (!m_server.listen(QHostAddress::LocalHost, 0)) {
            throw std::runtime_error("test server cannot listen");
        }
    }
    ~TestHttpsServer() {
        m_server.close();
        // The sockets are children of m_server, which is the first member and so is destroyed
        // last. Deleting them here keeps their callbacks from running after the other members are
        // gone.
        for (const auto &conn : m_connections) {
            if (conn->socket) {
                conn->socket->abort();
                delete conn->socket.data();
            }
        }
    }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    quint16 port() const { return m_server.serverPort(); }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }
    const QList<HttpRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Bytes of response bodies written so far (all connections).
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }

private:
    // Shared by the list and the socket's callbacks. The socket deletes itself after
    // disconnecting, so the QPointer may turn null while the connection record lives on.
    struct Connection {
        QPointer<QSslSocket> socket;
        QByteArray input;
        bool answered = false;
        HttpResponse response;
        qint64 sent = 0;
        // Number of body bytes to write, which is less than the body when the response stalls.
        qint64 limit = 0;
        bool closing = false;
    };

    void acceptAll() {
        while (m_server.hasPendingConnections()) {
            auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
            if (!socket) {
                continue;
            }
            auto conn = std::make_shared<Connection>();
            conn->socket = socket;
            m_connections.append(conn);
            QObject::connect(socket, &QIODevice::readyRead, socket, [this, conn] { onRead(conn); });
            QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket,
                             [this, conn] { pump(conn); });
            QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                             [socket] { socket->deleteLater(); });
            // Data may have arrived before readyRead was connected, and no signal would come for
            // it.
            if (socket->bytesAvailable() > 0) {
                onRead(conn);
            }
        }
    }

    void onRead(const std::shared_ptr<Connection> &conn) {
        if (!conn->socket || conn->answered) {
            return;
        }
        // A header may arrive in several parts, so input is collected until the blank line
        // appears.
        conn->input += conn->socket->readAll();
        const qsizetype end = conn->input.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        HttpRequest request;
        const QList<QByteArray> lines = conn->input.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
            }
        }
        m_requests.append(request);
        conn->answered = true;
        conn->response = m_handler ? m_handler(request) : HttpResponse{404, {}, {}, {}, -1, {}, -1};
        startResponse(conn);
    }

    void startResponse(const std::shared_ptr<Connection> &conn) {
        const HttpResponse &r = conn->response;
        if (r.silent) {
            return;
        }
        const qint64 size = r.generate ? r.bodySize : r.body.size();
        // A declared length may differ from the real one: a body of 5 bytes declared as 10 is
        // announced as 10 and then cut off by the close.
        const qint64 declared = r.declaredLength.value_or(size);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " Status\r\n";
        for (const auto &[name, value] : r.headers) {
            head += name + ": " + value + "\r\n";
        }
        if (declared >= 0) {
            head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        conn->socket->write(head);
        // With stallAfter 10 and a body of 80 bytes the limit is 10; a stall point beyond the body
        // is cut to its size.
        conn->limit = r.stallAfter >= 0 ? std::min(r.stallAfter, size) : size;
        pump(conn);
    }

    // Keeps about a megabyte in flight so generated bodies stream instead of piling up.
    void pump(const std::shared_ptr<Connection> &conn) {
        QSslSocket *socket = conn->socket;
        // Bytes written during the handshake can trigger this as well, before there is a response
        // to send.
        if (!socket || !conn->answered || conn->response.silent) {
            return;
        }
        const HttpResponse &r = conn->response;
        constexpr qint64 window = 1 << 20;
        // Both plain and encrypted bytes still queued count. When the window is full the loop
        // ends, and encryptedBytesWritten calls this method again.
        while (conn->sent < conn->limit &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < window) {
            const qint64 count = std::min<qint64>(256 * 1024, conn->limit - conn->sent);
            const QByteArray chunk =
                r.generate ? r.generate(conn->sent, count) : r.body.mid(conn->sent, count);
            socket->write(chunk);
            conn->sent += chunk.size();
            m_bodyBytesSent += chunk.size();
        }
        // A response with a stall never gets here, even when its whole body was sent, so its
        // connection stays open.
        if (conn->sent >= conn->limit && r.stallAfter < 0 && !conn->closing) {
            // Set before disconnecting, because flushing can cause further calls of this method.
            conn->closing = true;
            socket->disconnectFromHost(); // flushes what is still queued first
        }
    }

    QSslServer m_server;
    Handler m_handler;
    QList<HttpRequest> m_requests;
    QList<std::shared_ptr<Connection>> m_connections;
    qint64 m_bodyBytesSent = 0;
};

} // namespace orvel::testing
