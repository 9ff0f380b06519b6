/*
 * Tests the settings store against real files in a temporary folder. The store finds its folder
 * through environment variables, loads config.json or creates it, answers reads from memory and
 * writes each change to disk through a task that can fail. The tests therefore set the environment
 * first, put files or obstacles in place, create the store, and then compare both its answers and
 * the bytes on disk. Small helpers read and write those files without going through the store, so
 * that a mistake in it cannot hide itself.
 */
#include "client/core/prefs.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace orvel;
using orvel::testing::await;

namespace {

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty file.
QByteArray readBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<unreadable>");
    }
    return file.readAll();
}

// Creates the folders above the file as well. The QVERIFY and QCOMPARE here leave just this helper
// when they fail: the failure is recorded, but the calling test goes on. The file is closed on
// return, so a store created next sees the whole content.
void writeBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Throws when the content is not JSON, and so also for the marker that readBytes() gives for an
// unreadable file.
ordered_json readJson(const QString &path) {
    const QByteArray bytes = readBytes(path);
    return ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// Keys come in the order of the file because ordered_json keeps it; the tests on key order rest on
// this.
QStringList keysOf(const ordered_json &object) {
    QStringList keys;
    for (const auto &item : object.items()) {
        keys.append(QString::fromStdString(item.key()));
    }
    return keys;
}

// Values are compared as JSON text, which tells 7 from "7" and lets a failed comparison print both
// sides.
QString dumped(const ordered_json &json) {
    return QString::fromStdString(json.dump());
}

// Zero stands for a file that could not be examined and never equals the expected 0600. The mask
// drops the bits for the file's type. On Windows the macro below is empty and leaves this function
// without a caller, hence the attribute.
[[maybe_unused]] unsigned modeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 0777;
}

// Owner-only modes are a POSIX notion; on Windows the user's own APPDATA folder guards the file.
#ifdef Q_OS_WIN
#define EXPECT_OWNER_ONLY(path)
#else
// A macro and not a function, so a failed QCOMPARE leaves the test itself and names the test's own
// line.
#define EXPECT_OWNER_ONLY(path) QCOMPARE(modeOf(path), 0600u)
#endif

// Runs a task and gives the text of its failure, or an empty text when it succeeded.
QString failureOf(QCoro::Task<> task) {
    try {
        await(std::move(task));
        return QString();
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        // An exception with an empty text still has to count as a failure, since an empty result
        // means success.
        return text.isEmpty() ? QStringLiteral("<failed>") : text;
    }
}

} // namespace

// All tests share one temporary root. The paths are worked out from it at each call and match what
// the store should choose when APPDATA points at the "roaming" folder.
class PrefsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString appData() const { return m_root.filePath(QStringLiteral("roaming")); }
    QString folder() const { return appData() + QStringLiteral("/OrvelVPN"); }
    QString configPath() const { return folder() + QStringLiteral("/config.json"); }

