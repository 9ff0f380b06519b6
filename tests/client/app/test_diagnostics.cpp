// The diagnostics report: built from a session, a VLESS profile, a core answer and a failure
// log on disk that hold every kind of secret, it keeps none of them and still says what support
// needs to know.

#include "client/app/diagnostics.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvel;
using orvel::testing::await;

namespace {

const QString kUuid = QStringLiteral("3f2b8c1e-9a4d-4e7b-8c21-5d6e7f8a9b0c");
const QString kPbk = QStringLiteral("Zx8mQ2vR7tL0pK4nW9yB3cF6hJ1sD5gA2eU8iO7rT0q");
const QString kSid = QStringLiteral("a1b2c3d4");
const QString kServer = QStringLiteral("edge-7.vpn-provider.example");
const QString kSni = QStringLiteral("cdn.front.example");
const QString kToken = QStringLiteral("tok_9f8e7d6c5b4a39281706f5e4d3c2b1a0ZZ");
const QString kAccessKey = QStringLiteral("AK-7731-9921-XQ");
const QString kDeviceId = QStringLiteral("linux_0a1b2c3d4e5f60718293a4b5c6d7e8f9");
const QString kPending = QStringLiteral("pending-Token-8a7b6c5d4e3f");
const QString kEmail = QStringLiteral("alice.smith@mail.example.org");
const QString kTime = QStringLiteral("2026-12-24T22:48:04.123");

QString link() {
    return QStringLiteral("vless://%1@%2:443?security=reality&pbk=%3&sid=%4&sni=%5&fp=chrome&"
                          "type=tcp&flow=xtls-rprx-vision#Frankfurt")
        .arg(kUuid, kServer, kPbk, kSid, kSni);
}

AccessSession session() {
    AccessSession s;
    s.token = kToken;
    s.deviceId = kDeviceId;
    s.email = kEmail;
    s.accessKey = kAccessKey;
    return s;
}

DiagnosticsContext context() {
    DiagnosticsContext c;
    c.signedIn = true;
    c.email = kEmail;
    c.connection = QStringLiteral("idle");
    c.connectionError = QStringLiteral("coreAdmin");
    c.secrets = sessionSecrets(session(), kPending) + profileSecrets(VlessProfile::parse(link()));
    return c;
}

} // namespace

class DiagnosticsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A report whose failure log on disk holds `logLines`, newest last.
    DiagnosticsReport reportWith(const QStringList &logLines) {
        const QString path = m_dir.filePath(QStringLiteral("vpn-error.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            qFatal("cannot write the log");
        }
        for (const QString &line : logLines) {
            file.write(line.toUtf8() + '\n');
        }
        file.close();
        DiagnosticsReport report;
        report.created = QDateTime(QDate(2026, 12, 24), QTime(23, 0), Qt::UTC);
        report.clientVersion = QStringLiteral("1.0.17+18");
        report.system = QStringLiteral("Debian GNU/Linux 12 (bookworm), x86_64");
        report.core.version =
            CoreVersion{QStringLiteral("1.13.2-orvel"), QStringLiteral("go1.24.11 linux/amd64")};
        report.failures = await(readFailureLog(path, kDiagnosticsReportFailures));
        report.context = context();
        return report;
    }

private slots:
    // Every kind of secret, where it can reach the report: a failure log line (the log is a
    // plain file anyone can edit), the core's answer, the system text or an error key.
    void noSecretSurvives_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        const auto row = [](const char *name, const char *where, const QString &text,
                            const QStringList &secrets) {
            QTest::newRow(name) << QString::fromLatin1(where) << text << secrets;
        };
        // Known to the client: the session and the profile.
        row("session token", "log", kTime + " guard " + kToken, {kToken});
        row("session token as a bearer", "core", "Authorization: Bearer " + kToken, {kToken});
        row("session token as a value", "log", kTime + " guard token=" + kToken, {kToken});
        row("access key", "error", "key " + kAccessKey, {kAccessKey});
        row("device id", "system", "Linux " + kDeviceId, {kDeviceId, kDeviceId.mid(6)});
        row("token owed a sign-out", "log", kTime + " exit " + kPending, {kPending});
        row("VLESS link", "log", kTime + " launch " + link(), {link(), kUuid});
        row("VLESS UUID", "log", kTime + " tunnel " + kUuid + " (1)", {kUuid});
        row("VLESS UUID in capitals", "core", kUuid.toUpper(), {kUuid});
        row("profile id", "log", kTime + " recovery " + VlessProfile::parse(link()).id(),
            {VlessProfile::parse(link()).id()});
        row("REALITY public key", "log", kTime + " traffic reality " + kPbk, {kPbk});
        row("REALITY short id", "log", kTime + " traffic short id " + kSid, {kSid});
        row("server name", "log", kTime + " traffic dial tcp " + kServer + ":443", {kServer});
        row("SNI", "core", "tls: server name " + kSni, {kSni});
        row("e-mail of the session", "log", kTime + " stop user " + kEmail, {"alice.smith"});
        // Not known to the client, found by their form.
        row("password, JSON", "log",
            kTime + R"( check {"email":"bob@example.net","password":"correct horse battery"})",
            {"correct horse battery", "bob@"});
        row("password, key and value", "core", "login password=Hunter2!x user=bob", {"Hunter2!x"});
        row("password in an address", "log",
            kTime + " launch https://bob:S3cretPass@proxy.example/", {"S3cretPass", "bob:"});
        row("refresh token", "log", kTime + " guard refresh_token=rt_7b6a5c4d3e2f1a0b",
            {"rt_7b6a5c4d3e2f1a0b"});
        row("access token, JSON", "core", R"({"accessToken": "at-12ab34cd56ef"})",
            {"at-12ab34cd56ef"});
        row("a JWT", "log", kTime + " guard eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl",
            {"eyJhbGciOiJIUzI1NiJ9", "eyJzdWIiOiIxMjM0In0", "c2lnbmF0dXJl"});
        row("another UUID", "error", "a5a5a5a5-1111-4222-8333-944444444444",
            {"a5a5a5a5-1111-4222-8333-944444444444"});
        row("another VLESS link", "log",
            kTime + " launch vless://a5a5a5a5-1111-4222-8333-944444444444@203.0.113.9:8443",
            {"a5a5a5a5", "203.0.113.9"});
        row("another REALITY key", "core", "pbk=Qm9vAaBbCcDdEeFf0123456789-_GgHhIiJjKkLlMm",
            {"Qm9vAaBbCcDdEeFf0123456789-_GgHhIiJjKkLlMm"});
        row("a bare key", "core", "key Qm9vAaBbCcDdEeFf0123456789-_GgHhIiJjKkLlMm",
            {"Qm9vAaBbCcDdEeFf0123456789-_GgHhIiJjKkLlMm"});
        row("another short id", "log", kTime + " traffic sid=0123456789abcdef",
            {"0123456789abcdef"});
        row("IPv4 address in the core's output", "core", "go1.24.11 linux/amd64 from 198.51.100.23",
            {"198.51.100.23"});
        row("IPv6 address with a port", "log", kTime + " traffic dial tcp [2001:db8::7]:443",
            {"2001:db8::7"});
        row("IPv6 address alone", "error", "fd8a:be77:10::1", {"fd8a:be77:10::1"});
        row("another e-mail", "system", "owner carol.jones@corp.example", {"carol.jones"});
        row("machine id", "system", "Linux 4c4c4544004b4d1080345ac04f4e3332",
            {"4c4c4544004b4d1080345ac04f4e3332"});
    }
    void noSecretSurvives() {
        QFETCH(QString, where);
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        DiagnosticsReport report = reportWith(where == u"log" ? QStringList{text} : QStringList());
        if (where == u"core") {
            report.core.version->environment = text;
        } else if (where == u"system") {
            report.system = text;
        } else if (where == u"error") {
            report.context.connectionError = text;
        }
        const QString built = buildDiagnosticsReport(report);
        for (const QString &secret : secrets) {
            QVERIFY2(!built.contains(secret, Qt::CaseInsensitive),
                     qPrintable(secret + " in:\n" + built));
        }
        // A secret is replaced once, by one marker.
        QVERIFY2(!built.contains(QStringLiteral("]]")) && !built.contains(QStringLiteral("[[")),
                 qPrintable(built));
        // Whatever the secret was, the report says what support needs.
        QVERIFY(built.contains(QStringLiteral("App version: 1.0.17+18")));
        QVERIFY(built.contains(QStringLiteral("e-mail at mail.example.org")));
    }

    // All of it at once, in one log, and nothing of the session or profile is left.
    void everySecretAtOnce() {
        const QStringList known = context().secrets;
        QVERIFY(known.contains(kUuid) && known.contains(kPbk) && known.contains(kSid) &&
                known.contains(kServer) && known.contains(kSni) && known.contains(kToken) &&
                known.contains(kAccessKey) && known.contains(kDeviceId) &&
                known.contains(kPending));
        QStringList lines;
        for (const QString &secret : known) {
            lines << kTime + " traffic " + secret;
        }
        lines << kTime + " check " + kEmail;
        const QString built = buildDiagnosticsReport(reportWith(lines));
        for (const QString &secret : known + QStringList{QStringLiteral("alice.smith")}) {
            QVERIFY2(!built.contains(secret, Qt::CaseInsensitive),
                     qPrintable(secret + " in:\n" + built));
        }
    }

    // What is not secret stays whole: versions, times, stages, keys and numbers.
    void theReportKeepsWhatSupportNeeds() {
        const QString built = buildDiagnosticsReport(reportWith({
            kTime + " tunnel coreTunnelDns (1)",
            kTime + " adapter create-adapter (3758096968)",
            kTime + " exit coreAdmin (1)",
        }));
        const QStringList lines = built.split('\n');
        QCOMPARE(lines.value(0), QStringLiteral("Orvel VPN diagnostics report"));
        QVERIFY(lines.contains(QStringLiteral("Created: 2026-12-24T23:00:00Z")));
        QVERIFY(lines.contains(QStringLiteral("App version: 1.0.17+18")));
        QVERIFY(lines.contains(QStringLiteral("System: Debian GNU/Linux 12 (bookworm), x86_64")));
        QVERIFY(lines.contains(
            QStringLiteral("VPN engine: sing-box 1.13.2-orvel (go1.24.11 linux/amd64)")));
        QVERIFY(lines.contains(QStringLiteral("Account: signed in, e-mail at mail.example.org")));
        QVERIFY(lines.contains(QStringLiteral("Connection: idle, last failure coreAdmin")));
        const qsizetype first = lines.indexOf(QStringLiteral("  ") + kTime + " exit coreAdmin (1)");
        QVERIFY(first > 0);
        QCOMPARE(lines.value(first + 1),
                 QStringLiteral("  ") + kTime + " adapter create-adapter (3758096968)");
        QCOMPARE(lines.value(first + 2),
                 QStringLiteral("  ") + kTime + " tunnel coreTunnelDns (1)");
    }

    void statesOfTheParts_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("core failed") << "core-failed"
                                     << "VPN engine: no version (coreVersionTimeout)";
        QTest::newRow("core not asked") << "core-unknown"
                                        << "VPN engine: not checked";
        QTest::newRow("no log") << "log-missing"
                                << "  none recorded";
        QTest::newRow("empty log") << "log-empty"
                                   << "  none recorded";
        QTest::newRow("unreadable log") << "log-unreadable"
                                        << "  the failure log could not be read";
        QTest::newRow("signed out") << "signed-out"
                                    << "Account: not signed in";
        QTest::newRow("no e-mail") << "no-email"
                                   << "Account: signed in, no e-mail";
    }
    void statesOfTheParts() {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        DiagnosticsReport report = reportWith({});
        if (change == u"core-failed") {
            report.core = {std::nullopt, QStringLiteral("coreVersionTimeout")};
        } else if (change == u"core-unknown") {
            report.core = {};
        } else if (change == u"log-missing") {
            report.failures = {FailureLogRead::Status::missing, {}};
        } else if (change == u"log-unreadable") {
            report.failures = {FailureLogRead::Status::unreadable, {}};
        } else if (change == u"signed-out") {
            report.context.signedIn = false;
        } else if (change == u"no-email") {
            report.context.email.reset();
        }
        QVERIFY2(buildDiagnosticsReport(report).split('\n').contains(expected),
                 qPrintable(buildDiagnosticsReport(report)));
    }

    // Outside text cannot add lines of its own to the report.
    void outsideTextStaysOnItsLine() {
        DiagnosticsReport report = reportWith({});
        report.core.version->environment = QStringLiteral("go\nAccount: signed in, e-mail at x\r");
        const QString built = buildDiagnosticsReport(report);
        QCOMPARE(built.count(QStringLiteral("Account:")), 2);
        QVERIFY(!built.split('\n').contains(QStringLiteral("Account: signed in, e-mail at x")));
    }

    void emailDomains_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("domain");
        QTest::newRow("plain") << "alice@Mail.Example.org"
                               << "mail.example.org";
        QTest::newRow("quoted local part with @") << R"("a@b"@example.net)"
                                                  << "example.net";
        QTest::newRow("no @") << "alice" << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void emailDomains() {
        QFETCH(QString, email);
        QFETCH(QString, domain);
        QCOMPARE(emailDomain(email), domain);
    }
};

QTEST_GUILESS_MAIN(DiagnosticsTest)
#include "test_diagnostics.moc"
