/*
 * Makes the certificates and runs the loopback HTTPS and DNS servers that tunnel checks are
 * pointed at. Certificates come from a prepared set if there is one, else from a chain of openssl
 * commands run in a temporary folder. Both servers work through signals, so they answer only while
 * the test's event loop runs, and they record peers and requests before deciding how to reply.
 * loopbackTargets() joins their ports and the test CA into the targets of a check.
 */
#include "test_tunnel_check_stubs.h"

#include "support/prepared_certificates.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>

namespace orvel::testing {

namespace {

// Returns an empty string on success, else the command with its output. A program that cannot be
// started also makes waitForFinished() return false, so a missing openssl is reported the same
// way. The channels are merged so that text from standard error is part of the message.
QString runOpenssl(const QStringList &args, const QString &dir) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        return QStringLiteral("openssl %1: %2")
            .arg(args.join(' '), QString::fromUtf8(process.readAll()));
    }
    return {};
}

// A file that cannot be opened gives an empty array. generate() notices this later, because a
// certificate or key made from it is null.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificates TestCertificates::generate(const QStringList &dnsNames) {
    TestCertificates result;
    // A prepared set is final: its error is passed on as it is, with no second try through
    // openssl.
    if (const auto prepared = preparedCertificates(dnsNames)) {
        result.ca = prepared->ca;
        result.certificate = prepared->certificate;
        result.key = prepared->key;
        result.error = prepared->error;
        return result;
    }
    // The folder and the keys in it are deleted on return, so everything needed is loaded into
    // memory before then.
    QTemporaryDir temp;
    const QString dir = temp.path();
    QFile ext(temp.filePath("server.ext"));
    QStringList alt;
    for (const QString &name : dnsNames) {
        alt.append("DNS:" + name);
    }
    alt.append(QStringLiteral("IP:127.0.0.1"));
    if (!ext.open(QIODevice::WriteOnly)) {
        result.error = QStringLiteral("cannot write the extension file");
        return result;
    }
    // For probe-a.example and probe-b.example the first line reads
    // subjectAltName=DNS:probe-a.example,DNS:probe-b.example,IP:127.0.0.1.
    ext.write("subjectAltName=" + alt.join(',').toUtf8() +
              "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
    // Closing writes out the buffered text; the last openssl step reads this file from another
    // process.
    ext.close();
    // The order is fixed, as later steps read the files of earlier ones: CA key, self-signed CA
    // certificate, server key, signing request, and the server certificate signed by the CA. File
    // names are relative and resolve through the working directory set in runOpenssl().
    const QList<QStringList> steps = {
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key"},
        {"req", "-x509", "-new", "-key", "ca.key", "-days", "2", "-subj", "/CN=Orvel Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
         "-out", "ca.pem"},
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key"},
        {"req", "-new", "-key", "server.key", "-subj", "/CN=" + dnsNames.value(0), "-out",
         "server.csr"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"},
    };
    // Stops at the first failure and keeps its message. After the last successful step the error
    // is empty, which callers take as success.
    for (const QStringList &step : steps) {
        result.error = runOpenssl(step, dir);
        if (!result.error.isEmpty()) {
            return result;
        }
    }
    result.ca = QSslCertificate(readAll(temp.filePath("ca.pem")));
    result.certificate = QSslCertificate(readAll(temp.filePath("server.pem")));
    // The algorithm has to be named and must agree with the elliptic-curve keys made by ecparam
    // above.
    result.key = QSslKey(readAll(temp.filePath("server.key")), QSsl::Ec);
    if (result.ca.isNull() || result.certificate.isNull() || result.key.isNull()) {
        result.error = QStringLiteral("the generated certificates do not load");
    }
    return result;
}

HttpsStub::HttpsStub(const TestCertificates &certificates, int status) : m_status(status) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificates.certificate);
    tls.setPrivateKey(certificates.key);
    // Clients are not asked for a certificate. This has no effect on the client's own check of the
    // stub.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection())) {
            peers.append(socket->peerAddress());
            connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QIODevice::readyRead, this, [this, socket] {
                // peek() leaves the bytes in the buffer, so a request that arrives in pieces is
                // looked at again from its start when more comes in.
                const QByteArray head = socket->peek(8192);
                if (!head.contains("\r\n\r\n")) {
                    return;
                }
                socket->readAll();
                requests.append(QString::fromLatin1(head.left(head.indexOf("\r\n\r\n"))));
                if (m_status == 0) {
                    // Nothing is sent and the connection stays open, so the client waits. The
                    // QPointer does not own the socket; it turns null once the socket deletes
                    // itself after a disconnect.
                    m_held.emplace_back(socket);
                    return;
                }
                // Location is sent with every status but matters only for redirects.
                // Content-Length is taken from the current body, so setBody() needs no further
                // call.
                socket->write("HTTP/1.1 " + QByteArray::number(m_status) +
                              " Stub\r\nLocation: https://elsewhere.example/\r\nContent-Length: " +
                              QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                              m_body);
                // Closes only after the pending bytes have been written, so the reply is not cut
                // off.
                socket->disconnectFromHost();
            });
        }
    });
    m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
}

