// A stand-in for the sing-box core: the same command lines, the same document checks and the
// same kind of output as the real program, with behaviour chosen by a test script.

#include "config_check.h"
#include "script.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace {

using json = nlohmann::ordered_json;
using fakecore::Script;

// Measured from the first statement of main. Both the second counter in each log prefix and the
// duration in the "sing-box started" line are read from it, so it has to be running before
// anything is logged.
QElapsedTimer g_clock;

// The flush after each line matters twice: a reader on a pipe sees the line at once, and fatal()
// ends the process through _Exit, which need not write out buffered output.
void writeLine(FILE *stream, const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Whole seconds since launch, zero-padded to four digits: INFO at 12,345 ms gives "INFO[0012]".
QString stamp(const char *level) {
    return QStringLiteral("%1[%2]")
        .arg(QLatin1String(level))
        .arg(g_clock.elapsed() / 1000, 4, 10, QLatin1Char('0'));
}

void log(const char *level, const QString &message) {
    writeLine(stderr, stamp(level) + ' ' + message);
}

// Leaves through _Exit, so no destructors or atexit handlers run; an open TUN descriptor is closed
// by the kernel instead of by ~Tunnel. Callers rely on it not returning and have no fallback path
// after the call.
[[noreturn]] void fatal(const QString &message, int code = 1) {
    log("FATAL", message);
    std::_Exit(code);
}

// The real core's duration text for the start line, including its odd digit order: whole
// seconds, a dot, the centiseconds without padding, then the last centisecond digit again.
QString startedSeconds(qint64 elapsedMs) {
    // For 1234 ms, centis is 23 and the result is "1.233"; for 1057 ms, centis is 5 and the result
    // is "1.55".
    const qint64 centis = (elapsedMs % 1000) / 10;
    return QStringLiteral("%1.%2%3").arg(elapsedMs / 1000).arg(centis).arg(centis % 10);
}

// Picks the unit by size: 250 gives "250ms", 5000 gives "5.0s" and 65000 gives "1m5s", where the
// remaining milliseconds are dropped.
QString connectionDuration(qint64 ms) {
    if (ms < 1000) {
        return QStringLiteral("%1ms").arg(ms);
    }
    if (ms < 60'000) {
        return QStringLiteral("%1.%2s").arg(ms / 1000).arg((ms % 1000) / 10);
    }
    return QStringLiteral("%1m%2s").arg(ms / 60'000).arg((ms % 60'000) / 1000);
}

// Appends one line to the event file named by the script. The file is opened and closed for each
// event, so an entry is already handed over if the process ends abruptly right after. Without a
// path, or if the file can't be opened, the event is silently skipped.
void record(const Script &script, const QString &event) {
    if (script.recordPath.isEmpty()) {
        return;
    }
    QFile file(script.recordPath);
    if (file.open(QIODevice::Append | QIODevice::Text)) {
        file.write(event.toUtf8() + '\n');
    }
}

// Reads and decodes the document; prints the core's FATAL line and exits 1 on any problem.
json loadDocument(const QString &path, bool forRun) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fatal(QStringLiteral("read config at %1: open %1: no such file or directory").arg(path));
    }
    const std::string bytes = file.readAll().toStdString();
    json document;
    try {
        document = json::parse(bytes, nullptr, true, true);
    } catch (const json::parse_error &error) {
        int row = 1;
        int column = 1;
        // error.byte counts from 1 and names the last byte read, so only the bytes before it move
        // the position. With error.byte 5 in "{", newline, two spaces, "x", four bytes are walked
        // and the result is row 2, column 3. Columns count bytes, not characters.
        for (std::size_t i = 0; i + 1 < error.byte && i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                ++row;
                column = 1;
            } else {
                ++column;
            }
        }
        fatal(QStringLiteral("decode config at %1: invalid character: row %2, column %3")
                  .arg(path)
                  .arg(row)
                  .arg(column));
    }
    if (auto problem = fakecore::checkConfig(document)) {
        const QString text = QString::fromStdString(problem->text);
        if (problem->decode) {
            // Both values go into one arg() call, so a percent sequence inside the path is not
            // taken for the placeholder of the text.
            fatal(QStringLiteral("decode config at %1: %2").arg(path, text));
        }
        // A text that already names the start stage is printed unchanged. Other semantic problems
        // get "create service: " in front for run, while check prints them bare.
        const bool startStage = text.startsWith(QLatin1String("start service:"));
        fatal(forRun && !startStage ? QStringLiteral("create service: ") + text : text);
    }
    return document;
}

