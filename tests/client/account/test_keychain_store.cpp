/*
 * Runs KeychainProtectedStore against the system's real secret store, first directly and then
 * through an AuthController that signs in and leaves its session there. Both tests work under
 * m_service, a name drawn at random before each test, because entries outlive the process and must
 * not be seen by another run. For the same reason each test removes what it wrote.
 */
#include "account_test_support.h"

#include "client/account/auth_controller.h"
#include "client/account/protected_store.h"

#include <QRandomGenerator>
#include <QTest>

using namespace orvel;
using namespace orvel::testing;

// Runs against a real Secret Service (started by run-with-keyring.sh).
class KeychainStoreTest : public QObject {
    Q_OBJECT
    QString m_service;

private slots:
    void init() {
        m_service = QStringLiteral("OrvelVPN-test-%1").arg(QRandomGenerator::global()->generate());
    }

    void writeReadOverwriteDelete() {
        KeychainProtectedStore store(m_service);
        const QString key = QStringLiteral("orvel_access_session");
        // A missing entry reads as no value, not as an error or empty text.
        QCOMPARE(await(store.read(key)), std::nullopt);
        await(store.write(key, QStringLiteral("first")));
        QCOMPARE(await(store.read(key)), QStringLiteral("first"));
        // Quotes, Cyrillic letters and a symbol have to survive the store's encoding, and the
        // write replaces the first value.
        const QString text =
            QStringLiteral("{\"token\":\"\u0442\u043e\u043a\u0435\u043d \u2713\"}");
        await(store.write(key, text));
        QCOMPARE(await(store.read(key)), text);
        // Entries of another service name are separate.
        KeychainProtectedStore other(m_service + QStringLiteral("-other"));
        QCOMPARE(await(other.read(key)), std::nullopt);
        await(store.remove(key));
        QCOMPARE(await(store.read(key)), std::nullopt);
        // Deleting what is not there succeeds.
        await(store.remove(key));
    }

    // A signed-in session survives a restart through the system store.
    void savedSessionIsRestored() {
        auto keychain = std::make_shared<KeychainProtectedStore>(m_service);
        await(keychain->write(QString::fromLatin1(kDeviceIdKey), kDeviceId));
        {
            AccessHarness h;
            AuthController::Options o;
            o.repository = h.repository;
            o.store = keychain;
            o.clock = &h.clock;
            o.deviceSource = h.deviceSource;
            o.timings = h.timings;
            AuthController c(std::move(o));
            await(AccessHarness::waitReady(c.ready()));
            // Taken by value into the answer below, which runs only later, during login.
            const QDateTime at = h.clock.nowUtc();
            h.repository->loginAnswer = [at](const FakeRepository::Call &) {
                return makeSession(at);
            };
            QVERIFY(await(c.login(QStringLiteral("user@example.com"), QStringLiteral("pw"))));
            // The controller and its harness are gone after this block, so the read that follows
            // can only find what reached the keychain.
            c.dispose();
        }
        QCOMPARE(
            await(keychain->read(QString::fromLatin1(kAccessSessionKey))),
            QStringLiteral("{\"remote\":true,\"token\":\"tok-1\",\"email\":\"user@example.com\"}"));
        for (const QString &key :
             {QString::fromLatin1(kAccessSessionKey), QString::fromLatin1(kDeviceIdKey)}) {
            await(keychain->remove(key));
        }
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "test_keychain_store.moc"
