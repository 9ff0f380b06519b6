/*
 * Turns the JSON records of devices and sessions into checked structs and back, and converts the
 * date texts in them. A record reader fetches its members through the access_json helpers, which
 * refuse a wrong type, and passes date texts on to readServiceDateMicros, the one parser. A
 * session is read member by member first and held against its validity rules afterwards, so a
 * caller gets either a session that meets them or an exception. Parser and writer work in
 * microseconds, while the QDateTime fields of the structs hold milliseconds, so the finer digits
 * are lost between the two.
 */
#include "client/account/access_session.h"

#include "client/core/errors.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace orvel {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

QString fieldName(const char *record, const char *key) {
    return QStringLiteral("%1.%2").arg(QLatin1String(record), QLatin1String(key));
}

[[noreturn]] void badDate() {
    throw FormatError(QString::fromLatin1(kInvalidDate));
}

int digits(const QString &text) {
    return text.toInt();
}

} // namespace

// Matches the whole text once and builds the instant from the numbered groups: 1 to 3 are the
// date, 4 to 6 the time, 7 the fraction, 8 the whole zone, 9 to 11 the sign, hours and minutes of
// a numeric offset. "Z" fills group 8 but not 9, which is how UTC is told from an offset. The
// pattern only counts digits; the ranges are checked afterwards.
ServiceMicros readServiceDateMicros(const QString &text) {
    // Extended ("2030-01-02T03:04:05.678+02:00") and basic ("20300102T030405Z") forms; a date
    // alone means midnight. Digits beyond microseconds are dropped.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^([+-]\d{6}|\d{4})-?(\d{2})-?(\d{2}))"
                       R"((?:[Tt ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)"
                       R"((?:\s?(Z|z|([+-])(\d{2})(?::?(\d{2}))?))?)?$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        badDate();
    }
    const int yearValue = digits(match.captured(1));
    const int monthValue = digits(match.captured(2));
    const int dayValue = digits(match.captured(3));
    const int hourValue = match.hasCaptured(4) ? digits(match.captured(4)) : 0;
    const int minuteValue = match.hasCaptured(5) ? digits(match.captured(5)) : 0;
    const int secondValue = match.hasCaptured(6) ? digits(match.captured(6)) : 0;
    qint64 micro = 0;
    if (match.hasCaptured(7)) {
        // Pads or cuts the fraction to six digits, so that its number is microseconds: "5" becomes
        // "500000", and "6789012" becomes "678901".
        QString fraction = match.captured(7).left(6);
        while (fraction.size() < 6) {
            fraction.append(QLatin1Char('0'));
        }
        micro = fraction.toLongLong();
    }
    // The calendar type holds -32767 to 32767 only: a wider expanded year would wrap silently
    // to another date ("+100000" to -31072).
    if (yearValue < static_cast<int>(year::min()) || yearValue > static_cast<int>(year::max())) {
        badDate();
    }
    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    // The calendar type accepts fields out of range and reports them only through ok(), which
    // refuses a month 13 or a 30 February. A leap second written as 60 is refused too.
    if (!date.ok() || hourValue > 23 || minuteValue > 59 || secondValue > 59) {
        badDate();
    }
    const auto clock = hours{hourValue} + minutes{minuteValue} + seconds{secondValue};
    if (!match.hasCaptured(8)) {
        // No zone: a wall-clock time of this machine.
        QDateTime local(QDate(yearValue, monthValue, dayValue),
                        QTime(hourValue, minuteValue, secondValue), Qt::LocalTime);
        if (!local.isValid()) {
            // A wall-clock time skipped by a daylight-saving change is still a date: read it
            // with the offset in force just before the change, as the C library does.
            const QDateTime wall(QDate(yearValue, monthValue, dayValue),
                                 QTime(hourValue, minuteValue, secondValue), Qt::UTC);
            // Taken from the day before, because the offset at the skipped time itself is
            // ambiguous. With one hour ahead of UTC before the change, a skipped 02:30 gives 3600
            // and is read as 01:30 UTC.
            const int offset = QTimeZone::systemTimeZone().offsetFromUtc(wall.addDays(-1));
            local = wall.addSecs(-offset);
        }
        // Still invalid when QDate cannot hold the date at all: it has no year 0, which the
        // calendar type above accepts.
        if (!local.isValid()) {
            badDate();
        }
        // The fraction is added only here, since QDateTime would cut it to milliseconds.
        return ServiceMicros(milliseconds{local.toMSecsSinceEpoch()}) + microseconds{micro};
    }
    auto utc = ServiceMicros(sys_days(date)) + clock + microseconds{micro};
    if (match.hasCaptured(9)) {
        const int offsetHours = digits(match.captured(10));
        const int offsetMinutes = match.hasCaptured(11) ? digits(match.captured(11)) : 0;
        if (offsetHours > 23 || offsetMinutes > 59) {
            badDate();
        }
        const auto offset = hours{offsetHours} + minutes{offsetMinutes};
        // A positive offset means a clock ahead of UTC, so it is taken away: 03:04:05+02:00
        // becomes 01:04:05 UTC.
        utc = match.captured(9) == QLatin1String("+") ? utc - offset : utc + offset;
    }
    return utc;
}

