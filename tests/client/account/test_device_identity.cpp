/*
 * Checks how a device gets its identifier and display name: from the output of a registry query,
 * from a machine id file, or from a random fallback kept in a protected store. The source builders
 * start from a platform's real DeviceSource and replace its outside inputs, so resolveDeviceInfo
 * runs its whole path without reading this host's own id. A MemoryProtectedStore carries the state
 * between calls: what one call saves under kDeviceIdKey is what a later call falls back on.
 * Registry cases start real child processes, so printf, false and sleep must be found on the PATH.
 * The last test covers the removal of old access keys.
 */
#include "client/account/device_identity.h"
#include "client/account/protected_store.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace orvel;
using orvel::testing::await;

namespace {

// The value is in upper case with dashes and sits among blank lines and CRLF endings, so reading
// it takes both finding the line and normalising the digits.
const QString kRegOutput =
    QStringLiteral("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                   "    MachineGuid    REG_SZ    0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\r\n\r\n");

// The Windows source with its query tool replaced by a real program that prints what the
// registry tool prints (or fails).
DeviceSource registrySource(QString program, QStringList arguments, QString host = {}) {
    // Fields not replaced below, such as queryTimeout, keep the values of the real source.
    DeviceSource source = DeviceSource::windows();
    source.program = std::move(program);
    source.arguments = std::move(arguments);
    // Captured by value because the source outlives this call. Without a host the string is empty,
    // and the device name is then just "Windows".
    source.hostName = [host] { return host; };
    return source;
}

// The text is passed as an argument to a "%s" format, not as the format itself; otherwise printf
// would interpret the backslashes in the registry path.
DeviceSource printingSource(const QString &output) {
    return registrySource(QStandardPaths::findExecutable(QStringLiteral("printf")),
                          {QStringLiteral("%s"), output}, QStringLiteral("desk"));
}

DeviceSource machineIdSource(const QString &path) {
    DeviceSource source = DeviceSource::linuxHost();
    source.machineIdFile = path;
    source.hostName = [] { return QStringLiteral("box"); };
    return source;
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data exists. Every test that needs a store builds its own, so the tests do not depend on their
// order.
class DeviceIdentityTest : public QObject {
    Q_OBJECT
private slots:
    void registryOutputIsRead_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("guid");
        QTest::newRow("upper case with dashes")
            << kRegOutput << QStringLiteral("0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d");
        // Name and type match in any case and tabs work as separators. The eight digits also show
        // that a value shorter than a full GUID is accepted.
        QTest::newRow("names in other case")
            << QStringLiteral("machineguid\treg_sz\tABCDEF01") << QStringLiteral("abcdef01");
        QTest::newRow("other value type")
            << QStringLiteral("MachineGuid REG_DWORD 0x1") << QString();
        QTest::newRow("no value") << QStringLiteral("ERROR: not found") << QString();
        // Nothing is left once the dashes are dropped, and that counts as no value rather than as
        // an empty GUID.
        QTest::newRow("only dashes") << QStringLiteral("MachineGuid REG_SZ ----") << QString();
    }
    void registryOutputIsRead() {
        QFETCH(QString, output);
        QFETCH(QString, guid);
        const auto read = machineGuidFromRegOutput(output);
        // An empty optional and an optional holding empty text both pass this line; the next one
        // tells them apart.
        QCOMPARE(read.value_or(QString()), guid);
        QCOMPARE(read.has_value(), !guid.isEmpty());
    }

    void machineIdentifierFromRegistryTool() {
        auto store = std::make_shared<MemoryProtectedStore>();
        const auto device = await(resolveDeviceInfo(store, printingSource(kRegOutput)));
        QCOMPARE(device.id, QStringLiteral("win_0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"));
        QCOMPARE(device.name, QStringLiteral("Windows (desk)"));
        // The machine identifier is saved as well, which is what lets a later start with a failed
        // query keep it.
        QCOMPARE(store->value(QString::fromLatin1(kDeviceIdKey)), device.id);
    }

    // Each way the query can fail leads to the fallback identifier; a stored machine
    // identifier from an earlier start is kept.
    void failedQueryKeepsLastIdentifier_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        // The program starts but exits with an error and prints nothing.
        QTest::newRow("tool fails")
            << QStandardPaths::findExecutable(QStringLiteral("false")) << QStringList();
        // Here the process cannot even be started.
        QTest::newRow("tool missing") << QStringLiteral("/nonexistent/reg") << QStringList();
        // The program succeeds, so only its text shows that there is no GUID. The text serves as
        // the printf format, which works because it holds no percent sign or backslash.
        QTest::newRow("no guid in output")
            << QStandardPaths::findExecutable(QStringLiteral("printf"))
            << QStringList{QStringLiteral("ERROR: The system was unable to find the key")};
    }
    void failedQueryKeepsLastIdentifier() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        auto store = std::make_shared<MemoryProtectedStore>();
        const QString earlier = QStringLiteral("win_0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d");
        store->setValue(QString::fromLatin1(kDeviceIdKey), earlier);
        const auto device = await(resolveDeviceInfo(store, registrySource(program, arguments)));
        QCOMPARE(device.id, earlier);
        QCOMPARE(device.name, QStringLiteral("Windows"));
    }

