/*
 * Builds a plain-text diagnostics report and takes secrets out of the text that goes into it.
 * DiagnosticsSources::forContainer supplies callbacks that read the container when they are
 * called; the context callback also gathers the secret values known from the session and the
 * stored profiles. buildDiagnosticsReport makes a SecretRedactor from those values and passes
 * outside text first through redact() and then through oneLine(). The redactor replaces the known
 * values first and then applies an ordered list of patterns for secrets nobody listed.
 */
#include "client/app/diagnostics.h"

#include "client/app/app_container.h"
#include "client/core/version.h"

#include <QHostAddress>
#include <QPointer>
#include <QSysInfo>

#include <algorithm>

namespace orvel {

namespace {

const QString kRemoved = QStringLiteral("[removed]");

// Known values shorter than this are too common as parts of ordinary text to take out.
constexpr qsizetype kShortestKnown = 4;
// Known values shorter than this are taken out only where they stand as a word of their own.
constexpr qsizetype kShortestAnywhere = 12;

// The replacement may refer to groups of the pattern, as in \\1, to keep the harmless part of a
// match.
struct Rule {
    QRegularExpression pattern;
    QString replacement;
};

// In order: earlier rules see the text before later ones rewrite it.
const QList<Rule> &rules() {
    // Built on first use and then shared, so the patterns are set up once.
    static const QList<Rule> list = [] {
        const auto rx = [](const char *pattern) {
            return QRegularExpression(QString::fromLatin1(pattern),
                                      QRegularExpression::CaseInsensitiveOption);
        };
        // Order matters. "Authorization: Bearer abcdef123" first becomes "Authorization: Bearer
        // [token]" and then "Authorization: [removed] [token]"; with the assignment rule first,
        // only the word Bearer would go and the token would stay. The assignment rule keeps the
        // name and separator, so "password=abc123" becomes "password=[removed]", and it skips an
        // unquoted value that is already a lowercase word in brackets, which is the form of the
        // placeholders.
        return QList<Rule>{
            // Proxy links carry the UUID and the server whole.
            {rx(R"(\b(?:vless|vmess|trojan|ss|socks5?|hysteria2?|tuic)://\S+)"),
             QStringLiteral("[link]")},
            // Credentials in any other address.
            {rx(R"((\b[a-z][a-z0-9+.-]*://)[^\s/@]+@)"), QStringLiteral("\\1[removed]@")},
            // E-mail addresses keep their domain.
            {rx(R"((?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@((?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}))"),
             QStringLiteral("*@\\1")},
            {rx(R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{6,})"), QStringLiteral("\\1 [token]")},
            // "password=…", "token: …", "\"uuid\":\"…\"" and their relatives.
            {rx(R"(((?<![A-Za-z0-9_])["']?(?:access[_-]?token|refresh[_-]?token|id[_-]?token|)"
                R"(token|access[_-]?key|api[_-]?key|password|passwd|pwd|pass|secret|)"
                R"(client[_-]?secret|uuid|user[_-]?id|device[_-]?id|public[_-]?key|)"
                R"(private[_-]?key|short[_-]?id|pbk|sid|authorization|cookie)["']?\s*[:=]\s*))"
                R"((?!\[[a-z]+\])("[^"]*"|'[^']*'|[^\s,;&"'}\])]+))"),
             QStringLiteral("\\1[removed]")},
            // JSON web tokens.
            {rx(R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)"),
             QStringLiteral("[token]")},
            {rx(R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"),
             QStringLiteral("[uuid]")},
            {rx(R"((?<![0-9A-Za-z.])(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3})"
                R"((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![0-9A-Za-z]|\.\d))"),
             QStringLiteral("[address]")},
            // Keys and tokens: long runs of base64 letters with both letters and digits.
            {rx(R"((?<![A-Za-z0-9_+/=-])(?=[A-Za-z0-9_+/-]*\d)(?=[A-Za-z0-9_+/-]*[A-Za-z]))"
                R"([A-Za-z0-9_+/-]{32,}={0,2}(?![A-Za-z0-9_+/=-]))"),
             QStringLiteral("[key]")},
            // Ids in hex: machine ids, REALITY short ids of 8 bytes.
            {rx(R"((?<![0-9A-Za-z])[0-9a-f]{16,}(?![0-9A-Za-z]))"), QStringLiteral("[id]")},
        };
    }();
    return list;
}

