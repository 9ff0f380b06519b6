/*
 * Reads single log lines of the core and answers what they mean: started or failed, which startup,
 * adapter or traffic error they report, and whether connections to the server keep stalling. The
 * classifiers hold no state; they fold the line to lower case and test phrases in a fixed order,
 * where the first match decides, so a reordering can change the answer. VlessTransportFailures is
 * the exception: it remembers stalled connections across lines and reports when enough of them
 * fall within a time window.
 */
#include "client/tunnel/vpn_startup.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace orvel {

namespace {

struct Row {
    const char *key;
    std::initializer_list<const char16_t *> texts;
};

// Patterns are lower case; Russian rows are the texts of localised Windows installations, whose
// error messages the core passes through unchanged. Linux rows sit beside the Windows texts of
// the same failures.
const Row kStartupRows[] = {
    {"coreAdmin",
     {u"access is denied", u"отказано в доступе", u"requires elevation", u"administrator",
      u"privilege",
      // Linux: creating the TUN device or its routes without CAP_NET_ADMIN.
      u"operation not permitted", u"permission denied"}},
    {"corePortBusy", {u"address already in use", u"only one usage of each socket address"}},
    {"vpnNetworkUnavailable",
     {u"network is unreachable", u"no route to host", u"no default interface",
      u"no available network interface", u"сеть недоступна", u"сетевой путь не найден",
      u"network is down", u"network changed", u"network was changed",
      u"cannot assign requested address", u"requested address is not valid in its context"}},
    {"coreAdapter",
     {u"wintun", u"create tun", u"configure tun", u"open tun interface", u"start inbound/tun"}},
};

// The gate for classifyWindowsAdapterError(): phrases in the tables below, such as "already
// exists" or "group policy", say nothing about the adapter in a line without one of these.
const std::initializer_list<const char16_t *> kAdapterLineTexts = {
    u"wintun", u"create adapter", u"open existing adapter", u"configure tun interface",
    u"start inbound/tun"};

// The Russian phrase for group policy is cut before its case ending so that different endings
// match. 0xe0000248 is 3758096968, the large value in isDriverBlockedCode(); as a text it is found
// even when an earlier hex number in the line is taken as the code.
const std::initializer_list<const char16_t *> kDriverBlockedTexts = {
    u"group policy",       u"blocked from loading",
    u"driver is blocked",  u"cannot verify the digital signature",
    u"invalid image hash", u"групповой политик",
    u"цифровую подпись",   u"0xe0000248"};

const std::initializer_list<const char16_t *> kAdapterBusyTexts = {
    u"already exists", u"file exists", u"already in use", u"объект уже существует",
    // Linux: another process holds the TUN interface of that name.
    u"device or resource busy"};

const std::initializer_list<const char16_t *> kAdapterNotReadyTexts = {
    u"device is not ready", u"device is not connected",
    u"device attached to the system is not functioning", u"устройство не готово",
    u"устройство не подключено",
    // Linux: the kernel offers no TUN device (module missing or unloaded).
    u"no such device"};

struct OperationRow {
    const char16_t *text;
    const char *operation;
};

// Specific steps stand before the general "wintun": a line with both "wintun" and "create adapter"
// gives create-adapter, and would give wintun if that row came first.
const OperationRow kOperationRows[] = {
    {u"fwpm", "windows-filter"},           {u"set ipv4 address", "ipv4-address"},
    {u"set ipv6 address", "ipv6-address"}, {u"set ipv4 dns", "ipv4-dns"},
    {u"set ipv6 dns", "ipv6-dns"},         {u"set ipv4 options", "ipv4-options"},
    {u"set ipv6 options", "ipv6-options"}, {u"add route", "routing"},
    {u"startsession", "driver-session"},   {u"open existing adapter", "open-adapter"},
    {u"create adapter", "create-adapter"}, {u"wintun", "wintun"},
};

// Refusals are left out: a refused connection is an answer, not a stall, and
// classifyVpnTrafficError() reports it as server-refused.
const std::initializer_list<const char16_t *> kStallTexts = {u"i/o timeout",
                                                             u"deadline exceeded",
                                                             u"network is unreachable",
                                                             u"no route to host",
                                                             u"connection was forcibly closed",
                                                             u"connection reset by peer"};

QString folded(const QString &line) {
    // toLower folds Cyrillic as well as Latin letters.
    return line.toLower();
}

// `lower` must come from folded() and the texts must be lower case, since the search itself
// respects case. An empty list gives false.
bool containsAny(const QString &lower, std::initializer_list<const char16_t *> texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const char16_t *text) { return lower.contains(QStringView(text)); });
}