// Address of the first vless outbound, used in the scripted timeout lines. IPv6 servers are
// bracketed so the port stays distinguishable, as in "[::1]:443". Without such an outbound a zero
// address is returned.
QString endpointOf(const json &document) {
    for (const auto &outbound : document.value("outbounds", json::array())) {
        if (outbound.value("type", "") == "vless") {
            const QString server = QString::fromStdString(outbound.value("server", ""));
            const int port = outbound.value("server_port", 0);
            const bool v6 = QHostAddress(server).protocol() == QAbstractSocket::IPv6Protocol;
            return (v6 ? '[' + server + ']' : server) + ':' + QString::number(port);
        }
    }
    return QStringLiteral("0.0.0.0:0");
}

#ifdef Q_OS_WIN
// The real core's adapter comes from its own driver, which this stand-in does not carry: the
// adapter always fails as the core does without one.
class Tunnel {
public:
    // The name is stored before the failure is returned. Whether the error text ends the run is
    // decided by runCore from the script's tun mode.
    QString bringUp(const json &inbound) {
        m_name = QString::fromStdString(inbound.value("interface_name", "tun0"));
        return QStringLiteral("create wintun adapter: Access is denied.");
    }
    const QString &name() const { return m_name; }

private:
    QString m_name;
};
#else
// Owns the descriptor that keeps the interface alive: the device is not made persistent, so it and
// its addresses vanish once the descriptor is closed. The object must therefore live as long as
// the event loop runs.
class Tunnel {
public:
    ~Tunnel() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // Creates the TUN device and its addresses. Returns the core's error text on failure.
    QString bringUp(const json &inbound) {
        m_name = QString::fromStdString(inbound.value("interface_name", "tun0"));
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) {
            // System error texts start with a capital, while the core's are lower case: "Operation
            // not permitted" becomes "operation not permitted".
            return QString::fromLocal8Bit(std::strerror(errno)).toLower();
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // Copies at most IFNAMSIZ - 1 bytes into a zeroed structure, which leaves the terminating
        // null in place.
        std::strncpy(request.ifr_name, m_name.toUtf8().constData(), IFNAMSIZ - 1);
        if (::ioctl(m_fd, TUNSETIFF, &request) < 0) {
            return QString::fromLocal8Bit(std::strerror(errno)).toLower();
        }
        for (const auto &address : inbound.value("address", json::array())) {
            if (!ip({"addr", "add", QString::fromStdString(address.get<std::string>()), "dev",
                     m_name})) {
                return QStringLiteral("set address: invalid argument");
            }
        }
        // The DNS addresses are local to the device, so queries from the tunnel's own address
        // reach the answering socket directly.
        for (const auto &address : inbound.value("dns_address", json::array())) {
            const QString text = QString::fromStdString(address.get<std::string>());
            const bool v6 = QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol;
            // Each address gets a single-host prefix. A failure is tolerated for IPv6 because
            // runCore listens on IPv4 addresses only, so the responder doesn't need the IPv6 one.
            if (!ip({"addr", "add", text + (v6 ? "/128" : "/32"), "dev", m_name}) && !v6) {
                return QStringLiteral("set dns address: invalid argument");
            }
        }
        if (!ip({"link", "set", m_name, "up"})) {
            return QStringLiteral("set link up: invalid argument");
        }
        return {};
    }

    const QString &name() const { return m_name; }

private:
    // Runs the ip tool without a shell and passes its error output through to this process's own.
    // Failure to start, more than five seconds, a crash and a nonzero exit code all count as
    // false.
    static bool ip(const QStringList &args) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("ip"), args);
        return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    int m_fd = -1;
    QString m_name;
};
#endif