// IPv6 addresses, checked by the address parser so that times ("22:48:04") stay.
QString removeIpv6(const QString &text) {
    // Deliberately broad: anything with two colons among hex digits is a candidate, and the parser
    // below decides. "host:443" has one colon and is not considered.
    static const QRegularExpression candidate(
        QStringLiteral(R"((?<![0-9A-Za-z:])[0-9A-Fa-f]*:[0-9A-Fa-f]*:[0-9A-Fa-f:.]*)"));
    QString out;
    qsizetype at = 0;
    QRegularExpressionMatchIterator it = candidate.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString found = match.captured(0);
        // Punctuation that follows an address is not part of it: "2001:db8::1." is parsed as
        // "2001:db8::1", and the full stop stays in the text.
        while (found.endsWith(QLatin1Char('.')) || found.endsWith(QLatin1Char(':'))) {
            found.chop(1);
        }
        QHostAddress address;
        if (found.size() < 2 || !address.setAddress(found) ||
            address.protocol() != QAbstractSocket::IPv6Protocol) {
            // Leaving at where it is means the rejected candidate is copied with the next stretch
            // of plain text.
            continue;
        }
        qsizetype start = match.capturedStart(0);
        qsizetype end = start + found.size();
        // "[2001:db8::1]:443" keeps its port, not its brackets.
        if (start > 0 && text[start - 1] == QLatin1Char('[') && end < text.size() &&
            text[end] == QLatin1Char(']')) {
            // For "[2001:db8::1]:443" start goes from 1 to 0 and end from 12 to 13, which gives
            // "[address]:443" instead of doubled brackets.
            --start;
            ++end;
        }
        out += text.mid(at, start - at) + QStringLiteral("[address]");
        at = end;
    }
    // A replacement moves at past zero, so zero means that nothing was replaced.
    return at == 0 ? text : out + text.mid(at);
}

// One line of outside text: no line breaks or other control characters that could forge lines
// of the report.
QString oneLine(QString text) {
    for (QChar &c : text) {
        // The line and paragraph separators belong to Unicode categories of their own, so the
        // control test alone would let them through.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    return text.trimmed();
}

// Missing and blank values are dropped, and the rest are trimmed so that they match where they
// appear without surrounding spaces.
void addSecret(QStringList &out, const std::optional<QString> &value) {
    if (value && !value->trimmed().isEmpty()) {
        out.append(value->trimmed());
    }
}

// Every text in the outbound except the members that only name a feature.
void collectOutbound(const nlohmann::ordered_json &value, const std::string &key,
                     QStringList &out) {
    // A listed key skips its whole value, including nested objects and arrays. A new outbound
    // member is treated as secret until it is added here.
    static const std::vector<std::string> plain = {
        "type", "tag", "flow", "fingerprint", "enabled", "packet_encoding", "alpn", "network"};
    if (std::find(plain.begin(), plain.end(), key) != plain.end()) {
        return;
    }
    // Numbers and booleans match no branch, so a numeric port is not collected.
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        if (text != QLatin1String("/")) {
            addSecret(out, text);
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            collectOutbound(it.value(), it.key(), out);
        }
    } else if (value.is_array()) {
        for (const auto &element : value) {
            // Array elements have no key, so they are passed on under the key of the array.
            collectOutbound(element, key, out);
        }
    }
}

} // namespace

QString emailDomain(const QString &email) {
    const qsizetype at = email.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? QString() : email.mid(at + 1).trimmed().toLower();
}

