/*
 * Runs an account controller through failed and successful sign-ins, offline calls, sign-outs and
 * a restart, then searches what came out for three known secrets. Error keys and messages are
 * gathered in one list during the run, while console output goes to a file in a temporary folder.
 * Once the capture has ended, the files in that folder join the same list and every entry is
 * searched. The steps build on each other: fake answers and store failures set for one step stay
 * active until replaced or switched off.
 */
#include "account_test_support.h"

#include "client/account/auth_controller.h"
#include "client/core/errors.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace orvel;
using namespace orvel::testing;

namespace {

const QString kToken = QStringLiteral("tok-S3CRET-9f8e7d6c5b4a");
const QString kPassword = QStringLiteral("Pa55-w0rd-Unique-7731");
const QString kMachineId = QStringLiteral("5e1f0c9a7b3d4e2f8a6b0c1d2e3f4a5b");

// Sends the process's standard output and error into a file while it lives.
class CapturedOutput {
public:
    // Flushing first keeps text buffered earlier out of the capture file. Redirecting descriptors
    // 1 and 2, not the C++ streams, also catches code that writes to them directly. Both share one
    // open file, so their output follows on instead of overwriting.
    explicit CapturedOutput(const QString &path) {
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        m_file = std::fopen(path.toLocal8Bit().constData(), "w");
        dup2(fileno(m_file), 1);
        dup2(fileno(m_file), 2);
    }
    // Text still buffered must be flushed before the descriptors are switched back, or it would go
    // to the real console and miss the search.
    ~CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedOut);
        close(m_savedErr);
        std::fclose(m_file);
    }

private:
    int m_savedOut = -1;
    int m_savedErr = -1;
    FILE *m_file = nullptr;
};

} // namespace

class AccountSecretsTest : public QObject {
    Q_OBJECT
private slots:
    // Everything the account code writes outside the protected store (error keys, error
    // texts, console output, files) is free of the token, the password and the raw machine id.
    void nothingWrittenHoldsSecrets() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString machineIdFile = dir.filePath(QStringLiteral("input/machine-id"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("input"))));
        {
            QFile f(machineIdFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(kMachineId.toLatin1() + "\n");
        }
        QStringList texts;
        // Takes only the errors present at the moment of the call, so it is repeated after
        // separate steps of the scenario.
        const auto collect = [&](AuthController &c) {
            if (c.lastError()) {
                texts << *c.lastError();
            }
            if (c.state().asError()) {
                texts << c.state().asError()->message;
            }
        };
        // A run that does not throw adds nothing, so the wrapped steps may fail but are not
        // required to.
        const auto failureText = [&](auto &&run) {
            try {
                run();
            } catch (...) {
                texts << describeError(std::current_exception());
            }
        };

        AccessHarness h;
        h.deviceSource.machineIdFile = machineIdFile;
        h.store->clearValue(QString::fromLatin1(kDeviceIdKey));
        QString deviceId;
        {
            CapturedOutput capture(dir.filePath(QStringLiteral("output.txt")));

            // A saved record that is not JSON and holds the token.
            h.store->setValue(QString::fromLatin1(kAccessSessionKey),
                              QStringLiteral("{\"remote\":true,\"token\":\"%1\"").arg(kToken));
            // The stored text lacks its closing brace, so an error that quoted the unparsable
            // input would expose the token.
            auto &first = h.start();
            collect(first);
            deviceId = first.device().id;

            // Wrong and right passwords.
            h.repository->loginAnswer =
                FakeRepository::failing(QStringLiteral("invalidCredentials"));
            await(first.login(QStringLiteral("user@example.com"), kPassword));
            collect(first);
            // The answer reads the clock when called, not when set up, so the second successful
            // login, after the 301-second jump, gets a session made for the later time.
            const ManualClock *clock = &h.clock;
            h.repository->loginAnswer = [clock, deviceId](const FakeRepository::Call &) {
                AccessSession s = makeSession(clock->nowUtc(), {.token = kToken});
                s.deviceId = deviceId;
                s.devices.first().id = deviceId;
                return s;
            };
            QVERIFY(await(first.login(QStringLiteral("user@example.com"), kPassword)));

            // Offline refreshes, a failed device list and removal, a lease running out.
            h.repository->refreshAnswer =
                FakeRepository::failing(QStringLiteral("accessUnavailable"));
            failureText([&] { await(first.devices()); });
            h.repository->revokeAnswer =
                FakeRepository::failingVoid(QStringLiteral("accessUnavailable"));
            failureText([&] { await(first.revokeDevice(QStringLiteral("other-device-000001"))); });
            // The manual clock jumps without real waiting; collecting after the pump reads the
            // state reached by then.
            h.clock.advance(301s);
            pump(50ms);
            collect(first);

            // A sign-out whose local step fails, then one while offline.
            h.store->setFailing(MemoryProtectedStore::Operation::Write,
                                QString::fromLatin1(kPendingRevocationKey));
            failureText([&] { await(first.logout()); });
            h.store->setFailing(MemoryProtectedStore::Operation::Write,
                                QString::fromLatin1(kPendingRevocationKey), false);
            // A new sign-in gives the next sign-out a token to leave behind; the write failure had
            // to be lifted first so that it can be stored.
            QVERIFY(await(first.login(QStringLiteral("user@example.com"), kPassword)));
            h.repository->logoutAnswer =
                FakeRepository::failingVoid(QStringLiteral("accessUnavailable"));
            QVERIFY(!await(first.logout()));
            collect(first);

            // The next start: the pending sign-out fails again, the store fails to read.
            h.stop();
            h.store->setFailing(MemoryProtectedStore::Operation::Read,
                                QString::fromLatin1(kAccessSessionKey));
            // Only reads of the session key fail here, and the logout answer still fails, so the
            // pending token remains for the check below.
            auto &second = h.start();
            collect(second);
            h.stop();
        }

        // The scenario did handle the secrets: the protected store holds them.
        QCOMPARE(h.store->value(QString::fromLatin1(kPendingRevocationKey)), kToken);
        QVERIFY(deviceId.startsWith(QStringLiteral("linux_")));
        // Checked before file contents are added, so it proves that at least one error text was
        // collected.
        QVERIFY(!texts.isEmpty());

        QDirIterator files(dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // The input file holds the raw machine id on purpose and would always fail the search.
            if (path == machineIdFile) {
                continue;
            }
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            texts << QString::fromUtf8(f.readAll());
        }
        // Ignoring case also finds a machine id printed in upper-case hex. The whole text is
        // searched, though the failure message shows only its first 300 characters.
        for (const QString &text : texts) {
            for (const QString &secret : {kToken, kPassword, kMachineId}) {
                // The message shows where it leaked, with the secret itself masked.
                QString masked = text.left(300);
                masked.replace(secret, QStringLiteral("<secret>"), Qt::CaseInsensitive);
                QVERIFY2(!text.contains(secret, Qt::CaseInsensitive),
                         qPrintable(QStringLiteral("a secret leaked into: ") + masked));
            }
        }
    }
};

QTEST_GUILESS_MAIN(AccountSecretsTest)
#include "test_account_secrets.moc"
