// A service API answer body through every reader a request applies: the body decoder, the
// error key of a failed answer, the session (which written out and read again is the same
// session), the device, the server list and the connect result. Readers refuse with the
// client's own errors only.
//
// The first byte picks the status of the answer; the rest is the body.

#include "fuzz_support.h"

#include "client/account/access_repository.h"
#include "client/account/access_session.h"
#include "client/core/errors.h"

#include <QRegularExpression>
#include <QSet>

#include <cstdlib>

using namespace orvel;

namespace {

const QSet<QString> kAnswerKeys{
    QStringLiteral("invalidKey"),          QStringLiteral("invalidCredentials"),
    QStringLiteral("subscriptionExpired"), QStringLiteral("deviceLimit"),
    QStringLiteral("sessionRevoked"),      QStringLiteral("tooManyAttempts"),
    QStringLiteral("accountBanned"),       QStringLiteral("serverNotFound"),
    QStringLiteral("accessUnavailable")};

const int kStatuses[] = {200, 204, 302, 400, 401, 403, 404, 429, 500, 503};

// Runs one reader; its refusals must be the records' own TypeError / FormatError.
template <typename Read> bool reads(Read read) {
    try {
        read();
        return true;
    } catch (const TypeError &) {
    } catch (const FormatError &) {
    }
    return false;
}

// The year a date text names, read apart from the client's reader: a date read must lie in
// it, give or take the year a zone offset or local time can move it across.
void checkYear(const nlohmann::ordered_json &object, const char *key, const QDateTime &read) {
    static const QRegularExpression leading(QStringLiteral(R"(^([+-]\d{6}|\d{4}))"));
    const QString text = QString::fromStdString(object.at(key).get<std::string>());
    const auto match = leading.match(text);
    FUZZ_CHECK(match.hasMatch(), text);
    const int named = match.captured(1).toInt();
    // QDate counts no year 0: 1 BC is -1.
    const int year = read.date().year() < 0 ? read.date().year() + 1 : read.date().year();
    FUZZ_CHECK(std::abs(year - named) <= 1, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int status = kStatuses[data[0] % std::size(kStatuses)];
    const QByteArray body = fuzz::bytes(data + 1, size - 1);
    nlohmann::ordered_json json;
    try {
        json = decodeAccessBody(body);
    } catch (const AccessFailure &failure) {
        FUZZ_CHECK(failure.messageKey() == QLatin1String(kAccessUnavailable));
        return 0;
    }
    FUZZ_CHECK(json.is_object());
    const QString key = accessErrorKeyForAnswer(status, json);
    FUZZ_CHECK(kAnswerKeys.contains(key), key);

    reads([&] {
        const AccessSession session = AccessSession::fromJson(json);
        FUZZ_CHECK(!session.token.isEmpty() && !session.deviceId.isEmpty());
        FUZZ_CHECK(session.devices.size() <= kMaxAccessDevices);
        FUZZ_CHECK(session.leaseExpiresAt > session.serverTime);
        checkYear(json, "expiresAt", session.expiresAt);
        checkYear(json, "serverTime", session.serverTime);
        checkYear(json, "leaseExpiresAt", session.leaseExpiresAt);
        // What the session says of itself must read back as the same session.
        const auto written = nlohmann::ordered_json::parse(session.toJson().dump());
        AccessSession again;
        FUZZ_CHECK(reads([&] { again = AccessSession::fromJson(written); }),
                   QString::fromStdString(written.dump()));
        FUZZ_CHECK(again == session, QString::fromStdString(written.dump()));
    });
    reads([&] {
        const AccessDevice device = AccessDevice::fromJson(json);
        checkYear(json, "lastSeenAt", device.lastSeenAt);
        AccessDevice again;
        FUZZ_CHECK(reads([&] { again = AccessDevice::fromJson(device.toJson()); }));
        FUZZ_CHECK(again == device);
    });
    if (const auto devices = json.find("devices"); devices != json.end() && devices->is_array()) {
        for (const auto &element : *devices) {
            reads([&] { AccessDevice::fromJson(element); });
        }
    }
    reads([&] { readServerList(json); });
    reads([&] { VpnConnectResult::fromJson(json); });
    return 0;
}
