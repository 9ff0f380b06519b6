#pragma once

// Loopback stand-ins for the tunnel's far side: an HTTPS server with a test CA and a DNS
// server whose answers a test chooses.

#include "client/tunnel/windows_tunnel_check.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>

namespace orvel::testing {

// A CA and a server certificate for the given names (and 127.0.0.1), made with openssl.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate certificate;
    QSslKey key;
    // Empty on success, else what went wrong.
    QString error;

    static TestCertificates generate(const QStringList &dnsNames);
};

// Answers every request with one status; status 0 accepts and never answers.
class HttpsStub : public QObject {
public:
    HttpsStub(const TestCertificates &certificates, int status);
    quint16 port() const { return m_server.serverPort(); }
    void setStatus(int status) { m_status = status; }
    // Sent after the headers (with its length); empty by default.
    void setBody(QByteArray body) { m_body = std::move(body); }
    // Peer addresses and first request lines seen so far.
    QList<QHostAddress> peers;
    QStringList requests;

private:
    QSslServer m_server;
    int m_status;
    QByteArray m_body;
    std::vector<QPointer<QSslSocket>> m_held;
};

// How the DNS stub answers.
enum class DnsAnswer { ok, nameError, noAnswers, silent, otherPortFirst, wrongId, nameErrorFirst };

class DnsStub : public QObject {
public:
    DnsStub(const QHostAddress &address, DnsAnswer mode);
    quint16 port() const { return m_socket.localPort(); }
    void setMode(DnsAnswer mode) { m_mode = mode; }
    QList<QByteArray> queries;
    QList<QHostAddress> peers;

private:
    void answer();

    QUdpSocket m_socket;
    QUdpSocket m_other;
    DnsAnswer m_mode;
};

// Probe targets on loopback: the DNS stub's port, the two HTTPS stubs' ports (probe A and B) as
// seen from 127.0.0.5, trusting the test CA.
TunnelCheckTargets loopbackTargets(const TestCertificates &certificates, quint16 dnsPort,
                                   quint16 tracePort, quint16 healthPort);

} // namespace orvel::testing