DnsStub::DnsStub(const QHostAddress &address, DnsAnswer mode) : m_mode(mode) {
    // Both sockets share the address and get different ports, so a reply from m_other differs from
    // a proper one only in its source port.
    m_socket.bind(address, 0);
    m_other.bind(address, 0);
    connect(&m_socket, &QUdpSocket::readyRead, this, &DnsStub::answer);
}

void DnsStub::answer() {
    while (m_socket.hasPendingDatagrams()) {
        QByteArray query(static_cast<int>(m_socket.pendingDatagramSize()), '\0');
        QHostAddress from;
        quint16 port = 0;
        m_socket.readDatagram(query.data(), query.size(), &from, &port);
        queries.append(query);
        peers.append(from);
        // A DNS header is 12 bytes long, and the edits below reach byte 7. A shorter datagram is
        // recorded but gets no reply.
        if (m_mode == DnsAnswer::silent || query.size() < 12) {
            continue;
        }
        // The query has already been added to the list, so a size of 1 means this is the first: it
        // gets the name error and later ones are answered normally.
        const DnsAnswer mode = m_mode == DnsAnswer::nameErrorFirst
                                   ? (queries.size() == 1 ? DnsAnswer::nameError : DnsAnswer::ok)
                                   : m_mode;
        // Starting from a copy keeps the identifier and the question, which a client compares with
        // what it sent.
        QByteArray reply = query;
        reply[2] = static_cast<char>(0x81);
        // The low four bits of this byte are the response code: 3 for a name error, 0 for success.
        reply[3] = static_cast<char>(mode == DnsAnswer::nameError ? 0x83 : 0x80);
        const bool withAnswer = mode != DnsAnswer::nameError && mode != DnsAnswer::noAnswers;
        // The answer count must agree with whether a record is appended below.
        reply[7] = static_cast<char>(withAnswer ? 1 : 0);
        if (withAnswer) {
            reply.append(QByteArray::fromHex("c00c000100010000003c0004c6120001"));
        }
        if (mode == DnsAnswer::wrongId) {
            // XOR with a non-zero value is sure to change the byte: identifier 0xabcd comes back
            // as 0xab97.
            reply[1] = static_cast<char>(reply[1] ^ 0x5a);
        }
        if (mode == DnsAnswer::otherPortFirst) {
            // The proper reply is still sent below, so the client gets two datagrams with the same
            // content, the stray one sent first.
            m_other.writeDatagram(reply, from, port);
        }
        m_socket.writeDatagram(reply, from, port);
    }
}

TunnelCheckTargets loopbackTargets(const TestCertificates &certificates, quint16 dnsPort,
                                   quint16 tracePort, quint16 healthPort) {
    TunnelCheckTargets targets;
    targets.sourceAddress = QHostAddress(QStringLiteral("127.0.0.5"));
    targets.dnsAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    targets.dnsPort = dnsPort;
    targets.dnsName = QStringLiteral("vpn.orvel.example");
    targets.trace = {
        QUrl(QStringLiteral("https://probe-a.example:%1/cdn-cgi/trace").arg(tracePort)),
        QStringLiteral("127.0.0.1")};
    targets.health = {QUrl(QStringLiteral("https://probe-b.example:%1/api/health").arg(healthPort)),
                      QStringLiteral("127.0.0.1")};
    targets.extraCaCertificates = {certificates.ca};
    return targets;
}

} // namespace orvel::testing