    void queryThatHangsIsAbandoned() {
        auto store = std::make_shared<MemoryProtectedStore>();
        // The program would run for 30 s; the timeout set below is 200 ms.
        auto source = registrySource(QStandardPaths::findExecutable(QStringLiteral("sleep")),
                                     {QStringLiteral("30")});
        source.queryTimeout = std::chrono::milliseconds(200);
        QElapsedTimer timer;
        timer.start();
        const auto device = await(resolveDeviceInfo(store, source));
        // The limit lies far above the 200 ms timeout, to allow for a slow machine, and far below
        // the 30 s the program would take, so passing means nobody waited for it.
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(isUsableDeviceId(device.id));
        // With an empty store there is no earlier identifier to keep, so a random one without the
        // machine prefix is returned.
        QVERIFY(!device.id.startsWith(QStringLiteral("win_")));
    }

    // The rows pin both ends of the accepted length, 16 and 128 inclusive, and characters that
    // would not be safe in a URL.
    void storedIdentifierIsReusedOnlyWhenUsable_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("reused");
        QTest::newRow("16 characters") << QStringLiteral("abcdefghijklmnop") << true;
        QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
        QTest::newRow("machine identifier")
            << QStringLiteral("win_0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d") << true;
        QTest::newRow("15 characters") << QStringLiteral("abcdefghijklmno") << false;
        QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
        // This text is 16 characters long and the next one 17, so both have a valid length and are
        // refused for the one character alone.
        QTest::newRow("plus sign") << QStringLiteral("abcdefghijklmno+") << false;
        QTest::newRow("slash") << QStringLiteral("abcdefgh/ijklmnop") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void storedIdentifierIsReusedOnlyWhenUsable() {
        QFETCH(QString, stored);
        QFETCH(bool, reused);
        auto store = std::make_shared<MemoryProtectedStore>();
        store->setValue(QString::fromLatin1(kDeviceIdKey), stored);
        const QString id = await(fallbackDeviceId(store));
        // A refused identifier must be replaced, not repaired or passed on, so the result has to
        // differ from what was stored.
        QCOMPARE(id == stored, reused);
        QVERIFY(isUsableDeviceId(id));
        // In both cases the store ends up holding what was returned, so the next start gets the
        // same identifier.
        QCOMPARE(store->value(QString::fromLatin1(kDeviceIdKey)), id);
        if (!reused) {
            QCOMPARE(id.size(), 16);
            QVERIFY(store->log().contains(QStringLiteral("write orvel_device_id")));
        } else {
            // Seeding through setValue leaves no write entry in the log, so this shows that a
            // usable identifier is read without being written back.
            QVERIFY(!store->log().contains(QStringLiteral("write orvel_device_id")));
        }
    }

