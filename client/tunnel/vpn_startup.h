#pragma once

// Reading the core's output: which lines mean it has started, which start-up failure a line
// reports (as an error key the string table knows), which adapter step failed with which
// Windows error code, which traffic problem a line names, and when a proxy connection stalls.
// Everything here is a pure function of the line, except the stall detector, which also takes
// the time it is shown each line.

#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

namespace orvel {

// True for the core's start line ("sing-box started (…s)"). Only the words are matched: the
// core prints an oddly formatted number behind them.
bool isVpnStartedLine(const QString &line);

// True when the line is one the core writes at level ERROR or FATAL.
bool isVpnErrorLine(const QString &line);

// The start-up failure a line reports: "coreAdmin", "corePortBusy", "vpnNetworkUnavailable",
// "coreAdapter", or none.
std::optional<QString> classifyVpnStartupError(const QString &line);

// The adapter failure a line about the TUN adapter reports: "coreDriverBlocked",
// "coreAdapterBusy", "coreAdapterNotReady", or none.
std::optional<QString> classifyWindowsAdapterError(const QString &line);

// The adapter step a line mentions ("ipv4-address", "create-adapter", …), or none.
std::optional<QString> windowsAdapterOperation(const QString &line);

// The Windows error code a line carries: the first "0x…" hexadecimal number, otherwise a
// decimal number introduced by "code", "error code", "win32 error" or "winapi error #".
std::optional<qint64> windowsAdapterErrorCode(const QString &line);

// The traffic problem named by a proxy or DNS line, for the failure log: "reality-verification",
// "socket-permission", "dns-timeout", "vless-timeout", "network-unreachable", "server-refused",
// or none. Lines that mention neither "outbound/vless" nor "dns:" are never classified.
std::optional<QString> classifyVpnTrafficError(const QString &line);

struct VlessTransportTimings {
    // Failures of different proxy connections this close together count as one stall.
    std::chrono::milliseconds window{30'000};
    int stalledConnections = 3;
};

// Detects a stalled proxy: enough different proxy connections to the server failing with a
// timeout, reset or unreachable network within the window. Reports at most once.
class VlessTransportFailures {
public:
    // `endpoint` is the server's "address:port" ("[address]:port" for IPv6).
    explicit VlessTransportFailures(const QString &endpoint, VlessTransportTimings timings = {});

    // `now` is monotonic time. True exactly once: on the line that completes a stall.
    bool observe(const QString &line, std::chrono::milliseconds now);

    const QString &endpoint() const { return m_endpoint; }
    const QHash<QString, std::chrono::milliseconds> &recent() const { return m_recent; }
    bool latched() const { return m_latched; }

private:
    QString m_endpoint;
    VlessTransportTimings m_timings;
    QHash<QString, std::chrono::milliseconds> m_recent;
    bool m_latched = false;
};

} // namespace orvel
