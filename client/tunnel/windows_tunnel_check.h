#pragma once

// Proves that a started tunnel carries traffic: one DNS query to the core's hijacked DNS
// address and two HTTPS requests, all sent from the TUN adapter's own address, so they can only
// succeed through the core.

#include "client/core/async.h"

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace orvel {

// One HTTPS probe: the request's address (its host is the TLS server name and Host header, its
// port the one connected to) and the host the TCP connection goes to.
struct TunnelProbe {
    QUrl url;
    QString connectHost;
};

// Where the probes go. The defaults are the tunnel's own addresses and the public hosts; tests
// point them at loopback servers.
struct TunnelCheckTargets {
    QHostAddress sourceAddress;
    QHostAddress dnsAddress;
    quint16 dnsPort = 53;
    // The name asked for in the DNS query.
    QString dnsName;
    TunnelProbe trace;
    TunnelProbe health;
    // Trusted besides the system's certificate authorities.
    QList<QSslCertificate> extraCaCertificates;

    static TunnelCheckTargets defaults();
};

class WindowsTunnelCheck {
public:
    explicit WindowsTunnelCheck(std::chrono::milliseconds timeout,
                                TunnelCheckTargets targets = TunnelCheckTargets::defaults());
    ~WindowsTunnelCheck();
    WindowsTunnelCheck(const WindowsTunnelCheck &) = delete;
    WindowsTunnelCheck &operator=(const WindowsTunnelCheck &) = delete;

    // Nothing on success, else "coreTunnelTraffic" (no HTTPS probe answered 200) or
    // "coreTunnelDns". Always ends closed. The check must outlive the returned task.
    QCoro::Task<std::optional<QString>> verify();

    // Ends every probe at once with a failure; safe at any time and more than once.
    void close();
    bool isClosed() const { return m_closed; }

    std::chrono::milliseconds timeout() const { return m_timeout; }

    // The address the far side saw this check come from, as the trace probe's answer gave it
    // ("ip=" line); none when that probe did not answer 200 with one before the verdict.
    const std::optional<QHostAddress> &exitAddress() const { return m_exitAddress; }
    // The "ip=" line of a trace answer's body, when it holds an address.
    static std::optional<QHostAddress> traceAddress(const QByteArray &body);

    // The DNS query for `name` with the given identifier (A record, recursion desired).
    static QByteArray dnsQuery(quint16 id, const QString &name);

    struct Probe;

private:
    Completion<bool> startDnsProbe();
    Completion<bool> startHttpsProbe(const TunnelProbe &probe, bool readsTrace);
    void forget(Probe *probe);

    std::chrono::milliseconds m_timeout;
    TunnelCheckTargets m_targets;
    bool m_closed = false;
    std::optional<QHostAddress> m_exitAddress;
    // The DNS probe's socket and the running HTTPS clients.
    std::vector<std::unique_ptr<Probe>> m_probes;
};

} // namespace orvel