// Prepares the known values by length: "abc" is ignored, the 8 characters of "a1b2c3d4" are
// matched only as a separate word, and a 36-character UUID is replaced wherever it occurs.
SecretRedactor::SecretRedactor(QStringList knownSecrets) {
    for (QString &value : knownSecrets) {
        value = value.trimmed();
    }
    // Done after trimming, so values that differ only in outer spaces count as one.
    knownSecrets.removeDuplicates();
    // The longest first: a link goes whole before its UUID is looked for.
    std::sort(knownSecrets.begin(), knownSecrets.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &value : knownSecrets) {
        if (value.size() < kShortestKnown) {
            continue;
        }
        Known known{value, std::nullopt};
        if (value.size() < kShortestAnywhere) {
            // The value is escaped because it may contain pattern characters. Only letters and
            // digits count as part of a word: "id-a1b2c3d4" loses its value, "xa1b2c3d4" does not.
            known.word = QRegularExpression(QStringLiteral("(?<![A-Za-z0-9])") +
                                                QRegularExpression::escape(value) +
                                                QStringLiteral("(?![A-Za-z0-9])"),
                                            QRegularExpression::CaseInsensitiveOption);
        }
        m_known.append(std::move(known));
    }
}

// Known values go first, while the text is still as it came in; a pattern that rewrote part of one
// would keep it from being found.
QString SecretRedactor::redact(QString text) const {
    for (const Known &known : m_known) {
        if (known.word) {
            text.replace(*known.word, kRemoved);
        } else {
            text.replace(known.value, kRemoved, Qt::CaseInsensitive);
        }
    }
    const QList<Rule> &list = rules();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Addresses come after UUIDs (whose groups look like IPv6 pieces to nobody, but whose
        // dashes must be seen whole first) and before the long-key rule.
        if (list[i].replacement == QLatin1String("[address]")) {
            text = removeIpv6(text);
        }
        text.replace(list[i].pattern, list[i].replacement);
    }
    return text;
}

// The pending token is passed separately because it is not part of the session.
QStringList sessionSecrets(const AccessSession &session, const std::optional<QString> &pending) {
    QStringList out;
    addSecret(out, session.token);
    addSecret(out, session.accessKey);
    addSecret(out, session.deviceId);
    addSecret(out, pending);
    return out;
}

// The link is matched only where it stands whole, so the id and the texts of the outbound are
// listed as well, to be found on their own. The empty key makes collectOutbound start at the root
// without skipping it.
QStringList profileSecrets(const VlessProfile &profile) {
    QStringList out;
    addSecret(out, profile.link());
    addSecret(out, profile.id());
    collectOutbound(profile.outbound(), std::string(), out);
    return out;
}

