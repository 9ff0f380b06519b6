/*
 * Runs three probes side by side, a DNS query over UDP and two HTTPS requests, and folds their
 * results into one verdict. verify starts them; each lives in m_probes and ends through
 * Probe::finish on an answer, an error, its time limit or close. The DNS result is awaited
 * directly, while both HTTPS results feed one shared completion through onFinish. Once closed, the
 * object stays closed and probes started later fail at once, so one instance serves one check.
 */
#include "client/tunnel/windows_tunnel_check.h"

#include "orvel/build_config.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <functional>

namespace orvel {

namespace {
const QString kTunnelTraffic = QStringLiteral("coreTunnelTraffic");
const QString kTunnelDns = QStringLiteral("coreTunnelDns");
// After a 200 the trace's short body usually comes with the headers; it is waited for no
// longer than this, so the address never holds up the verdict.
constexpr int kTraceBodyWaitMs = 250;
// Limit on the bytes an HTTPS probe gathers. Past it, a missing status line is a failure, and a
// trace body without an address no longer delays the success.
constexpr qsizetype kMaxProbeAnswer = 8192;
} // namespace

// One running probe: its socket, its time limit and its result. Finishing aborts the socket.
struct WindowsTunnelCheck::Probe {
    Completion<bool> result;
    // Receiver of all the probe's connections: disconnecting the socket from it silences the
    // handlers, and destroying it drops them together with the probe.
    QObject context;
    QPointer<QAbstractSocket> socket;
    QTimer timer;
    QByteArray received;
    // The trace probe: a 200 has been seen and the body is being read for the address.
    bool statusOk = false;
    std::function<void(bool)> onFinish;

    void finish(bool ok) {
        // The first call decides. Later ones from the timer, the socket, close or the destructor
        // return here, so a result cannot change.
        if (!result.complete(ok)) {
            return;
        }
        timer.stop();
        if (socket) {
            // Abort without letting the socket's last signals reach this probe again.
            socket->disconnect(&context);
            socket->abort();
            // Deletion is deferred because finish often runs inside one of this socket's own
            // signals.
            socket->deleteLater();
            socket = nullptr;
        }
        if (onFinish) {
            // Moved out before the call, so the function being run is no longer held by the probe.
            auto callback = std::move(onFinish);
            onFinish = nullptr;
            callback(ok);
        }
    }