// Answers A queries on the tunnel's DNS address, as the real core's hijacked DNS does.
class DnsResponder : public QObject {
public:
    // The failure budget is copied from the script and used up across queries of every type.
    DnsResponder(const Script &script) : m_failLeft(script.dnsFailFirst) {}

    // On Linux the address exists only after Tunnel::bringUp has added it to the device, so
    // binding has to come after that.
    bool listen(const QHostAddress &address) {
        if (!m_socket.bind(address, 53)) {
            return false;
        }
        connect(&m_socket, &QUdpSocket::readyRead, this, &DnsResponder::answer);
        return true;
    }

private:
    void answer() {
        // Drains the socket on every call, because readyRead isn't emitted again for datagrams
        // that are left unread.
        while (m_socket.hasPendingDatagrams()) {
            QByteArray query(static_cast<int>(m_socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 port = 0;
            m_socket.readDatagram(query.data(), query.size(), &from, &port);
            // The smallest valid query is a 12-byte header, a zero byte for the root name, and two
            // bytes each for type and class.
            if (query.size() < 17) {
                continue;
            }
            // The question: the name's labels, then type and class.
            qsizetype end = 12;
            QStringList labels;
            // Each label is a length byte followed by that many characters. A length that runs
            // past the datagram pushes end beyond its size, which stops the loop and makes the
            // check below drop the query.
            while (end < query.size() && query[end] != 0) {
                const int length = static_cast<unsigned char>(query[end]);
                labels.append(QString::fromLatin1(query.mid(end + 1, length)));
                end += length + 1;
            }
            // Steps over the closing zero byte, the type and the class. For "a.b" the loop stops
            // at 16 and end becomes 21, so the type sits at 17 and 18, which is end - 4 and end -
            // 3.
            end += 5;
            if (end > query.size()) {
                continue;
            }
            const bool isA = query[end - 4] == 0 && query[end - 3] == 1;
            const bool fail = m_failLeft > 0;
            if (fail) {
                --m_failLeft;
            }
            // Keeps the query's id, which the client matches on, and its question, but cuts
            // everything behind the question. That is why the authority and additional counts in
            // bytes 8 to 11 must be zeroed.
            QByteArray reply = query.left(end);
            reply[2] = static_cast<char>(0x81);
            // The low four bits carry the response code: 3 for a scripted failure, 0 for success.
            reply[3] = static_cast<char>(fail ? 0x83 : 0x80);
            reply[6] = 0;
            // A successful query for another type is answered with zero records, so the client
            // gets a reply instead of a timeout.
            reply[7] = static_cast<char>(!fail && isA ? 1 : 0);
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (!fail && isA) {
                // The record starts with a compression pointer to offset 12, where the question's
                // name begins, so the same bytes fit any name. Its address and lifetime must stay
                // in step with the log line below.
                reply.append(QByteArray::fromHex("c00c000100010000003c0004c6120001"));
            }
            m_socket.writeDatagram(reply, from, port);
            const QString name = labels.join('.') + '.';
            log(fail ? "ERROR" : "INFO",
                QStringLiteral("[%1 0ms] dns: %2")
                    .arg(QRandomGenerator::global()->generate())
                    .arg(fail ? QStringLiteral("exchange failed for %1 IN A: rcode 3").arg(name)
                              : QStringLiteral("exchanged A %1 60 IN A 198.18.0.1").arg(name)));
        }
    }

    QUdpSocket m_socket;
    int m_failLeft;
};

// A scripted exit code replaces the document checks entirely, after the scripted delay. Otherwise
// loadDocument exits by itself on a problem, so returning from it means the document was accepted.
int runCheck(const Script &script, const QString &path) {
    record(script, QStringLiteral("check %1 cwd=%2").arg(path, QDir::currentPath()));
    if (script.checkDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.checkDelayMs));
    }
    if (script.checkExitCode) {
        if (!script.checkExitText.isEmpty()) {
            log("FATAL", script.checkExitText);
        }
        return *script.checkExitCode;
    }
    loadDocument(path, false);
    return 0;
}