QString buildDiagnosticsReport(const DiagnosticsReport &report) {
    const SecretRedactor redactor(report.context.secrets);
    // Any new line that shows outside text should go through this. Redaction sees the original
    // line breaks; afterwards a value such as "x\nAccount: y" is flattened to "x Account: y" and
    // cannot pass for a line of the report.
    const auto clean = [&redactor](const QString &text) { return oneLine(redactor.redact(text)); };
    QStringList lines;
    lines << QStringLiteral("Orvel VPN diagnostics report");
    // The time is converted to UTC before the literal Z is added: 14:30 at UTC+2 is written as
    // 12:30:00Z.
    lines << QStringLiteral("Created: ") +
                 report.created.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
    lines << QStringLiteral("App version: ") + clean(report.clientVersion);
    lines << QStringLiteral("System: ") + clean(report.system);
    // The engine has three outcomes: a version was read, reading it failed with a key, or neither
    // is set because no check was made.
    if (report.core.version) {
        QString core =
            QStringLiteral("VPN engine: sing-box ") + clean(report.core.version->version);
        if (!report.core.version->environment.isEmpty()) {
            core +=
                QStringLiteral(" (") + clean(report.core.version->environment) + QLatin1Char(')');
        }
        lines << core;
    } else if (report.core.errorKey) {
        lines << QStringLiteral("VPN engine: no version (") + clean(*report.core.errorKey) +
                     QLatin1Char(')');
    } else {
        lines << QStringLiteral("VPN engine: not checked");
    }
    // The part before the @ is cut off here, so the account line never receives it.
    const QString domain = report.context.email ? emailDomain(*report.context.email) : QString();
    if (!report.context.signedIn) {
        lines << QStringLiteral("Account: not signed in");
    } else if (domain.isEmpty()) {
        lines << QStringLiteral("Account: signed in, no e-mail");
    } else {
        lines << QStringLiteral("Account: signed in, e-mail at ") + clean(domain);
    }
    QString connection = QStringLiteral("Connection: ") + clean(report.context.connection);
    if (report.context.connectionError) {
        connection += QStringLiteral(", last failure ") + clean(*report.context.connectionError);
    }
    lines << connection;
    lines << QString();
    lines << QStringLiteral("Recent connection failures, newest first (at most %1):")
                 .arg(kDiagnosticsReportFailures);
    switch (report.failures.status) {
    case FailureLogRead::Status::missing:
        lines << QStringLiteral("  none recorded");
        break;
    case FailureLogRead::Status::unreadable:
        lines << QStringLiteral("  the failure log could not be read");
        break;
    case FailureLogRead::Status::ok:
        // A log that was read but holds no entries gives the same line as a missing log.
        if (report.failures.entries.isEmpty()) {
            lines << QStringLiteral("  none recorded");
        }
        // The limit is enforced here too, so the heading stays true however many entries the
        // report was given.
        for (qsizetype i = 0; i < report.failures.entries.size() && i < kDiagnosticsReportFailures;
             ++i) {
            lines << QStringLiteral("  ") + clean(report.failures.entries[i].line);
        }
        break;
    }
    lines << QString();
    // This text is fixed. A change to rules() or to the values gathered in forContainer has to be
    // reflected here by hand.
    lines << QStringLiteral("Left out: the password, tokens and access key, the VLESS link and its "
                            "UUID, REALITY keys and short ids, server names and IP addresses, and "
                            "the part of the e-mail address before the @.");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString diagnosticsSystemText() {
    return QSysInfo::prettyProductName() + QStringLiteral(", ") +
           QSysInfo::currentCpuArchitecture();
}

DiagnosticsSources DiagnosticsSources::forContainer(AppContainer &container) {
    // The callbacks can outlive the container, so they hold a guarded pointer and check it on each
    // call.
    const QPointer<AppContainer> guard(&container);
    DiagnosticsSources sources;
    sources.clientVersion = QString::fromUtf8(build::versionText());
    // The lambda is not a coroutine itself: it hands back the task of readCoreVersion, so its
    // captures are not needed once it has returned.
    sources.coreVersion = [guard]() -> QCoro::Task<CoreVersion> {
        // The container asks for the core where every engine finds it.
        const QString core = guard ? guard->coreEnvironment().corePath : QString();
        return readCoreVersion(core);
    };
    sources.failureLog = [guard]() -> QCoro::Task<FailureLogRead> {
        const QString log =
            guard ? SingBoxEngine::failureLogFile(guard->coreEnvironment().dataDirectory)
                  : QString();
        return readFailureLog(log, kDiagnosticsReportFailures);
    };
    sources.context = [guard]() {
        DiagnosticsContext context;
        if (!guard) {
            // With the container gone the context keeps its defaults and no secrets are listed,
            // which leaves the redactor with its patterns alone.
            return context;
        }
        const AuthController &auth = guard->authController();
        if (const std::optional<AccessSession> &session = auth.session()) {
            context.signedIn = true;
            context.email = session->email;
            context.secrets += sessionSecrets(*session, auth.pendingToken());
        } else {
            // A pending token can exist without a session, so it is listed in this case as well.
            addSecret(context.secrets, auth.pendingToken());
        }
        const VlessConnection &connection = guard->vlessController().state();
        context.connection = toName(connection.phase);
        context.connectionError = connection.error;
        addSecret(context.secrets, connection.profileId);
        // vlessProfiles() throws while the settings store is loading or when it has failed. The
        // report is still made then, with the secrets collected up to this point.
        try {
            for (const VlessProfile &profile : guard->vlessProfiles().state().links) {
                context.secrets += profileSecrets(profile);
            }
        } catch (...) {
            // Without a readable profile store there is no profile to keep out.
        }
        return context;
    };
    return sources;
}

} // namespace orvel
