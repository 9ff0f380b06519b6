#pragma once

// The session and device records of the service API, their JSON readers and writers, and the
// date format the service speaks.

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace orvel {

// Most devices one account may hold; a session listing more is refused.
inline constexpr int kMaxAccessDevices = 10;
// Longest access lease the service may grant after the service time it reports.
inline constexpr std::chrono::seconds kMaxAccessLease{300};

// An instant with microsecond precision, for the date texts of the service.
using ServiceMicros = std::chrono::sys_time<std::chrono::microseconds>;

// Reads an ISO 8601 date-time (extended or basic form, optional fraction of seconds, optional
// "Z" or numeric offset; without a zone it is local time of this machine) and returns it in
// UTC. Throws FormatError("Invalid date") when the text does not parse.
QDateTime readServiceDate(const QString &text);
ServiceMicros readServiceDateMicros(const QString &text);

// Writes UTC with milliseconds, and three more digits only when the microseconds are not zero:
// "2030-01-02T03:04:05.678Z", "2030-01-02T03:04:05.678901Z".
QString writeServiceDate(const QDateTime &time);
QString writeServiceDate(ServiceMicros time);

ServiceMicros toServiceMicros(const QDateTime &time);
// Drops the sub-millisecond part (QDateTime holds milliseconds).
QDateTime fromServiceMicros(ServiceMicros time);

// One device of the account.
struct AccessDevice {
    QString id;
    QString name;
    QString platform;
    QDateTime lastSeenAt; // UTC

    // Throws TypeError for a missing or mistyped member, FormatError for a bad date.
    static AccessDevice fromJson(const nlohmann::ordered_json &json);
    // "id", "name", "platform", "lastSeenAt", in this order.
    nlohmann::ordered_json toJson() const;

    bool operator==(const AccessDevice &other) const = default;
};

// A signed-in session as the service returns it from sign-in and refresh. Times are UTC.
struct AccessSession {
    QString token;
    QString deviceId;
    QDateTime expiresAt;      // end of the subscription
    QDateTime serverTime;     // the service's clock when it answered
    QDateTime leaseExpiresAt; // end of the short access lease of this answer
    QList<AccessDevice> devices;
    std::optional<QString> email;
    std::optional<QString> accessKey;

    // Throws TypeError for a missing or mistyped member, FormatError("Invalid date") for a bad
    // date and FormatError("Invalid access session") when a validity rule fails: empty token
    // or device id, more than 10 devices, repeated device ids, this device not listed, a lease
    // not after the service time or longer than 300 seconds.
    static AccessSession fromJson(const nlohmann::ordered_json &json);
    // "token", "deviceId", "expiresAt", "serverTime", "leaseExpiresAt", "devices", then
    // "email" and "accessKey" when present.
    nlohmann::ordered_json toJson() const;

    bool operator==(const AccessSession &other) const = default;
};

// The error message of a session that fails a validity rule.
inline constexpr const char *kInvalidAccessSession = "Invalid access session";
inline constexpr const char *kInvalidDate = "Invalid date";

namespace access_json {
// Shared member readers of the service records: absent/null and wrong types as the service
// records define them. Errors name the record and the member, never the value.
const nlohmann::ordered_json *member(const nlohmann::ordered_json &object, const char *key);
void requireObject(const nlohmann::ordered_json &json, const char *record);
QString requiredText(const nlohmann::ordered_json &object, const char *record, const char *key);
std::optional<QString> optionalText(const nlohmann::ordered_json &object, const char *record,
                                    const char *key);
// Any JSON number, truncated toward zero.
std::optional<qint64> optionalNumber(const nlohmann::ordered_json &object, const char *record,
                                     const char *key);
QDateTime requiredDate(const nlohmann::ordered_json &object, const char *record, const char *key);
} // namespace access_json

} // namespace orvel