int runCore(QCoreApplication &app, const Script &script, const QString &path) {
    record(script, QStringLiteral("run %1 pid=%2 cwd=%3")
                       .arg(path)
                       .arg(QCoreApplication::applicationPid())
                       .arg(QDir::currentPath()));

#ifdef Q_OS_WIN
    // A console program gets no termination request there: the client kills the core.
#else
    // Termination requests arrive through a descriptor so they are handled on the event loop.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Blocking comes before the descriptor is created, since an unblocked signal would still end
    // the process by its default action. One that arrives during startup stays pending until the
    // event loop runs.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    bool terminating = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        // Reads until the non-blocking descriptor is empty. Every signal read is recorded, but
        // only the first starts the exit timer: a SIGTERM followed by a SIGINT leaves two records
        // and one exit, termDelayMs after the first.
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
            record(script, info.ssi_signo == SIGTERM ? QStringLiteral("term")
                                                     : QStringLiteral("interrupt"));
            if (!terminating) {
                terminating = true;
                QTimer::singleShot(script.termDelayMs, &app, [&app] { app.exit(0); });
            }
        }
    });

#endif

    // Comes before any scripted output or exit code, so a rejected document wins over what the
    // script asks for.
    const json document = loadDocument(path, true);

    for (const QString &line : script.stdoutBeforeStart) {
        writeLine(stdout, line);
    }
    for (const QString &line : script.stderrBeforeStart) {
        writeLine(stderr, line);
    }
    if (script.exitCode) {
        if (!script.exitText.isEmpty()) {
            log("FATAL", script.exitText);
        }
        return *script.exitCode;
    }

    // Only the first inbound is used. An empty object stands in when there is none, so the later
    // lookups fall back to their defaults.
    const json inbound = document.value("inbounds", json::array()).empty()
                             ? json::object()
                             : document["inbounds"][0];
    const QString tag = QString::fromStdString(inbound.value("tag", "tun-in"));
    // Both objects are declared outside the branch so that they last through app.exec().
    // Destruction runs in reverse, so the DNS socket closes before the device goes away.
    Tunnel tunnel;
    DnsResponder dns(script);
    if (script.tun != fakecore::TunMode::off) {
        const QString problem = tunnel.bringUp(inbound);
        // Any mode but off attempts the interface, yet only "on" makes a failure fatal. In other
        // modes the run continues without tunnel and DNS.
        if (!problem.isEmpty() && script.tun == fakecore::TunMode::on) {
            fatal(
                QStringLiteral("start service: start inbound/tun[%1]: configure tun interface: %2")
                    .arg(tag, problem));
        }
        if (problem.isEmpty() && !script.dnsOff) {
            for (const auto &address : inbound.value("dns_address", json::array())) {
                const QHostAddress host(QString::fromStdString(address.get<std::string>()));
                if (host.protocol() == QAbstractSocket::IPv4Protocol && !dns.listen(host)) {
                    fatal(QStringLiteral("start service: start inbound/tun[%1]: listen udp "
                                         "%2:53: bind: address already in use")
                              .arg(tag, host.toString()));
                }
            }
        }
    }

    const QString endpoint = endpointOf(document);
    // Runs from a timer inside app.exec(), while the locals it captures by reference are still
    // alive.
    auto started = [&] {
        log("INFO", QStringLiteral("network: updated default interface eth0, index 2"));
        log("INFO", QStringLiteral("inbound/tun[%1]: started at %2")
                        .arg(tag, QString::fromStdString(inbound.value("interface_name", "tun0"))));
        log("INFO",
            QStringLiteral("sing-box started (%1s)").arg(startedSeconds(g_clock.elapsed())));
        for (const QString &line : script.afterStart) {
            writeLine(stderr, line);
        }
        for (int i = 0; i < script.stallCount; ++i) {
            // Times count from the start line, not from launch: a delay of 100 and a gap of 50
            // with three stalls gives errors at 100, 150 and 200 ms.
            QTimer::singleShot(script.stallDelayMs + i * script.stallGapMs, &app, [endpoint] {
                const quint32 id = QRandomGenerator::global()->generate();
                log("ERROR", QStringLiteral("[%1 %2] connection: open connection to "
                                            "142.250.74.46:443 using outbound/vless[proxy]: dial "
                                            "tcp %3: i/o timeout")
                                 .arg(id)
                                 .arg(connectionDuration(5000))
                                 .arg(endpoint));
            });
        }
        if (script.dieAfterMs) {
            QTimer::singleShot(*script.dieAfterMs, &app,
                               [&app, &script] { app.exit(script.dieCode); });
        }
    };
    // With neverStart the event loop runs without ever printing the start line, and the timers for
    // stalls and scripted death are not set either.
    if (!script.neverStart) {
        QTimer::singleShot(script.startDelayMs, &app, started);
    }
    const int code = app.exec();