    void randomIdentifiersAreUrlSafeAndDistinct() {
        static const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]{16}$"));
        QSet<QString> seen;
        // With 64 possible symbols in 16 places, a sound generator practically never repeats
        // within 200 draws; a smaller set at the end means that values recur.
        for (int i = 0; i < 200; ++i) {
            const QString id = newRandomDeviceId();
            QVERIFY2(urlSafe.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    // Unlike a failed save of a machine identifier, store errors reach the caller here. The
    // missing program forces the fallback, which depends on the store.
    void storeFailuresOfTheFallback() {
        auto store = std::make_shared<MemoryProtectedStore>();
        const auto source = registrySource(QStringLiteral("/nonexistent/reg"), {});
        // A random identifier that cannot be saved would be a different one at the next start, so
        // the call fails instead of returning it.
        store->setFailing(MemoryProtectedStore::Operation::Write,
                          QString::fromLatin1(kDeviceIdKey));
        QVERIFY_THROWS_EXCEPTION(ProtectedStoreError, await(resolveDeviceInfo(store, source)));
        // Writing works again from here on, so the second failure can only come from reading.
        store->setFailing(MemoryProtectedStore::Operation::Write, QString::fromLatin1(kDeviceIdKey),
                          false);
        // A store that cannot be read is not treated as an empty one; generating a new identifier
        // here could overwrite one that is still stored.
        store->setFailing(MemoryProtectedStore::Operation::Read, QString::fromLatin1(kDeviceIdKey));
        QVERIFY_THROWS_EXCEPTION(ProtectedStoreError, await(resolveDeviceInfo(store, source)));
        // Neither failed call left a value behind.
        QVERIFY(store->values().isEmpty());
    }

    // The identifier can be derived from the machine again at the next start, so losing the saved
    // copy does not matter to the caller.
    void failedWriteOfMachineIdentifierIsIgnored() {
        auto store = std::make_shared<MemoryProtectedStore>();
        store->setFailing(MemoryProtectedStore::Operation::Write,
                          QString::fromLatin1(kDeviceIdKey));
        const auto device = await(resolveDeviceInfo(store, printingSource(kRegOutput)));
        QCOMPARE(device.id, QStringLiteral("win_0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"));
    }

    void machineIdFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-id"));
        const auto writeFile = [&](const QByteArray &contents) {
            // The file is closed when the lambda ends, so the contents are on disk before the next
            // resolve reads them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(contents);
        };
        auto store = std::make_shared<MemoryProtectedStore>();
        const QByteArray raw = "4f1c2e3d5a6b7c8d9e0f1a2b3c4d5e6f";

        writeFile(raw + "\n");
        const auto first = await(resolveDeviceInfo(store, machineIdSource(path)));
        // The result has 32 lower-case hex digits like the raw id, so the shape alone does not
        // show that it was transformed; the check after this one does.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^linux_[0-9a-f]{32}$")).match(first.id).hasMatch(),
            qPrintable(first.id));
        // The confidential raw id never leaves the machine, in any case.
        QVERIFY(!first.id.contains(QString::fromLatin1(raw), Qt::CaseInsensitive));
        QCOMPARE(first.name, QStringLiteral("Linux (box)"));
        QCOMPARE(store->value(QString::fromLatin1(kDeviceIdKey)), first.id);

        // Stable for the machine, different for another one.
        writeFile(raw.toUpper());
        // Upper case and a missing newline make no difference: the text is normalised before the
        // identifier is derived.
        QCOMPARE(await(resolveDeviceInfo(store, machineIdSource(path))).id, first.id);
        // Only the first digit differs, 0 instead of 4, and that is enough for another identifier.
        writeFile("0f1c2e3d5a6b7c8d9e0f1a2b3c4d5e6f\n");
        QVERIFY(await(resolveDeviceInfo(store, machineIdSource(path))).id != first.id);

        // Not a machine id, or no file: the identifier stored last is kept.
        store->setValue(QString::fromLatin1(kDeviceIdKey), first.id);
        // The call for the other machine saved its own identifier, hence the reset just above. The
        // word written here can really occur in a machine-id file, on a system that has not
        // finished its first boot.
        writeFile("uninitialized\n");
        QCOMPARE(await(resolveDeviceInfo(store, machineIdSource(path))).id, first.id);
        QFile::remove(path);
        QCOMPARE(await(resolveDeviceInfo(store, machineIdSource(path))).id, first.id);
    }

    void deviceNames_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("office-pc")
                               << QStringLiteral("Windows (office-pc)");
        // Blanks and line ends around the host name are trimmed, and a name made only of blanks
        // counts as none, so no empty parentheses appear.
        QTest::newRow("blanks around")
            << QStringLiteral("  pc \n") << QStringLiteral("Windows (pc)");
        QTest::newRow("none") << QString() << QStringLiteral("Windows");
        QTest::newRow("blank") << QStringLiteral("   ") << QStringLiteral("Windows");
        // The full name is cut at 64 characters: "Windows (" takes 9, which leaves 55 for the
        // host, and the closing parenthesis is lost.
        QTest::newRow("70 characters")
            << QString(70, QLatin1Char('h'))
            << (QStringLiteral("Windows (") + QString(55, QLatin1Char('h')));
    }
    void deviceNames() {
        QFETCH(QString, host);
        QFETCH(QString, name);
        QCOMPARE(deviceName(QStringLiteral("Windows"), host), name);
        QVERIFY(deviceName(QStringLiteral("Windows"), host).size() <= 64);
    }

    void legacyKeysAreDeleted() {
        auto store = std::make_shared<MemoryProtectedStore>();
        for (const QString &key : legacyAccessKeys()) {
            store->setValue(key, QStringLiteral("old"));
        }
        // The key of the current session is not a legacy key and has to survive.
        store->setValue(QStringLiteral("orvel_access_session"), QStringLiteral("{}"));
        await(deleteLegacyAccess(store));
        QCOMPARE(store->values().keys(), QStringList{QStringLiteral("orvel_access_session")});

        // One failing key fails the step, after every request has finished.
        for (const QString &key : legacyAccessKeys()) {
            store->setValue(key, QStringLiteral("old"));
        }
        store->setFailing(MemoryProtectedStore::Operation::Remove,
                          QStringLiteral("access_session_token"));
        QVERIFY_THROWS_EXCEPTION(ProtectedStoreError, await(deleteLegacyAccess(store)));
        // The two entries are the key that could not be removed and the current session. The other
        // legacy keys are gone, so one error does not stop the remaining removals.
        QCOMPARE(store->values().size(), 2);
        QVERIFY(store->values().contains(QStringLiteral("access_session_token")));
    }
};

// Child processes and awaited tasks need an event loop but no GUI.
QTEST_GUILESS_MAIN(DeviceIdentityTest)
#include "test_device_identity.moc"
