/*
 * Checks the value types behind the update state, with no event loop, network or files. JSON goes
 * into AppUpdateInfo::fromJson, which fills in defaults or throws; the info is put into an
 * AppUpdateState, whose showUpdateAt decides from the flags, the versions and the time handed in.
 * The other tests cover the changed copies that copyWith makes and the text form of a dismissal.
 * Time is counted from kNow, so no result depends on the real clock.
 */
#include "client/core/errors.h"
#include "client/updates/app_update_state.h"

#include <QTest>

using namespace orvel;
using ordered_json = nlohmann::ordered_json;

namespace {
// Only a base for the default download address; nothing connects to it.
const QString kService = QStringLiteral("https://svc.example");
// Has a millisecond part so that the round trip below would notice if it were lost.
const QDateTime kNow(QDate(2026, 5, 6), QTime(7, 8, 9, 123), Qt::UTC);
} // namespace

class TestAppUpdateState : public QObject {
    Q_OBJECT
private slots:
    // The flags are lenient and the other members tested here are strict. A flag counts only as
    // JSON true, so "true" and 1 are read without error but leave it off, while a number for the
    // version or a text for the size rejects the whole answer. Null is treated like a missing
    // member. In rejected rows `shown` is not looked at.
    void readsAnswers_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("shown"); // showUpdateAt with no dismissal
        QTest::newRow("no flags") << QByteArray(R"({"latestVersion":"1.1.0"})") << true << false;
        QTest::newRow("available as text")
            << QByteArray(R"({"updateAvailable":"true","updateRequired":1})") << true << false;
        QTest::newRow("available") << QByteArray(R"({"updateAvailable":true})") << true << true;
        QTest::newRow("required") << QByteArray(R"({"updateRequired":true})") << true << true;
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"updateAvailable":true,"title":null,"size":null,"sha256":null,)"
                          R"("minVersion":null,"fileName":null})")
            << true << true;
        QTest::newRow("version as number")
            << QByteArray(R"({"updateAvailable":true,"latestVersion":5})") << false << false;
        QTest::newRow("size as text") << QByteArray(R"({"size":"10"})") << false << false;
        QTest::newRow("size as fraction") << QByteArray(R"({"size":10.5})") << false << false;
        QTest::newRow("digest as number") << QByteArray(R"({"sha256":1})") << false << false;
        QTest::newRow("minVersion as number")
            << QByteArray(R"({"minVersion":1})") << false << false;
        QTest::newRow("fileName as list") << QByteArray(R"({"fileName":[]})") << false << false;
        QTest::newRow("not an object") << QByteArray(R"([true])") << false << false;
    }
    void readsAnswers() {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        QFETCH(bool, shown);
        const ordered_json parsed = ordered_json::parse(json.toStdString());
        if (!accepted) {
            QVERIFY_THROWS_EXCEPTION(FormatError,
                                     AppUpdateInfo::fromJson(parsed, "1.0.0", kService));
            return;
        }
        const AppUpdateInfo info = AppUpdateInfo::fromJson(parsed, "1.0.0", kService);
        AppUpdateState state;
        state.info = info;
        QCOMPARE(state.showUpdateAt(kNow), shown);
        QCOMPARE(info.currentVersion, QString("1.0.0"));
    }

    // Only the size is given, so the other values are the defaults. The latest version falls back
    // to 1.0.0, not to the installed 2.0.0, and the address is built from the service URL. A
    // missing digest stays an empty optional, so it can be told from an empty text.
    void fillsDefaults() {
        const AppUpdateInfo info =
            AppUpdateInfo::fromJson(ordered_json::parse(R"({"size":42})"), "2.0.0", kService);
        QCOMPARE(info.latestVersion, QString("1.0.0"));
        QCOMPARE(info.platform, QString());
        QCOMPARE(info.downloadUrl, QString("https://svc.example/#download"));
        QCOMPARE(info.title, QString::fromUtf8("Обязательное обновление Orvel VPN"));
        QCOMPARE(
            info.message,
            QString::fromUtf8("Для продолжения работы обновите приложение до актуальной версии."));
        QCOMPARE(info.size, std::optional<qint64>(42));
        QVERIFY(!info.sha256);
    }

    void decidesWhetherToShow_data() {
        QTest::addColumn<bool>("required");
        QTest::addColumn<QString>("dismissed");
        // The end itself no longer counts as put off: 1 ms before it the update is still hidden,
        // while offsets 0 and -1 show it.
        QTest::addColumn<qint64>("untilOffset"); // ms from now
        QTest::addColumn<bool>("shown");
        QTest::newRow("not put off") << false << QString() << qint64(0) << true;
        QTest::newRow("put off") << false << "1.2.0" << qint64(1000) << false;
        QTest::newRow("put off, expired") << false << "1.2.0" << qint64(-1) << true;
        QTest::newRow("put off, at the end") << false << "1.2.0" << qint64(0) << true;
        QTest::newRow("other version put off") << false << "1.1.0" << qint64(1000) << true;
        QTest::newRow("required ignores put off") << true << "1.2.0" << qint64(1000) << true;
    }
    void decidesWhetherToShow() {
        QFETCH(bool, required);
        QFETCH(QString, dismissed);
        QFETCH(qint64, untilOffset);
        QFETCH(bool, shown);
        AppUpdateState state;
        AppUpdateInfo info;
        info.updateAvailable = true;
        info.updateRequired = required;
        info.latestVersion = "1.2.0";
        state.info = info;
        // An empty version stands for no dismissal; both fields then stay unset.
        if (!dismissed.isEmpty()) {
            state.dismissedVersion = dismissed;
            state.dismissedUntil = kNow.addMSecs(untilOffset);
        }
        QCOMPARE(state.showUpdateAt(kNow), shown);
    }

    // The error is the exception in copyWith: leaving it out clears it, whereas the dismissal left
    // out is kept. Code that wants to keep an error has to pass it again.
    void copyWithClearsErrorUnlessPassed() {
        AppUpdateState state;
        state.error = "updateFailed";
        state.dismissedVersion = "1.2.0";
        state.dismissedUntil = kNow;
        const AppUpdateState kept = state.copyWith({.isChecking = true, .error = state.error});
        QCOMPARE(kept.error, std::optional<QString>("updateFailed"));
        QVERIFY(kept.isChecking);
        const AppUpdateState cleared = kept.copyWith({.isChecking = false});
        QVERIFY(!cleared.error);
        QCOMPARE(cleared.dismissedVersion, std::optional<QString>("1.2.0"));
        // Leaving the dismissal out means keeping it, so removing it takes a flag of its own,
        // which clears version and time together.
        const AppUpdateState undismissed = cleared.copyWith({.clearDismissal = true});
        QVERIFY(!undismissed.dismissedVersion);
        QVERIFY(!undismissed.dismissedUntil);
    }

    void dismissalRecordRoundTrips() {
        // 10800 seconds are three hours, so 07:08:09.123 becomes 10:08:09.123 in the text.
        const UpdateDismissal record{"1.2.0", kNow.addSecs(10800)};
        QCOMPARE(record.toJsonText(),
                 QString(R"({"version":"1.2.0","until":"2026-05-06T10:08:09.123Z"})"));
        QCOMPARE(UpdateDismissal::fromJsonText(record.toJsonText()), record);
        // Another zone is read and kept in UTC.
        const auto shifted =
            UpdateDismissal::fromJsonText(R"({"version":"1","until":"2026-05-06T12:08:09+02:00"})");
        // 12:08:09 at +02:00 is 10:08:09 in UTC.
        QCOMPARE(shifted.until, QDateTime(QDate(2026, 5, 6), QTime(10, 8, 9), Qt::UTC));
        // In turn: a version that is a number, a time that can't be read, a missing time, and text
        // that isn't JSON.
        for (const char *bad :
             {R"({"version":1,"until":"2026-05-06T10:08:09Z"})",
              R"({"version":"1","until":"soon"})", R"({"version":"1"})", R"(not json)"}) {
            bool threw = false;
            try {
                UpdateDismissal::fromJsonText(QString::fromUtf8(bad));
            } catch (const std::exception &) {
                threw = true;
            }
            QVERIFY2(threw, bad);
        }
    }
};

// No application object is made, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestAppUpdateState)
#include "test_app_update_state.moc"