QDateTime readServiceDate(const QString &text) {
    return fromServiceMicros(readServiceDateMicros(text));
}

QString writeServiceDate(ServiceMicros time) {
    // floor, not a cast, keeps the time of day positive before 1970: one microsecond before the
    // epoch belongs to 1969-12-31 and reads 23:59:59.999999.
    const auto dayStart = floor<days>(time);
    const year_month_day date{dayStart};
    const hh_mm_ss clock{floor<microseconds>(time - dayStart)};
    const int yearValue = static_cast<int>(date.year());
    // Four digits hold the years 0 to 9999; any other year gets a sign and six digits, as the
    // parser expects it: 12345 becomes "+012345".
    const QString yearText = yearValue >= 0 && yearValue <= 9999
                                 ? QStringLiteral("%1").arg(yearValue, 4, 10, QLatin1Char('0'))
                                 : QStringLiteral("%1%2")
                                       .arg(yearValue < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                       .arg(std::abs(yearValue), 6, 10, QLatin1Char('0'));
    const qint64 micro = clock.subseconds().count();
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(yearText)
                       .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
                       .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
                       .arg(clock.hours().count(), 2, 10, QLatin1Char('0'))
                       .arg(clock.minutes().count(), 2, 10, QLatin1Char('0'))
                       .arg(clock.seconds().count(), 2, 10, QLatin1Char('0'))
                       .arg(micro / 1000, 3, 10, QLatin1Char('0'));
    // For 678901 microseconds the text so far ends in ".678" and "901" follows; for 678000 nothing
    // is added.
    if (micro % 1000 != 0) {
        text += QStringLiteral("%1").arg(micro % 1000, 3, 10, QLatin1Char('0'));
    }
    return text + QLatin1Char('Z');
}

QString writeServiceDate(const QDateTime &time) {
    return writeServiceDate(toServiceMicros(time));
}

ServiceMicros toServiceMicros(const QDateTime &time) {
    return ServiceMicros(milliseconds{time.toMSecsSinceEpoch()});
}

QDateTime fromServiceMicros(ServiceMicros time) {
    // Rounds toward the past on both sides of the epoch: -1 microsecond becomes -1 millisecond,
    // where a cast would give 0.
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

namespace access_json {

// Makes an absent member and a null one the same to the readers below: both give nullptr. The
// pointer leads into `object`, so it must not be used once that object is changed or gone.
const ordered_json *member(const ordered_json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

void requireObject(const ordered_json &json, const char *record) {
    if (!json.is_object()) {
        throw TypeError(QStringLiteral("%1 must be a JSON object").arg(QLatin1String(record)));
    }
}

// An empty text passes here; a reader that needs content has to check for it, as
// AccessSession::fromJson does for the token and the device id.
QString requiredText(const ordered_json &object, const char *record, const char *key) {
    const ordered_json *value = member(object, key);
    if (!value || !value->is_string()) {
        throw TypeError(QStringLiteral("%1 must be a text").arg(fieldName(record, key)));
    }
    return QString::fromStdString(value->get<std::string>());
}

// An empty text is returned as a present value, so it stays distinct from an absent member.
std::optional<QString> optionalText(const ordered_json &object, const char *record,
                                    const char *key) {
    const ordered_json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw TypeError(QStringLiteral("%1 must be a text").arg(fieldName(record, key)));
    }
    return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> optionalNumber(const ordered_json &object, const char *record,
                                     const char *key) {
    const ordered_json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // The JSON library keeps signed and unsigned integers apart. An unsigned value above the
    // qint64 maximum is clamped to it; converted directly, it would turn negative.
    if (value->is_number_integer()) {
        return value->is_number_unsigned()
                   ? static_cast<qint64>(std::min<std::uint64_t>(
                         value->get<std::uint64_t>(),
                         static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())))
                   : value->get<qint64>();
    }
    if (value->is_number_float()) {
        // 12.9 becomes 12 and -12.9 becomes -12. Infinity and NaN pass through trunc unchanged and
        // are refused by the next test.
        const double number = std::trunc(value->get<double>());
        if (!std::isfinite(number)) {
            throw TypeError(QStringLiteral("%1 is out of range").arg(fieldName(record, key)));
        }
        // Still a number: one beyond the integer range is clamped, not refused.
        constexpr double limit = 9.2e18;
        // The limit lies a little below 2^63, about 9.223e18, so whatever reaches the cast at the
        // end fits into qint64; casting a larger double would be undefined behaviour.
        if (number >= limit) {
            return std::numeric_limits<qint64>::max();
        }
        if (number <= -limit) {
            return std::numeric_limits<qint64>::min();
        }
        return static_cast<qint64>(number);
    }
    throw TypeError(QStringLiteral("%1 must be a number").arg(fieldName(record, key)));
}

QDateTime requiredDate(const ordered_json &object, const char *record, const char *key) {
    return readServiceDate(requiredText(object, record, key));
}

} // namespace access_json

AccessDevice AccessDevice::fromJson(const ordered_json &json) {
    using namespace access_json;
    requireObject(json, "AccessDevice");
    AccessDevice device;
    device.id = requiredText(json, "AccessDevice", "id");
    device.name = requiredText(json, "AccessDevice", "name");
    device.platform = requiredText(json, "AccessDevice", "platform");
    device.lastSeenAt = requiredDate(json, "AccessDevice", "lastSeenAt");
    return device;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// members in the text.
ordered_json AccessDevice::toJson() const {
    ordered_json json = ordered_json::object();
    json["id"] = id.toStdString();
    json["name"] = name.toStdString();
    json["platform"] = platform.toStdString();
    json["lastSeenAt"] = writeServiceDate(lastSeenAt).toStdString();
    return json;
}

// Wrong types end in TypeError before any validity rule is looked at; broken rules then share one
// FormatError, which does not tell which rule it was. An ended subscription is no error here:
// expiresAt is read but not compared.
AccessSession AccessSession::fromJson(const ordered_json &json) {
    using namespace access_json;
    requireObject(json, "AccessSession");
    AccessSession session;
    session.token = requiredText(json, "AccessSession", "token");
    session.deviceId = requiredText(json, "AccessSession", "deviceId");
    session.expiresAt = requiredDate(json, "AccessSession", "expiresAt");
    session.serverTime = requiredDate(json, "AccessSession", "serverTime");
    session.leaseExpiresAt = requiredDate(json, "AccessSession", "leaseExpiresAt");
    // An empty array passes this test and fails further down, because this session's own device is
    // then not listed.
    const ordered_json *devices = member(json, "devices");
    if (!devices || !devices->is_array()) {
        throw TypeError(QStringLiteral("AccessSession.devices must be an array"));
    }
    for (const auto &element : *devices) {
        session.devices.append(AccessDevice::fromJson(element));
    }
    session.email = optionalText(json, "AccessSession", "email");
    session.accessKey = optionalText(json, "AccessSession", "accessKey");

    const auto invalid = []() { return FormatError(QString::fromLatin1(kInvalidAccessSession)); };
    if (session.token.isEmpty() || session.deviceId.isEmpty()) {
        throw invalid();
    }
    if (session.devices.size() > kMaxAccessDevices) {
        throw invalid();
    }
    QSet<QString> ids;
    bool listed = false;
    for (const auto &device : session.devices) {
        if (ids.contains(device.id)) {
            throw invalid();
        }
        ids.insert(device.id);
        listed = listed || device.id == session.deviceId;
    }
    if (!listed) {
        throw invalid();
    }
    // Compared with microseconds, so a lease 300.0005 s long is not taken for 300 s.
    const auto lease =
        readServiceDateMicros(requiredText(json, "AccessSession", "leaseExpiresAt")) -
        readServiceDateMicros(requiredText(json, "AccessSession", "serverTime"));
    // The start is excluded and the end included: with a service time of 12:00:00, a lease until
    // 12:05:00 passes, while one until 12:00:00 or 12:05:00.0005 is refused.
    if (lease <= microseconds::zero() || lease > kMaxAccessLease) {
        throw invalid();
    }
    return session;
}

ordered_json AccessSession::toJson() const {
    ordered_json json = ordered_json::object();
    json["token"] = token.toStdString();
    json["deviceId"] = deviceId.toStdString();
    json["expiresAt"] = writeServiceDate(expiresAt).toStdString();
    json["serverTime"] = writeServiceDate(serverTime).toStdString();
    json["leaseExpiresAt"] = writeServiceDate(leaseExpiresAt).toStdString();
    ordered_json list = ordered_json::array();
    for (const auto &device : devices) {
        list.push_back(device.toJson());
    }
    json["devices"] = std::move(list);
    // An absent value is left out instead of written as null; optionalText reads both back as no
    // value.
    if (email) {
        json["email"] = email->toStdString();
    }
    if (accessKey) {
        json["accessKey"] = accessKey->toStdString();
    }
    return json;
}

} // namespace orvel
