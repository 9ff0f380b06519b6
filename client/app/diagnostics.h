#pragma once

// What the diagnostics view shows and the plain-text report it copies: the client's and the
// core's versions, the last connection failures and a few facts about the session, with every
// secret taken out of the report.

#include "client/account/access_session.h"
#include "client/tunnel/core_version.h"
#include "client/tunnel/failure_log.h"
#include "client/tunnel/vless_profile.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvel {

class AppContainer;

// How many failures the report carries; the view shows the newest few of them.
inline constexpr int kDiagnosticsReportFailures = 20;
inline constexpr int kDiagnosticsShownFailures = 6;

// The part after the last "@", in lower case; empty when there is none.
QString emailDomain(const QString &email);

// Takes secrets out of free text: the values the client knows to be secret (tokens, the VLESS
// link and its UUID, REALITY keys, the server's names), then whatever looks like one (links with
// credentials, bearer tokens, "password=…" and the like, JWTs, UUIDs, IP addresses, long keys and
// ids). E-mail addresses keep only their domain.
class SecretRedactor {
public:
    explicit SecretRedactor(QStringList knownSecrets = {});
    QString redact(QString text) const;

private:
    struct Known {
        QString value;
        // Short values only where they stand as a word of their own.
        std::optional<QRegularExpression> word;
    };
    QList<Known> m_known;
};

// The secrets of a signed-in session: its token and access key, the device id, and a token whose
// sign-out is still owed.
QStringList sessionSecrets(const AccessSession &session, const std::optional<QString> &pending);
// The secrets of a VLESS profile: the link, its id, and every value of its outbound that names
// or opens the server (UUID, server, SNI, host headers, paths, REALITY key and short id).
QStringList profileSecrets(const VlessProfile &profile);

// Read when a report is made.
struct DiagnosticsContext {
    // The session's e-mail; only its domain reaches the report.
    std::optional<QString> email;
    bool signedIn = false;
    // The connection phase's name and the key of its last failure.
    QString connection;
    std::optional<QString> connectionError;
    // Values that must not appear in the report.
    QStringList secrets;
};

struct CoreVersionResult {
    // Exactly one of the two is set once the run has ended; neither while it runs.
    std::optional<CoreVersion> version;
    std::optional<QString> errorKey;
};

struct DiagnosticsReport {
    QDateTime created;
    QString clientVersion;
    QString system;
    CoreVersionResult core;
    FailureLogRead failures;
    DiagnosticsContext context;
};

// The plain-text report, in English (it is meant for support), with every secret removed.
QString buildDiagnosticsReport(const DiagnosticsReport &report);

// The product's system name and processor, for the report.
QString diagnosticsSystemText();

// Where the diagnostics get what they show.
struct DiagnosticsSources {
    QString clientVersion;
    // Runs the core once; fails with its error key.
    std::function<QCoro::Task<CoreVersion>()> coreVersion;
    std::function<QCoro::Task<FailureLogRead>()> failureLog;
    std::function<DiagnosticsContext()> context;

    // The container's core, failure log, session and connection.
    static DiagnosticsSources forContainer(AppContainer &container);
};

} // namespace orvel