private Q_SLOTS:
    // Qt Test runs this before each test and before each row of its data. It removes what the
    // previous one left, points APPDATA into the temporary root and clears LOCALAPPDATA, so a
    // store never touches the user's real settings by way of these two.
    void init() {
        QVERIFY(m_root.isValid());
        QDir(appData()).removeRecursively();
        qputenv("APPDATA", appData().toUtf8());
        qunsetenv("LOCALAPPDATA");
    }

    void firstStartCreatesFolderAndEmptyFile() {
        QVERIFY(!QFileInfo::exists(folder()));
        auto store = await(PrefsStore::create());
        QCOMPARE(store->filePath(), configPath());
        QVERIFY(QFileInfo(folder()).isDir());
        // Creation alone already writes the file: an empty object and a line end, before any
        // setting is made.
        QCOMPARE(readBytes(configPath()), QByteArray("{}\n"));
        EXPECT_OWNER_ONLY(configPath());
        QVERIFY(!QFileInfo::exists(configPath() + QStringLiteral(".tmp")));
        QVERIFY(store->exportAll().empty());
    }

    void backToBackWritesBothReachTheFileInOrder() {
        auto store = await(PrefsStore::create());
        // Both changes are started before either is awaited. Each call changes the values in
        // memory before it first suspends, so the reads below see them while the writes are still
        // under way.
        auto first = store->setString(QStringLiteral("first"), QStringLiteral("1"));
        auto second = store->setString(QStringLiteral("second"), QStringLiteral("2"));
        // Reads see both changes before either write has been awaited.
        QCOMPARE(store->getString(QStringLiteral("first")), QStringLiteral("1"));
        QCOMPARE(store->getString(QStringLiteral("second")), QStringLiteral("2"));
        await(std::move(first));
        await(std::move(second));
        const ordered_json onDisk = readJson(configPath());
        QCOMPARE(keysOf(onDisk), (QStringList{"first", "second"}));
        QCOMPARE(dumped(onDisk["first"]), dumped(ordered_json("1")));
        QCOMPARE(dumped(onDisk["second"]), dumped(ordered_json("2")));
    }

    void fileFormatAndKeyOrder() {
        auto store = await(PrefsStore::create());
        await(store->setString(QStringLiteral("a"), QStringLiteral("x")));
        await(store->setBool(QStringLiteral("b"), true));
        await(store->setString(QStringLiteral("c"), QStringLiteral("\u00e9\u4e2d")));
        // Set again: keeps its place. Removed and set again: goes to the end.
        await(store->setString(QStringLiteral("a"), QStringLiteral("y")));
        await(store->remove(QStringLiteral("b")));
        // After the three first settings the order is a, b, c. Setting "a" again leaves it in
        // front, while "b" was removed and so returns at the end: a, c, b.
        await(store->setBool(QStringLiteral("b"), false));
        QCOMPARE(readBytes(configPath()),
                 QByteArray("{\n  \"a\": \"y\",\n  \"c\": \"\xc3\xa9\xe4\xb8\xad\",\n"
                            "  \"b\": false\n}\n"));
        QCOMPARE(keysOf(store->exportAll()), (QStringList{"a", "c", "b"}));

        // A second store reads the same order and values back.
        auto reread = await(PrefsStore::create());
        QCOMPARE(dumped(reread->exportAll()), dumped(store->exportAll()));
        QCOMPARE(keysOf(reread->exportAll()), (QStringList{"a", "c", "b"}));
    }

    void loadedValuesKeepTheirTypesAndOrder() {
        // The store has setters for texts and flags, but the file may hold numbers and objects
        // too. A rewrite caused by another key must carry them over unchanged and in place.
        writeBytes(configPath(), "{\"z\":\"t\",\"n\":7,\"o\":{\"k\":[1,2]},\"b\":true}");
        auto store = await(PrefsStore::create());
        await(store->setString(QStringLiteral("new"), QStringLiteral("v")));
        const ordered_json onDisk = readJson(configPath());
        QCOMPARE(keysOf(onDisk), (QStringList{"z", "n", "o", "b", "new"}));
        QCOMPARE(dumped(onDisk["n"]), dumped(ordered_json(7)));
        QCOMPARE(dumped(onDisk["o"]), dumped(ordered_json::parse("{\"k\":[1,2]}")));
    }

    void typedReads() {
        writeBytes(configPath(), "{\"text\":\"on\",\"flag\":true,\"num\":1,\"nothing\":null}");
        auto store = await(PrefsStore::create());
        QCOMPARE(store->getString(QStringLiteral("text")), QStringLiteral("on"));
        QCOMPARE(store->getString(QStringLiteral("absent")), std::nullopt);
        // A null in the file reads like a missing key.
        QCOMPARE(store->getString(QStringLiteral("nothing")), std::nullopt);
        QCOMPARE(store->getBool(QStringLiteral("flag")), true);
        QCOMPARE(store->getBool(QStringLiteral("absent")), false);
        // The second argument is the answer for a missing key; without it the answer is false. A
        // value of the wrong type is an error and does not fall back to it.
        QCOMPARE(store->getBool(QStringLiteral("absent"), true), true);
        QVERIFY_THROWS_EXCEPTION(TypeError, store->getBool(QStringLiteral("text")));
        // Nothing is converted: the number 1 is not taken for true, nor the text "on" above.
        QVERIFY_THROWS_EXCEPTION(TypeError, store->getBool(QStringLiteral("num")));
        QVERIFY_THROWS_EXCEPTION(TypeError, store->getString(QStringLiteral("flag")));
        QVERIFY_THROWS_EXCEPTION(TypeError, store->getString(QStringLiteral("num")));
    }

    void refusedFiles_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason"); // the end of the error text
        const QString notObject = QStringLiteral("does not hold a JSON object");
        QTest::newRow("empty") << QByteArray() << "is not valid JSON (at byte 1)";
        // Bytes are counted from 1, and text that ends too soon is reported one past its end:
        // three blank bytes give 4.
        QTest::newRow("blank") << QByteArray("  \n") << "is not valid JSON (at byte 4)";
        // The text has 35 bytes and the closing quote is missing, so the error is at byte 36.
        QTest::newRow("truncated") << QByteArray("{\"vless_profiles\":\"secret-uuid-1234")
                                   << "is not valid JSON (at byte 36)";
        QTest::newRow("trailing garbage")
            << QByteArray("{\"a\":\"b\"} x") << "is not valid JSON (at byte 11)";
        QTest::newRow("array") << QByteArray("[1,2]") << notObject;
        QTest::newRow("text") << QByteArray("\"secret-uuid-1234\"") << notObject;
        QTest::newRow("null") << QByteArray("null") << notObject;
        QTest::newRow("number") << QByteArray("42") << notObject;
        // The length is given because the content starts with a zero byte, where a plain literal
        // would end: 4 bytes and 16 letters make 20.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe\x01secret-uuid-1234", 20)
                                << "is not valid JSON (at byte 1)";
        QTest::newRow("invalid utf-8 in a text")
            << QByteArray("{\"a\":\"\xff\xfe\"}") << "is not valid JSON (at byte 7)";
        // The library's own text for these quotes the number and what follows.
        QTest::newRow("number out of range")
            << QByteArray("{\"a\":1e400,\"secret\":1}") << "is not valid JSON (at byte 10)";
        QTest::newRow("negative number out of range")
            << QByteArray("{\"secret-uuid-1234\":-1e999}") << "is not valid JSON (at byte 26)";
        // Far beyond the limit of 512. The brackets are balanced, so it is the depth and not the
        // syntax that is refused.
        QTest::newRow("nested too deep")
            << "{\"a\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"
            << "nests deeper than 512 levels";
        QTest::newRow("utf-16 bom")
            << QByteArray("\xff\xfe{\x00}\x00", 6) << "is not valid JSON (at byte 1)";
    }

    // Each row must fail with an error that names the file and ends with the reason, and must
    // leave the file as it was. A store that replaced a damaged file with an empty one would lose
    // the user's settings, so the bytes are compared afterwards and no temporary file may remain.
    void refusedFiles() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        writeBytes(configPath(), content);
        QString error;
        try {
            await(PrefsStore::create());
        } catch (const FormatError &e) {
            error = e.message();
        }
        QVERIFY2(!error.isEmpty(), "creation must fail");
        QVERIFY2(error.contains(QStringLiteral("config.json")), qPrintable(error));
        QVERIFY2(error.endsWith(reason), qPrintable(error));
        // The error is shown on screen; the file may hold the connection link.
        QVERIFY2(!error.contains(QStringLiteral("secret")), qPrintable(error));
        QCOMPARE(readBytes(configPath()), content);
        QVERIFY(!QFileInfo::exists(configPath() + QStringLiteral(".tmp")));
    }

    void nestingDepth_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("within");
        QTest::newRow("flat") << QByteArray("{\"a\":1}") << 1 << true;
        // The outermost container counts as level 1, so an array inside an object is level 2 and
        // exceeds a limit of 1.
        QTest::newRow("one too deep") << QByteArray("{\"a\":[1]}") << 1 << false;
        QTest::newRow("brackets in texts do not count")
            << QByteArray("{\"a\":\"[[[{{{\"}") << 1 << true;
        QTest::newRow("escaped quote keeps the text open")
            << QByteArray("{\"a\":\"\\\"[[[\"}") << 1 << true;
        // The text is {"a":"\\","b":[[]]}, three levels deep. If the second backslash were taken
        // to escape the quote, the brackets would seem to lie inside a text and the depth would
        // wrongly come out as 1.
        QTest::newRow("escaped backslash closes the text")
            << QByteArray("{\"a\":\"\\\\\",\"b\":[[]]}") << 2 << false;
        // Five containers are opened in all, but no more than three at once, so the count has to
        // go down again at each closing bracket.
        QTest::newRow("siblings do not add up") << QByteArray("[[],[],[[]]]") << 3 << true;
    }

    void nestingDepth() {
        QFETCH(QByteArray, text);
        QFETCH(int, limit);
        QFETCH(bool, within);
        QCOMPARE(jsonDepthWithin(text.constData(), text.constData() + text.size(), limit), within);
    }

    void unreadableFileIsRefused() {
        // A folder where the file should be cannot be read, whoever runs the test.
        QVERIFY(QDir().mkpath(configPath()));
        // A path that exists but cannot be read is an error and is not treated as a first start,
        // which would try to write over it.
        QVERIFY_THROWS_EXCEPTION(FormatError, await(PrefsStore::create()));
        QVERIFY(QFileInfo(configPath()).isDir());
    }

    void failedWriteKeepsChangeAndDoesNotStopTheNext_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("config.json is a folder") << QStringLiteral("file");
        QTest::newRow("app folder is a file") << QStringLiteral("folder");
    }

    // A write that fails must report its failure to its own caller, keep the change in memory and
    // leave the store usable. The obstacle is set up after one good write, two changes run into
    // it, and it is then cleared so that the next write can bring everything to disk.
    void failedWriteKeepsChangeAndDoesNotStopTheNext() {
        QFETCH(QString, obstacle);
        auto store = await(PrefsStore::create());
        await(store->setString(QStringLiteral("before"), QStringLiteral("0")));

        if (obstacle == QLatin1String("file")) {
            QVERIFY(QFile::remove(configPath()));
            // config.json becomes a folder with another folder inside, so it can neither be opened
            // as a file nor be removed by a plain remove.
            QVERIFY(QDir().mkpath(configPath() + QStringLiteral("/inside")));
        } else {
            QVERIFY(QDir(folder()).removeRecursively());
            // With a file in the place of the application's folder, no path below it can be opened
            // or created.
            writeBytes(folder(), "not a folder");
        }

        // Both are started before either is awaited, so the second write comes after a failed one
        // and still has to report its own failure.
        auto failing = store->setString(QStringLiteral("lost?"), QStringLiteral("1"));
        auto alsoFailing = store->setBool(QStringLiteral("flag"), true);
        QVERIFY(!failureOf(std::move(failing)).isEmpty());
        QVERIFY(!failureOf(std::move(alsoFailing)).isEmpty());
        QCOMPARE(store->getString(QStringLiteral("lost?")), QStringLiteral("1"));

        if (obstacle == QLatin1String("file")) {
            QVERIFY(QDir(configPath()).removeRecursively());
        } else {
            // The folder is not made again here, so the next write has to create it as well as the
            // file.
            QVERIFY(QFile::remove(folder()));
        }

        QCOMPARE(failureOf(store->setString(QStringLiteral("after"), QStringLiteral("2"))),
                 QString());
        const ordered_json onDisk = readJson(configPath());
        // The write for "after" carries the whole content, so the two changes whose own writes
        // failed reach the disk too, in the order in which they were made.
        QCOMPARE(keysOf(onDisk), (QStringList{"before", "lost?", "flag", "after"}));
        QCOMPARE(dumped(onDisk["lost?"]), dumped(ordered_json("1")));
        QCOMPARE(dumped(onDisk["flag"]), dumped(ordered_json(true)));
        EXPECT_OWNER_ONLY(configPath());
    }

    void firstWriteFailureFailsCreation() {
        // The parent folder exists, so the file standing where the folder belongs is the sole
        // obstacle. It must be left untouched.
        QVERIFY(QDir().mkpath(appData()));
        writeBytes(folder(), "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(FormatError, await(PrefsStore::create()));
        QCOMPARE(readBytes(folder()), QByteArray("a file where the folder belongs"));
    }

    void staleTemporaryFileIsIgnoredAndReplaced() {
        writeBytes(configPath(), "{\"kept\":\"yes\"}");
        const QString temp = configPath() + QStringLiteral(".tmp");
        // The content is cut short, so a store that read this file in place of config.json would
        // fail to start.
        writeBytes(temp, "{\"stale\":");
        // Both files are made readable for everyone. The owner-only mode expected below must thus
        // come from the write itself, not from what was there before.
        QVERIFY(QFile::setPermissions(temp, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
        QFile::setPermissions(configPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther);
        auto store = await(PrefsStore::create());
        QCOMPARE(store->getString(QStringLiteral("kept")), QStringLiteral("yes"));
        QCOMPARE(store->getString(QStringLiteral("stale")), std::nullopt);
        // A change forces a write, which has to replace the stale temporary file and leave none
        // behind.
        await(store->setBool(QStringLiteral("x"), true));
        QVERIFY(!QFileInfo::exists(temp));
        EXPECT_OWNER_ONLY(configPath());
        QCOMPARE(keysOf(readJson(configPath())), (QStringList{"kept", "x"}));
    }

    void folderChoice_data() {
        QTest::addColumn<QByteArray>("appdata");
        QTest::addColumn<QByteArray>("localappdata");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        const QString temp = QDir::tempPath();
        QTest::newRow("APPDATA first") << QByteArray("/r/roam") << QByteArray("/r/local")
                                       << QByteArray("/r/home") << QStringLiteral("/r/roam");
        QTest::newRow("LOCALAPPDATA without APPDATA")
            << QByteArray() << QByteArray("/r/local") << QByteArray("/r/home")
            << QStringLiteral("/r/local");
        // QByteArray("") is set but empty, while QByteArray() is null and means unset. The slash
        // at the end of the local folder must not show up twice in the result.
        QTest::newRow("empty APPDATA counts as unset")
            << QByteArray("") << QByteArray("/r/local/") << QByteArray("/r/home")
            << QStringLiteral("/r/local");
#ifndef Q_OS_WIN
        QTest::newRow("home data folder") << QByteArray() << QByteArray() << QByteArray("/r/home")
                                          << QStringLiteral("/r/home/.local/share");
#endif
        QTest::newRow("temporary folder") << QByteArray() << QByteArray() << QByteArray() << temp;
    }

    void folderChoice() {
        QFETCH(QByteArray, appdata);
        QFETCH(QByteArray, localappdata);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        // HOME is kept because init() resets just the other two variables.
        const QByteArray savedHome = qgetenv("HOME");
        const auto setOrUnset = [](const char *name, const QByteArray &value) {
            // isNull() and not isEmpty(): an empty value has to reach the environment as an empty
            // variable for the row on empty APPDATA to mean anything.
            if (value.isNull()) {
                qunsetenv(name);
            } else {
                qputenv(name, value);
            }
        };
        setOrUnset("APPDATA", appdata);
        setOrUnset("LOCALAPPDATA", localappdata);
        setOrUnset("HOME", home);
        const QString got = PrefsStore::windowsDirectory().path();
        // Restored before the comparison, since a failed QCOMPARE returns at once and would leave
        // the changed HOME to the tests that follow.
        qputenv("HOME", savedHome);
        QCOMPARE(got, QDir::cleanPath(expected + QStringLiteral("/OrvelVPN")));
    }

    void folderIsComputedAtEachCall() {
        qputenv("APPDATA", "/r/one");
        // The first answer is taken before the environment changes. The second must follow the new
        // variables, so the folder may not be remembered between calls.
        const QString one = PrefsStore::windowsDirectory().path();
        qunsetenv("APPDATA");
        qputenv("LOCALAPPDATA", "/r/two");
        QCOMPARE(one, QStringLiteral("/r/one/OrvelVPN"));
        QCOMPARE(PrefsStore::windowsDirectory().path(), QStringLiteral("/r/two/OrvelVPN"));
    }

    void storeUnderLocalAppDataFallback() {
        // init() has set APPDATA, which would win over the local folder, so it is removed first.
        // The last check makes sure nothing was written under its old path.
        qunsetenv("APPDATA");
        const QString local = m_root.filePath(QStringLiteral("local"));
        qputenv("LOCALAPPDATA", local.toUtf8());
        auto store = await(PrefsStore::create());
        QCOMPARE(store->filePath(), local + QStringLiteral("/OrvelVPN/config.json"));
        await(store->setString(QStringLiteral("k"), QStringLiteral("v")));
        QCOMPARE(dumped(readJson(store->filePath())["k"]), dumped(ordered_json("v")));
        QVERIFY(!QFileInfo::exists(configPath()));
    }

    void exportAllIsACopy() {
        auto store = await(PrefsStore::create());
        await(store->setString(QStringLiteral("k"), QStringLiteral("v")));
        ordered_json copy = store->exportAll();
        // Changes the exported object alone; the store must still answer with its own value.
        copy["k"] = "changed";
        QCOMPARE(store->getString(QStringLiteral("k")), QStringLiteral("v"));
    }
};

QTEST_GUILESS_MAIN(PrefsTest)
#include "test_prefs.moc"