bool contains(const QString &lower, const char16_t *text) {
    return lower.contains(QStringView(text));
}

// Up to 8 digits fit a qint64 as a positive number: 0x80070005 becomes 2147942405. The closing \b
// refuses a longer number instead of cutting it.
const QRegularExpression &hexCodePattern() {
    static const QRegularExpression re(QStringLiteral(R"(\b0x([0-9a-f]{1,8})\b)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Possessive blanks keep a long run of spaces from making the match quadratic. "winapi error #N"
// is how the core prints a Windows error that has no message text (a driver install refusal).
const QRegularExpression &decimalCodePattern() {
    static const QRegularExpression re(
        QStringLiteral(
            R"(\b(?:winapi error\s*+#|win32(?: error)?|error code|code)\s*+[:=]?\s*+(\d{1,10})\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Digits after '[' with a blank behind them: "[1234 5ms]" gives 1234, while "[proxy]" and a
// bracketed number without a blank do not match.
const QRegularExpression &connectionIdPattern() {
    static const QRegularExpression re(QStringLiteral(R"(\[(\d+) )"));
    return re;
}

bool isDriverBlockedCode(qint64 code) {
    return code == 1260 || code == 1275 || code == 577 || code == 3758096968LL;
}

bool isNotReadyCode(qint64 code) {
    return code == 21 || code == 1167;
}

} // namespace

bool isVpnStartedLine(const QString &line) {
    return contains(folded(line), u"sing-box started");
}

// The level must open the line; the word "error" further on does not count.
bool isVpnErrorLine(const QString &line) {
    const QString lower = folded(line);
    return lower.startsWith(u"fatal") || lower.startsWith(u"error");
}

std::optional<QString> classifyVpnStartupError(const QString &line) {
    const QString lower = folded(line);
    // Row order is priority: "configure tun interface: access is denied" fits both coreAdmin and
    // coreAdapter, and gives coreAdmin, the cause rather than the step that failed.
    for (const Row &row : kStartupRows) {
        if (containsAny(lower, row.texts)) {
            return QString::fromLatin1(row.key);
        }
    }
    return std::nullopt;
}

std::optional<QString> classifyWindowsAdapterError(const QString &line) {
    const QString lower = folded(line);
    if (!containsAny(lower, kAdapterLineTexts)) {
        return std::nullopt;
    }
    const std::optional<qint64> code = windowsAdapterErrorCode(line);
    // Each class accepts its phrase or its code, so a message with unknown wording is still
    // recognised: "create adapter: winapi error #1275" has no phrase from the table and gives
    // coreDriverBlocked through the code.
    if (containsAny(lower, kDriverBlockedTexts) || (code && isDriverBlockedCode(*code))) {
        return QStringLiteral("coreDriverBlocked");
    }
    if (containsAny(lower, kAdapterBusyTexts) || (code && *code == 183)) {
        return QStringLiteral("coreAdapterBusy");
    }
    if (containsAny(lower, kAdapterNotReadyTexts) || (code && isNotReadyCode(*code))) {
        return QStringLiteral("coreAdapterNotReady");
    }
    return std::nullopt;
}

std::optional<QString> windowsAdapterOperation(const QString &line) {
    const QString lower = folded(line);
    for (const OperationRow &row : kOperationRows) {
        if (contains(lower, row.text)) {
            return QString::fromLatin1(row.operation);
        }
    }
    return std::nullopt;
}

std::optional<qint64> windowsAdapterErrorCode(const QString &line) {
    bool ok = false;
    // The hex form wins wherever it stands: "code 5 (0x1f)" gives 31. The decimal form is tried
    // only without one.
    const QRegularExpressionMatch hex = hexCodePattern().match(line);
    if (hex.hasMatch()) {
        const qint64 code = hex.capturedView(1).toLongLong(&ok, 16);
        if (ok) {
            return code;
        }
    }
    const QRegularExpressionMatch decimal = decimalCodePattern().match(line);
    if (decimal.hasMatch()) {
        const qint64 code = decimal.capturedView(1).toLongLong(&ok, 10);
        if (ok) {
            return code;
        }
    }
    return std::nullopt;
}

std::optional<QString> classifyVpnTrafficError(const QString &line) {
    const QString lower = folded(line);
    const bool vless = contains(lower, u"outbound/vless");
    const bool dns = contains(lower, u"dns:");
    if (!vless && !dns) {
        return std::nullopt;
    }
    if (vless && contains(lower, u"reality") && contains(lower, u"verification")) {
        return QStringLiteral("reality-verification");
    }
    if (containsAny(lower, {u"forbidden by its access permissions", u"wsaeacces"})) {
        return QStringLiteral("socket-permission");
    }
    if (containsAny(lower, {u"deadline exceeded", u"i/o timeout"})) {
        // A line can name both the outbound and DNS; it then counts as a DNS timeout.
        return dns ? QStringLiteral("dns-timeout") : QStringLiteral("vless-timeout");
    }
    if (containsAny(lower, {u"network is unreachable", u"no route to host"})) {
        return QStringLiteral("network-unreachable");
    }
    // Windows words the refusal "… the target machine actively refused it."
    if (vless && containsAny(lower, {u"connection refused", u"actively refused"})) {
        return QStringLiteral("server-refused");
    }
    return std::nullopt;
}

VlessTransportFailures::VlessTransportFailures(const QString &endpoint,
                                               VlessTransportTimings timings)
    : m_endpoint(folded(endpoint)), m_timings(timings) {}

// True comes on the line that completes the count; from then on m_latched ends the call at once.
// `now` must come from one clock for all calls, as it is compared with earlier values.
bool VlessTransportFailures::observe(const QString &line, std::chrono::milliseconds now) {
    if (m_latched) {
        return false;
    }
    const QString lower = folded(line);
    if (!contains(lower, u"outbound/vless[proxy]")) {
        return false;
    }
    // The trailing colon pins the port exactly: ":443" must not match ":4430".
    const QString target = m_endpoint + u':';
    // Two shapes name the server: "->host:443:" in an error on an open connection and "dial tcp
    // host:443:" in a failed dial. Errors towards other targets do not count.
    if (!lower.contains(QStringLiteral("->") + target) &&
        !lower.contains(QStringLiteral("dial tcp ") + target)) {
        return false;
    }
    if (!containsAny(lower, kStallTexts)) {
        return false;
    }
    const QRegularExpressionMatch id = connectionIdPattern().match(line);
    // Without an id the line cannot be told from another of the same connection, so it is not
    // counted.
    if (!id.hasMatch()) {
        return false;
    }
    for (auto it = m_recent.begin(); it != m_recent.end();) {
        // Old entries go before the new one is counted. With a window of 10 s, a stall at 5 s
        // still counts at 15 s and is dropped just after.
        if (now - it.value() > m_timings.window) {
            it = m_recent.erase(it);
        } else {
            ++it;
        }
    }
    // The id is the key, so several error lines of one connection count once, with the latest
    // time.
    m_recent.insert(id.captured(1), now);
    if (m_recent.size() >= m_timings.stalledConnections) {
        m_latched = true;
        return true;
    }
    return false;
}

} // namespace orvel