#ifndef Q_OS_WIN
    ::close(signalFd);
#endif
    return code;
}

// The real core's `version`: on standard output, the version line, a blank line and the build's
// environment; `-n` / `--name` prints the bare version. It takes no other arguments.
int runVersion(const QStringList &args) {
    const QString version = QStringLiteral("1.13.2-orvel");
    bool nameOnly = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("-n") || arg == QLatin1String("--name")) {
            nameOnly = true;
        } else {
            writeLine(stderr, QStringLiteral("Error: unknown flag: %1").arg(arg));
            fatal(QStringLiteral("unknown flag: %1").arg(arg));
        }
    }
    // Loaded after the flags are parsed, so an unknown flag is reported even when the script is
    // unusable. Script errors exit with 3, apart from fatal()'s default of 1.
    const auto loaded = fakecore::loadScript(QCoreApplication::applicationDirPath());
    if (!loaded.error.isEmpty()) {
        fatal(loaded.error, 3);
    }
    const Script &script = loaded.script;
    if (script.versionDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.versionDelayMs));
    }
    if (script.versionExitCode) {
        if (!script.versionExitText.isEmpty()) {
            log("FATAL", script.versionExitText);
        }
        return *script.versionExitCode;
    }
    if (nameOnly) {
        writeLine(stdout, version);
        return 0;
    }
#ifdef Q_OS_WIN
    const QString os = QStringLiteral("windows");
#else
    const QString os = QStringLiteral("linux");
#endif
    QString text = QStringLiteral("sing-box version %1\n\n").arg(version);
    text += QStringLiteral("Environment: go1.24.11 %1/amd64\n").arg(os);
    text += QStringLiteral("Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,"
                           "with_acme,with_clash_api\n");
    // No newline here, because writeLine adds the last one.
    text += QStringLiteral("CGO: disabled");
    writeLine(stdout, text);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    g_clock.start();
#ifdef Q_OS_WIN
    // The real core writes bare line feeds; the C runtime's text mode would add carriage returns.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    // value(0) yields an empty string when there are no arguments, which then ends in the unknown
    // command error.
    const QString command = args.value(0);
    if (command == QLatin1String("version")) {
        return runVersion(args.mid(1));
    }
    if (command != QLatin1String("check") && command != QLatin1String("run")) {
        writeLine(stderr,
                  QStringLiteral("Error: unknown command \"%1\" for \"sing-box\"").arg(command));
        fatal(QStringLiteral("unknown command \"%1\" for \"sing-box\"").arg(command));
    }
    QString configPath;
    for (qsizetype i = 1; i < args.size(); ++i) {
        // A "-c" without a following value falls through to the unknown flag error. When it is
        // repeated, the last path wins.
        if (args[i] == QLatin1String("-c") && i + 1 < args.size()) {
            configPath = args[++i];
        } else if (args[i] == QLatin1String("--disable-color") && command == QLatin1String("run")) {
        } else {
            writeLine(stderr, QStringLiteral("Error: unknown flag: %1").arg(args[i]));
            fatal(QStringLiteral("unknown flag: %1").arg(args[i]));
        }
    }
    if (configPath.isEmpty()) {
        configPath = QStringLiteral("config.json");
    }

    // The script is looked up beside the executable, not in the working directory, whereas a
    // relative config path is resolved against the working directory.
    const auto loaded = fakecore::loadScript(QCoreApplication::applicationDirPath());
    if (!loaded.error.isEmpty()) {
        fatal(loaded.error, 3);
    }
    if (command == QLatin1String("check")) {
        return runCheck(loaded.script, configPath);
    }
    return runCore(app, loaded.script, configPath);
}
