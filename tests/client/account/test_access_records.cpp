/*
 * Checks how service dates, devices, sessions, server items and connect results are read from JSON
 * and written back, and how AuthState compares and decides whether to notify. The tables follow Qt
 * Test's pairing: a slot ending in _data lists rows, and the slot without the suffix runs once per
 * row. Refusals are compared as short texts from outcome, which keeps a wrong JSON type
 * (TypeError) apart from a well-typed but unacceptable value (FormatError). Session rows start
 * from validSession and apply one mutation, so an unexpected result points to that change.
 */
#include "client/account/access_repository.h"
#include "client/account/access_session.h"
#include "client/account/auth_state.h"
#include "client/core/errors.h"

#include <QTest>
#include <QTimeZone>

#include <functional>

using namespace orvel;
using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Qt's own local-time conversion supplies the expected value, so the rows hold in whichever zone
// the tests run.
QDateTime local(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime).toUTC();
}

ordered_json device(const std::string &id) {
    return {{"id", id},
            {"name", "Device " + id},
            {"platform", "windows"},
            {"lastSeenAt", "2030-01-01T00:00:00.000Z"}};
}

// Reads without error and sits on a limit: the lease runs from 12:00:00 to 12:05:00, exactly 300
// s. The order of the members matters too, because sessionFieldsAndWriter compares the written
// text with a dump of this object.
ordered_json validSession() {
    return {{"token", "tok-secret-1"},
            {"deviceId", "win_a"},
            {"expiresAt", "2030-02-01T00:00:00.000Z"},
            {"serverTime", "2030-01-01T12:00:00.000Z"},
            {"leaseExpiresAt", "2030-01-01T12:05:00.000Z"},
            {"devices", ordered_json::array({device("win_a"), device("win_b")})},
            {"email", "user@example.org"},
            {"accessKey", "KEY-1"}};
}

// "ok", "format:<message>", "type" or "other".
QString outcome(const std::function<void()> &read) {
    // Only format errors carry their message into the result, so those rows fix the exact wording.
    // No row expects "other"; it shows that an exception of an unforeseen type came out.
    try {
        read();
        return QStringLiteral("ok");
    } catch (const FormatError &e) {
        return QStringLiteral("format:") + e.message();
    } catch (const TypeError &) {
        return QStringLiteral("type");
    } catch (...) {
        return QStringLiteral("other");
    }
}

using Mutation = std::function<void(ordered_json &)>;

} // namespace

// addColumn and QFETCH pass row values through Qt's meta-type system, which has to know the type.
// The macro must stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Mutation)

class AccessRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // In UTC, a reader that took a time without a zone as UTC would pass the local-time rows as
    // well, and they would prove nothing. A failure in initTestCase keeps Qt Test from running the
    // other test slots of the class.
    void initTestCase() {
        // The wall-clock tests below need a zone that is not UTC.
        QVERIFY(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::LocalTime).offsetFromUtc() != 0);
    }

    void readsDates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        // QDateTime holds milliseconds, so the digits below them need a column of their own:
        // .678901 reads as 678 ms in one and as 678901 us in the other.
        QTest::addColumn<qint64>("microsOfSecond");
        QTest::newRow("utc") << "2030-01-02T03:04:05Z" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("utc lower z") << "2030-01-02T03:04:05z" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("milliseconds")
            << "2030-01-02T03:04:05.678Z" << utc(2030, 1, 2, 3, 4, 5, 678) << 678000LL;
        QTest::newRow("microseconds")
            << "2030-01-02T03:04:05.678901Z" << utc(2030, 1, 2, 3, 4, 5, 678) << 678901LL;
        // Digits after the sixth are cut, not rounded: .123456789 gives 123456 us, where rounding
        // would give 123457.
        QTest::newRow("nanoseconds dropped")
            << "2030-01-02T03:04:05.123456789Z" << utc(2030, 1, 2, 3, 4, 5, 123) << 123456LL;
        // The digit is a decimal fraction, so .5 means 500 ms and not 5 ms.
        QTest::newRow("one fraction digit")
            << "2030-01-02T03:04:05.5Z" << utc(2030, 1, 2, 3, 4, 5, 500) << 500000LL;
        QTest::newRow("basic form") << "20300102T030405Z" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        // The offset is subtracted to reach UTC: 05:04:05 at +02:00 is 03:04:05Z. The next rows
        // give the same instant with the offset written in other ways.
        QTest::newRow("positive offset")
            << "2030-01-02T05:04:05+02:00" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("basic offset")
            << "2030-01-02T05:34:05+0230" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("hour offset") << "2030-01-02T05:04:05+02" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        // Subtracting a negative offset adds five hours: 22:04:05 on the 1st becomes 03:04:05 on
        // the 2nd, so the date has to carry as well.
        QTest::newRow("negative offset over midnight")
            << "2030-01-01T22:04:05-05:00" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("space separator")
            << "2030-01-02 03:04:05Z" << utc(2030, 1, 2, 3, 4, 5) << 0LL;
        QTest::newRow("no zone is local time")
            << "2030-01-02T03:04:05" << local(2030, 1, 2, 3, 4, 5) << 0LL;
        // A July date beside the January ones makes a zone with daylight saving use both of its
        // offsets.
        QTest::newRow("no zone with fraction")
            << "2030-07-02T03:04:05.250" << local(2030, 7, 2, 3, 4, 5).addMSecs(250) << 250000LL;
        QTest::newRow("date alone is local midnight")
            << "2030-01-02" << local(2030, 1, 2, 0, 0, 0) << 0LL;
        QTest::newRow("leap day") << "2028-02-29T00:00:00Z" << utc(2028, 2, 29, 0, 0, 0) << 0LL;
        // A sign and six digits form an expanded year. The next row holds the largest one
        // accepted, 32767; refusesBadDates_data has years beyond it.
        QTest::newRow("expanded year")
            << "+012345-06-07T08:09:10Z" << utc(12345, 6, 7, 8, 9, 10) << 0LL;
        QTest::newRow("largest expanded year")
            << "+032767-12-31T23:59:59Z" << utc(32767, 12, 31, 23, 59, 59) << 0LL;
    }

    void readsDates() {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        QFETCH(qint64, microsOfSecond);
        const QDateTime read = readServiceDate(text);
        QCOMPARE(read, expected);
        // QDateTime equality compares instants whatever their zone, so the UTC representation
        // needs a check of its own.
        QCOMPARE(read.timeSpec(), Qt::UTC);
        const auto micros = readServiceDateMicros(text).time_since_epoch().count();
        // Brings the remainder into 0..999999 for times before 1970 too, where % gives a negative
        // result: -1 % 1000000 is -1 and becomes 999999.
        QCOMPARE(((micros % 1000000) + 1000000) % 1000000, microsOfSecond);
    }

    // The hour a daylight-saving change skips is still a readable wall-clock time.
    void readsTimeInSkippedLocalHour() {
        if (QTimeZone::systemTimeZoneId() != "Europe/Berlin") {
            QSKIP("needs the zone Europe/Berlin");
        }
        const QString text = QStringLiteral("2030-03-31T02:30:00.250");
        QCOMPARE(outcome([&] { readServiceDate(text); }), QStringLiteral("ok"));
        // Clocks in Berlin jump from 02:00 to 03:00 on this date, so 02:30 never shows there. It
        // is read with the offset in force before the jump: 02:30 minus one hour is 01:30Z. That
        // is also the instant of 03:30 at the summer offset of two hours, which the next check
        // confirms.
        QCOMPARE(readServiceDate(text), utc(2030, 3, 31, 1, 30, 0, 250));
        QCOMPARE(readServiceDate(QStringLiteral("2030-03-31T03:30:00")),
                 utc(2030, 3, 31, 1, 30, 0));
    }

    void refusesBadDates_data() {
        QTest::addColumn<QString>("text");
        // Some of these are forms that more lenient readers take: hour 24, second 60, a leading
        // space, a bare number of seconds. 2029-02-29 is refused because 2029 is not a leap year,
        // while readsDates_data accepts 2028-02-29.
        for (const char *bad :
             {"", "tomorrow", "2030-13-01T00:00:00Z", "2030-02-30T00:00:00Z",
              "2029-02-29T00:00:00Z", "2030-01-02T24:00:00Z", "2030-01-02T03:60:00Z",
              "2030-01-02T03:04:60Z", "2030-01-02T03:04:05+25:00", "2030-01-02T03:04:05ZZ",
              "2030-01-02T03:04:05.Z", "30-01-02T03:04:05Z", " 2030-01-02T03:04:05Z",
              "2030-01-02T03:04:05 GMT", "1798000000",
              // Expanded years beyond the calendar's range, which once wrapped to other dates.
              "+100000-01-01T00:00:00Z", "+065536-01-01T00:00:00Z", "-032768-01-01T00:00:00Z",
              "+999999-12-31T23:59:59Z", "+040000-01-01"}) {
            // Each text is also its row's name, so a failure shows the input that caused it.
            QTest::newRow(bad) << QString::fromLatin1(bad);
        }
    }

    void refusesBadDates() {
        QFETCH(QString, text);
        QCOMPARE(outcome([&] { readServiceDate(text); }), QStringLiteral("format:Invalid date"));
    }

    void writesDates_data() {
        QTest::addColumn<qint64>("microsSinceEpoch");
        QTest::addColumn<QString>("expected");
        // Milliseconds times 1000 give microseconds, so the 7 added in a row below means 7 us.
        const qint64 base = utc(2030, 1, 2, 3, 4, 5).toMSecsSinceEpoch() * 1000;
        // The fraction has three digits when the time is a whole number of milliseconds, even
        // .000, and six otherwise: 678000 us is written as .678 and 678901 us as .678901.
        QTest::newRow("whole second") << base << "2030-01-02T03:04:05.000Z";
        QTest::newRow("milliseconds") << base + 678000 << "2030-01-02T03:04:05.678Z";
        QTest::newRow("microseconds") << base + 678901 << "2030-01-02T03:04:05.678901Z";
        QTest::newRow("microseconds only") << base + 7 << "2030-01-02T03:04:05.000007Z";
        QTest::newRow("epoch") << 0LL << "1970-01-01T00:00:00.000Z";
        // One microsecond before the epoch belongs to the last second of 1969. The split into
        // seconds and fraction therefore has to round down; rounding toward zero would land in
        // 1970.
        QTest::newRow("before epoch") << -1LL << "1969-12-31T23:59:59.999999Z";
    }

    void writesDates() {
        QFETCH(qint64, microsSinceEpoch);
        QFETCH(QString, expected);
        const ServiceMicros time{microseconds{microsSinceEpoch}};
        QCOMPARE(writeServiceDate(time), expected);
        // Reading the text back must give the same count, which shows that writer and reader agree
        // to the microsecond, before the epoch as well.
        QCOMPARE(writeServiceDateMicrosRoundTrip(expected), microsSinceEpoch);
    }

    void writesQDateTimeInUtc() {
        // Berlin is two hours ahead in June, so noon there is 10:00Z. The writer has to convert
        // the time, not just append Z to the local digits.
        const QDateTime berlinNoon(QDate(2030, 6, 1), QTime(12, 0), QTimeZone("Europe/Berlin"));
        QCOMPARE(writeServiceDate(berlinNoon), QStringLiteral("2030-06-01T10:00:00.000Z"));
    }

    void writesDevice() {
        const AccessDevice d{QStringLiteral("win_1"), QStringLiteral("Windows PC"),
                             QStringLiteral("windows"), utc(2030, 1, 2, 3, 4, 5)};
        // Comparing the dumped text fixes the order of the members and the date format, not only
        // the values.
        QCOMPARE(QString::fromStdString(d.toJson().dump()),
                 QStringLiteral(R"({"id":"win_1","name":"Windows PC","platform":"windows",)"
                                R"("lastSeenAt":"2030-01-02T03:04:05.000Z"})"));
        QCOMPARE(AccessDevice::fromJson(d.toJson()), d);
    }

    void readsSession_data() {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("expected");
        const QString invalid = QStringLiteral("format:Invalid access session");
        QTest::newRow("valid") << Mutation([](ordered_json &) {}) << "ok";
        QTest::newRow("lease exactly 300 s")
            << Mutation([](ordered_json &j) { j["leaseExpiresAt"] = "2030-01-01T12:05:00.000Z"; })
            << "ok";
        QTest::newRow("lease 301 s")
            << Mutation([](ordered_json &j) { j["leaseExpiresAt"] = "2030-01-01T12:05:01.000Z"; })
            << invalid;
        // A QDateTime would drop this extra microsecond and see exactly 300 s. The row passes only
        // if the lease is measured on the microsecond values.
        QTest::newRow("lease 300 s and 1 us") << Mutation([](ordered_json &j) {
            j["leaseExpiresAt"] = "2030-01-01T12:05:00.000001Z";
        }) << invalid;
        // The lease has to end strictly after the service time; a lease of zero length is refused
        // like a negative one.
        QTest::newRow("lease equal to service time")
            << Mutation([](ordered_json &j) { j["leaseExpiresAt"] = "2030-01-01T12:00:00.000Z"; })
            << invalid;
        QTest::newRow("lease before service time")
            << Mutation([](ordered_json &j) { j["leaseExpiresAt"] = "2030-01-01T11:59:00.000Z"; })
            << invalid;
        // 14:04 at +02:00 is 12:04Z, a lease of four minutes. Comparing the written hours would
        // make it more than two hours and refuse it.
        QTest::newRow("lease in another zone")
            << Mutation([](ordered_json &j) { j["leaseExpiresAt"] = "2030-01-01T14:04:00+02:00"; })
            << "ok";
        // validSession already lists two devices, so eight more reach the limit of ten and the
        // nine in the next row exceed it.
        QTest::newRow("10 devices") << Mutation([](ordered_json &j) {
            for (int i = 0; i < 8; ++i) {
                j["devices"].push_back(device("extra" + std::to_string(i)));
            }
        }) << "ok";
        QTest::newRow("11 devices") << Mutation([](ordered_json &j) {
            for (int i = 0; i < 9; ++i) {
                j["devices"].push_back(device("extra" + std::to_string(i)));
            }
        }) << invalid;
        QTest::newRow("repeated device id")
            << Mutation([](ordered_json &j) { j["devices"].push_back(device("win_b")); })
            << invalid;
        // The session's own device has to be in its list, and no entry has the id win_c.
        QTest::newRow("own device missing")
            << Mutation([](ordered_json &j) { j["deviceId"] = "win_c"; }) << invalid;
        QTest::newRow("empty token")
            << Mutation([](ordered_json &j) { j["token"] = ""; }) << invalid;
        // The matching entry with an empty id is needed here: without it the session would be
        // refused because its own device is missing, and the row would say nothing about empty
        // ids.
        QTest::newRow("empty device id") << Mutation([](ordered_json &j) {
            j["deviceId"] = "";
            j["devices"].push_back(device(""));
        }) << invalid;
        QTest::newRow("no devices")
            << Mutation([](ordered_json &j) { j["devices"] = ordered_json::array(); }) << invalid;
        // For a required member, absence, null and a wrong type all end in TypeError. The optional
        // email and accessKey may be absent or null, but another type is still refused, as rows
        // further down show.
        QTest::newRow("token missing")
            << Mutation([](ordered_json &j) { j.erase("token"); }) << "type";
        QTest::newRow("token null")
            << Mutation([](ordered_json &j) { j["token"] = nullptr; }) << "type";
        QTest::newRow("token number")
            << Mutation([](ordered_json &j) { j["token"] = 5; }) << "type";
        QTest::newRow("devices object")
            << Mutation([](ordered_json &j) { j["devices"] = ordered_json::object(); }) << "type";
        QTest::newRow("device element text")
            << Mutation([](ordered_json &j) { j["devices"].push_back("win_c"); }) << "type";
        // Index 1 is win_b, not the session's own device: the other entries must be complete as
        // well.
        QTest::newRow("device without name")
            << Mutation([](ordered_json &j) { j["devices"][1].erase("name"); }) << "type";
        QTest::newRow("device with bad date")
            << Mutation([](ordered_json &j) { j["devices"][1]["lastSeenAt"] = "yesterday"; })
            << "format:Invalid date";
        // A text that is not a date is a format error, while the number in the next row already
        // fails on its type.
        QTest::newRow("expiry not a date")
            << Mutation([](ordered_json &j) { j["expiresAt"] = "soon"; }) << "format:Invalid date";
        QTest::newRow("expiry number")
            << Mutation([](ordered_json &j) { j["expiresAt"] = 0; }) << "type";
        QTest::newRow("email null")
            << Mutation([](ordered_json &j) { j["email"] = nullptr; }) << "ok";
        QTest::newRow("email number")
            << Mutation([](ordered_json &j) { j["email"] = 1; }) << "type";
        QTest::newRow("access key bool")
            << Mutation([](ordered_json &j) { j["accessKey"] = true; }) << "type";
        QTest::newRow("unknown members") << Mutation([](ordered_json &j) {
            j["plan"] = ordered_json::object({{"tier", 3}});
        }) << "ok";
        QTest::newRow("array instead of object")
            << Mutation([](ordered_json &j) { j = ordered_json::array({j}); }) << "type";
    }

    void readsSession() {
        QFETCH(Mutation, mutate);
        QFETCH(QString, expected);
        ordered_json json = validSession();
        mutate(json);
        QCOMPARE(outcome([&] { AccessSession::fromJson(json); }), expected);
    }

    void sessionFieldsAndWriter() {
        const AccessSession session = AccessSession::fromJson(validSession());
        QCOMPARE(session.token, QStringLiteral("tok-secret-1"));
        QCOMPARE(session.deviceId, QStringLiteral("win_a"));
        QCOMPARE(session.expiresAt, utc(2030, 2, 1, 0, 0, 0));
        QCOMPARE(session.serverTime, utc(2030, 1, 1, 12, 0, 0));
        QCOMPARE(session.leaseExpiresAt, utc(2030, 1, 1, 12, 5, 0));
        QCOMPARE(session.devices.size(), 2);
        QCOMPARE(session.devices[1].id, QStringLiteral("win_b"));
        QCOMPARE(session.email, std::optional<QString>(QStringLiteral("user@example.org")));
        QCOMPARE(session.accessKey, std::optional<QString>(QStringLiteral("KEY-1")));
        // The texts can match only because validSession uses the writer's member order and date
        // format, with three fraction digits and Z.
        QCOMPARE(session.toJson().dump(), validSession().dump());

        ordered_json bare = validSession();
        bare.erase("email");
        bare.erase("accessKey");
        const AccessSession plain = AccessSession::fromJson(bare);
        QVERIFY(!plain.email && !plain.accessKey);
        // Absent optional members are left out again when written; a null in their place would
        // make the texts differ.
        QCOMPARE(plain.toJson().dump(), bare.dump());
    }

    void errorTextsNameNoValues() {
        ordered_json json = validSession();
        // The secret is put inside the value that has the wrong type, so a message quoting that
        // value would show it. The message may name the member but not its content.
        json["deviceId"] = ordered_json::array({"tok-secret-1"});
        try {
            AccessSession::fromJson(json);
            QFAIL("read a mistyped session");
        } catch (const TypeError &e) {
            QVERIFY(!e.message().contains(QStringLiteral("tok-secret-1")));
            QVERIFY(e.message().contains(QStringLiteral("deviceId")));
        }
    }

    void readsServerItem_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected"); // outcome, or id|code|name|route|ping
        QTest::newRow("full") << QByteArray(R"({"id":"de-1","countryCode":"de","countryName":)"
                                            R"("Germany","cityName":"Berlin","flag":"de",)"
                                            R"("host":"h","port":443,"pingMs":12})")
                              << "de-1|de|Germany||12";
        // The port is not among the joined fields, so port rows show only whether the item is
        // accepted. Each field that is absent or unusable leaves its place between the bars empty.
        QTest::newRow("fractional port") << QByteArray(R"({"id":"a","port":443.9})") << "a||||";
        // This number is 2 to the power of 64, one more than an unsigned 64-bit integer holds, so
        // the parser delivers it as a floating-point value.
        QTest::newRow("port beyond 64 bits")
            << QByteArray(R"({"id":"a","port":18446744073709551616})") << "a||||";
        QTest::newRow("huge fractional ping")
            << QByteArray(R"({"id":"a","pingMs":-1e300})") << "a||||";
        // The fraction is cut off, not rounded: 27.9 gives 27.
        QTest::newRow("fractional ping") << QByteArray(R"({"id":"a","pingMs":27.9})") << "a||||27";
        QTest::newRow("zero ping") << QByteArray(R"({"id":"a","pingMs":0})") << "a||||0";
        QTest::newRow("largest ping") << QByteArray(R"({"id":"a","pingMs":60000})") << "a||||60000";
        // Only a ping from 0 to 60000 is kept. A number outside that range costs the item its ping
        // and nothing else: the country name X is still read.
        QTest::newRow("ping beyond a minute")
            << QByteArray(R"({"id":"a","countryName":"X","pingMs":60001})") << "a||X||";
        QTest::newRow("negative ping") << QByteArray(R"({"id":"a","pingMs":-5})") << "a||||";
        QTest::newRow("ping beyond 64 bits")
            << QByteArray(R"({"id":"a","pingMs":18446744073709551616})") << "a||||";
        QTest::newRow("null ping") << QByteArray(R"({"id":"a","pingMs":null})") << "a||||";
        // Unlike a number out of range, a value of the wrong type makes the whole item fail.
        QTest::newRow("ping as text") << QByteArray(R"({"id":"a","pingMs":"12"})") << "type";
        QTest::newRow("port as text") << QByteArray(R"({"id":"a","port":"443"})") << "type";
        QTest::newRow("ping as bool") << QByteArray(R"({"id":"a","pingMs":true})") << "type";
        QTest::newRow("city as number") << QByteArray(R"({"id":"a","cityName":7})") << "type";
        QTest::newRow("flag as object") << QByteArray(R"({"id":"a","flag":{}})") << "type";
        QTest::newRow("nulls") << QByteArray(R"({"id":"a","countryCode":null,"port":null})")
                               << "a||||";
        QTest::newRow("no id") << QByteArray(R"({"countryCode":"de"})") << "type";
        QTest::newRow("id number") << QByteArray(R"({"id":3})") << "type";
        QTest::newRow("reality") << QByteArray(R"({"id":"r","reserveRoute":"reality"})")
                                 << "r|||reality|";
        QTest::newRow("websocket")
            << QByteArray(R"({"id":"w","reserveRoute":"websocket"})") << "w|||websocket|";
        // Route names are matched with their case. A name that is not recognised, or a value that
        // is not text at all, means no reserve route and never fails the item, which is more
        // lenient than the rule for the other members.
        QTest::newRow("other case")
            << QByteArray(R"({"id":"r","reserveRoute":"Reality"})") << "r||||";
        QTest::newRow("route number") << QByteArray(R"({"id":"r","reserveRoute":5})") << "r||||";
        QTest::newRow("route object") << QByteArray(R"({"id":"r","reserveRoute":{}})") << "r||||";
        QTest::newRow("not an object") << QByteArray(R"(["a"])") << "type";
    }

    void readsServerItem() {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        // Parsed outside outcome, so a typing mistake in a row's JSON cannot pass as a result of
        // the reader.
        const auto json = ordered_json::parse(text.toStdString());
        QString got;
        const QString status = outcome([&] {
            const auto item = VpnServerItem::fromJson(json);
            got = QStringList{item.id, item.countryCode, item.countryName,
                              item.reserveRoute ? toName(*item.reserveRoute) : QString(),
                              item.pingMs ? QString::number(*item.pingMs) : QString()}
                      .join(QLatin1Char('|'));
        });
        QCOMPARE(status == QLatin1String("ok") ? got : status, expected);
    }

    void readsConnectResult_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // expiresAt has to be text but is not read as a date: "not a date" passes here, while the
        // number 1 in a later row is a type error.
        QTest::newRow("full") << QByteArray(
                                     R"({"serverId":"a","countryName":"X","cityName":"Y",)"
                                     R"("flag":"de","pingMs":3.5,"vlessUri":"vless://u@h:1",)"
                                     R"("expiresAt":"not a date"})")
                              << "vless://u@h:1";
        QTest::newRow("minimal") << QByteArray(R"({"serverId":"a","vlessUri":"v"})") << "v";
        QTest::newRow("no link") << QByteArray(R"({"serverId":"a"})") << "type";
        QTest::newRow("no server id") << QByteArray(R"({"vlessUri":"v"})") << "type";
        QTest::newRow("link null") << QByteArray(R"({"serverId":"a","vlessUri":null})") << "type";
        QTest::newRow("expiry number")
            << QByteArray(R"({"serverId":"a","vlessUri":"v","expiresAt":1})") << "type";
        QTest::newRow("ping text")
            << QByteArray(R"({"serverId":"a","vlessUri":"v","pingMs":"1"})") << "type";
    }

    void readsConnectResult() {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const auto json = ordered_json::parse(text.toStdString());
        QString got;
        const QString status = outcome([&] { got = VpnConnectResult::fromJson(json).vlessUri; });
        QCOMPARE(status == QLatin1String("ok") ? got : status, expected);
    }

    void authStateEqualityAndNotification() {
        const QDateTime end = utc(2030, 1, 1, 0, 0, 0);
        QCOMPARE(AuthState(), AuthState::unauthenticated());
        // The second state has the same instant written for a zone one hour east, so equality must
        // compare the instant and not the local digits.
        QCOMPARE(AuthState::authenticated(QStringLiteral("k"), end),
                 AuthState::authenticated(QStringLiteral("k"), end.toTimeZone(QTimeZone(3600))));
        QVERIFY(AuthState::authenticated(QStringLiteral("k"), end) !=
                AuthState::authenticated(QString(), end));
        QVERIFY(AuthState::error(QStringLiteral("a")) != AuthState::error(QStringLiteral("b")));
        QVERIFY(AuthState::expired() != AuthState::unauthenticated());

        // Shared values notify only on a change of variant; the others at every publication.
        QVERIFY(!AuthState::notifiesObservers(AuthState::expired(), AuthState::expired()));
        QVERIFY(!AuthState::notifiesObservers(AuthState(), AuthState::unauthenticated()));
        QVERIFY(AuthState::notifiesObservers(AuthState::expired(), AuthState()));
        const auto signedIn = AuthState::authenticated(QStringLiteral("k"), end);
        QVERIFY(AuthState::notifiesObservers(signedIn, signedIn));
        QVERIFY(AuthState::notifiesObservers(AuthState::error(QStringLiteral("x")),
                                             AuthState::error(QStringLiteral("x"))));

        // One handler for each of the four variants. They all return QString, which gives match a
        // single result type.
        const auto describe = [](const AuthState &state) {
            return state.match(
                [](const AuthState::Unauthenticated &) { return QStringLiteral("out"); },
                [](const AuthState::Authenticated &a) { return QStringLiteral("in:") + a.key; },
                [](const AuthState::Expired &) { return QStringLiteral("expired"); },
                [](const AuthState::Error &e) { return QStringLiteral("error:") + e.message; });
        };
        QCOMPARE(describe(signedIn), QStringLiteral("in:k"));
        QCOMPARE(describe(AuthState::error(QStringLiteral("coreLaunch"))),
                 QStringLiteral("error:coreLaunch"));
        QCOMPARE(describe(AuthState::expired()), QStringLiteral("expired"));
        QCOMPARE(describe(AuthState()), QStringLiteral("out"));
    }

private:
    // Stands outside the private slots section, because Qt Test would run a slot there as a test
    // of its own.
    static qint64 writeServiceDateMicrosRoundTrip(const QString &text) {
        return readServiceDateMicros(text).time_since_epoch().count();
    }
};

// Creates a QCoreApplication, so the tests need no display. The .moc include below is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(AccessRecordsTest)
#include "test_access_records.moc"