    ~Probe() {
        // The callback is dropped first; the result is still completed, so a coroutine waiting for
        // it is not left hanging.
        onFinish = nullptr;
        finish(false);
    }
};

TunnelCheckTargets TunnelCheckTargets::defaults() {
    TunnelCheckTargets targets;
    targets.sourceAddress = QHostAddress(QStringLiteral("172.29.255.1"));
    targets.dnsAddress = QHostAddress(QStringLiteral("172.29.255.2"));
    targets.dnsPort = 53;
    targets.dnsName = QString::fromUtf8(build::kServiceHost);
    targets.trace.url =
        QUrl(QStringLiteral("https://%1/cdn-cgi/trace").arg(QString::fromUtf8(build::kDohPrimary)));
    // The connection goes to a literal address, so the trace probe needs no name lookup and can
    // succeed while DNS is broken.
    targets.trace.connectHost = QStringLiteral("1.1.1.1");
    QUrl health(QString::fromUtf8(build::kServiceUrl));
    health.setPath(QStringLiteral("/api/health"));
    targets.health.url = health;
    targets.health.connectHost = health.host();
    if (*build::kDevCaFile) {
        targets.extraCaCertificates =
            QSslCertificate::fromPath(QString::fromUtf8(build::kDevCaFile), QSsl::Pem);
    }
    return targets;
}

WindowsTunnelCheck::WindowsTunnelCheck(std::chrono::milliseconds timeout,
                                       TunnelCheckTargets targets)
    : m_timeout(timeout), m_targets(std::move(targets)) {}

WindowsTunnelCheck::~WindowsTunnelCheck() {
    close();
}

// Writes a 12-byte header (identifier, flags, one question, three zero counts) and then the
// question. The name "a.bc" becomes 01 'a' 02 'b' 'c' 00, which with four bytes of type and class
// makes a query of 22 bytes.
QByteArray WindowsTunnelCheck::dnsQuery(quint16 id, const QString &name) {
    QByteArray query;
    auto put16 = [&query](quint16 value) {
        // High byte first, the order DNS uses: 0x0100 is sent as 01 00.
        query.append(static_cast<char>(value >> 8));
        query.append(static_cast<char>(value & 0xff));
    };
    put16(id);
    put16(0x0100);
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    // Empty parts are skipped because a zero length byte ends the name; a trailing dot therefore
    // changes nothing.
    for (const QString &label : name.split('.', Qt::SkipEmptyParts)) {
        const QByteArray ascii = label.toLatin1();
        query.append(static_cast<char>(ascii.size()));
        query.append(ascii);
    }
    query.append('\0');
    put16(1);
    put16(1);
    return query;
}

// The first "ip=" line decides: if its text is no address, the result is none and later lines are
// not looked at. Trimming copes with lines that end in CRLF.
std::optional<QHostAddress> WindowsTunnelCheck::traceAddress(const QByteArray &body) {
    for (const QByteArray &line : body.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("ip=")) {
            const QHostAddress address(QString::fromLatin1(trimmed.mid(3)));
            if (!address.isNull()) {
                return address;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void WindowsTunnelCheck::close() {
    // Set before the probes are finished, so a probe started from one of their callbacks fails at
    // once.
    m_closed = true;
    // Finishing runs callbacks that may look at the list, so it is emptied first.
    auto probes = std::move(m_probes);
    m_probes.clear();
    for (auto &probe : probes) {
        probe->finish(false);
    }
}

Completion<bool> WindowsTunnelCheck::startDnsProbe() {
    auto probe = std::make_unique<Probe>();
    Probe *p = probe.get();
    // The list owns the probe, but p stays valid when the list grows, since only the pointers
    // move.
    m_probes.push_back(std::move(probe));
    if (m_closed) {
        p->finish(false);
        return p->result;
    }
    auto *socket = new QUdpSocket;
    p->socket = socket;
    // Port 0 lets the system choose one. Binding fails when no adapter holds the source address,
    // and the caller then gets a result that is already finished.
    if (!socket->bind(m_targets.sourceAddress, 0)) {
        p->finish(false);
        return p->result;
    }
    const auto id = static_cast<quint16>(QRandomGenerator::system()->bounded(65536));
    const QHostAddress target = m_targets.dnsAddress;
    const quint16 port = m_targets.dnsPort;
    QObject::connect(socket, &QUdpSocket::readyRead, &p->context, [p, socket, id, target, port] {
        if (!socket->hasPendingDatagrams()) {
            return;
        }
        // The pending size is -1 when there is no datagram, hence the lower bound of 0.
        QByteArray answer(static_cast<int>(qMax<qint64>(socket->pendingDatagramSize(), 0)), '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size = socket->readDatagram(answer.data(), answer.size(), &from, &fromPort);
        answer.truncate(static_cast<int>(qMax<qint64>(size, 0)));
        // Only the first datagram counts, from wherever it came.
        const auto byte = [&answer](int i) { return static_cast<unsigned char>(answer[i]); };
        // Needs the expected sender, a whole header, our identifier, the response bit, result code
        // 0 and at least one answer record. The size is tested before the bytes are read. Flags 81
        // 80 with count 00 01 pass; flags 81 83, name not found, fail.
        const bool ok = from.isEqual(target, QHostAddress::ConvertV4MappedToIPv4) &&
                        fromPort == port && answer.size() >= 12 &&
                        ((byte(0) << 8) | byte(1)) == id && (byte(2) & 0x80) != 0 &&
                        (byte(3) & 0x0f) == 0 && ((byte(6) << 8) | byte(7)) > 0;
        p->finish(ok);
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &p->context,
                     [p] { p->finish(false); });
    p->timer.setSingleShot(true);
    QObject::connect(&p->timer, &QTimer::timeout, &p->context, [p] { p->finish(false); });
    p->timer.start(m_timeout);
    // Sent only after the handlers and the timer are in place. If the socket has already reported
    // the error, this second finish is ignored.
    if (socket->writeDatagram(dnsQuery(id, m_targets.dnsName), target, port) < 0) {
        p->finish(false);
    }
    return p->result;
}

Completion<bool> WindowsTunnelCheck::startHttpsProbe(const TunnelProbe &target, bool readsTrace) {
    auto probe = std::make_unique<Probe>();
    Probe *p = probe.get();
    m_probes.push_back(std::move(probe));
    if (m_closed) {
        p->finish(false);
        return p->result;
    }
    auto *socket = new QSslSocket;
    p->socket = socket;
    // Every request goes direct, whatever the system's proxy settings say.
    socket->setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // A certificate that does not fit the host ends the handshake with an error, so such an answer
    // counts as a failure.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_targets.extraCaCertificates.isEmpty()) {
        tls.addCaCertificates(m_targets.extraCaCertificates);
    }
    socket->setSslConfiguration(tls);
    if (!socket->bind(m_targets.sourceAddress, 0)) {
        p->finish(false);
        return p->result;
    }

    const QString host = target.url.host();
    const int port = target.url.port(443);
    QString path = target.url.path(QUrl::FullyEncoded);
    if (path.isEmpty()) {
        path = QStringLiteral("/");
    }
    if (target.url.hasQuery()) {
        path += '?' + target.url.query(QUrl::FullyEncoded);
    }
    // The port is named only when it is not the default: port 8443 gives "host:8443".
    QByteArray hostHeader = QUrl::toAce(host);
    if (port != 443) {
        hostHeader += ':' + QByteArray::number(port);
    }
    // "Connection: close" makes the server end the connection after its answer, which lets the
    // ended handler read a last line that has no newline.
    const QByteArray request =
        "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + hostHeader +
        "\r\nUser-Agent: OrvelVPN\r\nAccept: */*\r\nConnection: close\r\n\r\n";

    QObject::connect(socket, &QSslSocket::encrypted, &p->context,
                     [socket, request] { socket->write(request); });
    // The verdict of the trace probe is its status alone; the body only adds the address.
    const auto takeTrace = [this, p](bool complete) {
        const qsizetype head = p->received.indexOf("\r\n\r\n");
        if (head < 0) {
            return false;
        }
        QByteArray body = p->received.mid(head + 4);
        // Without a newline lastIndexOf gives -1 and nothing is kept; "a=1\nip=2" keeps the four
        // bytes up to and including the newline.
        if (!complete) {
            // Only whole lines: a line still arriving could be a cut address.
            body.truncate(body.lastIndexOf('\n') + 1);
        }
        if (auto address = traceAddress(body)) {
            m_exitAddress = std::move(address);
            return true;
        }
        return false;
    };
    const auto ended = [p, takeTrace] {
        // After a 200 the end of the connection is a success, even when it comes as an error;
        // before that it is a failure.
        if (p->statusOk) {
            takeTrace(true);
        }
        p->finish(p->statusOk);
    };
    QObject::connect(
        socket, &QIODevice::readyRead, &p->context, [p, socket, readsTrace, takeTrace] {
            p->received += socket->readAll();
            if (p->statusOk) {
                if (takeTrace(false) || p->received.size() > kMaxProbeAnswer) {
                    p->finish(true);
                }
                return;
            }
            // The status line may arrive in pieces, so nothing is judged before its line end.
            const qsizetype end = p->received.indexOf("\r\n");
            if (end < 0) {
                if (p->received.size() > kMaxProbeAnswer) {
                    p->finish(false);
                }
                return;
            }
            static const QRegularExpression status(
                QStringLiteral("^HTTP/1\\.[01] (\\d{3})(?: |$)"));
            const auto match = status.match(QString::fromLatin1(p->received.left(end)));
            // Redirects are not followed: only a direct 200 proves the way out.
            const bool ok = match.hasMatch() && match.captured(1) == QLatin1String("200");
            if (!ok || !readsTrace) {
                p->finish(ok);
                return;
            }
            p->statusOk = true;
            if (takeTrace(false)) {
                p->finish(true);
                return;
            }
            // Only ever shortens the limit: with 4000 ms left the body gets 250 ms, with 100 ms
            // left it gets 100.
            p->timer.start(std::min(p->timer.remainingTime(), kTraceBodyWaitMs));
        });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &p->context, ended);
    QObject::connect(socket, &QAbstractSocket::disconnected, &p->context, ended);
    p->timer.setSingleShot(true);
    QObject::connect(&p->timer, &QTimer::timeout, &p->context, [p] { p->finish(p->statusOk); });
    p->timer.start(m_timeout);
    // The address family follows the bound source address, because an IPv4 socket cannot connect
    // to an IPv6 address.
    socket->connectToHostEncrypted(
        target.connectHost, static_cast<quint16>(port), host, QIODevice::ReadWrite,
        m_targets.sourceAddress.protocol() == QAbstractSocket::IPv6Protocol
            ? QAbstractSocket::IPv6Protocol
            : QAbstractSocket::IPv4Protocol);
    return p->result;
}

// All probes start before the first wait, so the check takes about one timeout at worst, not
// three.
QCoro::Task<std::optional<QString>> WindowsTunnelCheck::verify() {
    try {
        Completion<bool> dns = startDnsProbe();
        // Reachability: true once either HTTPS probe succeeds, false once both have failed.
        Completion<bool> reachable;
        // Shared by the copies of onHttps, so both probes count into the same number.
        auto failures = std::make_shared<int>(0);
        auto onHttps = [reachable, failures](bool ok) mutable {
            if (ok) {
                reachable.complete(true);
            } else if (++*failures == 2) {
                reachable.complete(false);
            }
        };
        m_exitAddress.reset();
        for (const TunnelProbe *target : {&m_targets.trace, &m_targets.health}) {
            Completion<bool> result = startHttpsProbe(*target, target == &m_targets.trace);
            // A probe that failed while starting has finished before onFinish could be set, so it
            // is counted here. Otherwise the last entry is the probe just started.
            if (result.isDone()) {
                onHttps(result.result());
            } else {
                m_probes.back()->onFinish = onHttps;
            }
        }
        const bool dnsOk = co_await dns;
        const bool reached = co_await reachable;
        // One HTTPS success is enough; a slower request still running is cut off here.
        close();
        // Tested before DNS: when both fail, the traffic error is the one reported.
        if (!reached) {
            co_return kTunnelTraffic;
        }
        if (!dnsOk) {
            co_return kTunnelDns;
        }
        co_return std::nullopt;
    } catch (...) {
        close();
        throw;
    }
}

} // namespace orvel
