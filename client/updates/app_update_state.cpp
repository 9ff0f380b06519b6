/*
 * Turns the update endpoint's JSON into a typed record, derives each next state from the previous
 * one and decides whether an update is shown. It also writes and reads the user's "later" as JSON
 * text. Both readers go through the same member helpers, which treat null as absent and throw
 * FormatError on a wrong type, so a bad text or integer member yields no half-filled record.
 */
#include "client/updates/app_update_state.h"

#include "client/core/errors.h"
#include "client/core/outside_json.h"

#include <limits>

namespace orvel {

namespace {

using ordered_json = nlohmann::ordered_json;

// The result points into `json`, so it must not outlive that object.
const ordered_json *present(const ordered_json &json, const char *key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::optional<QString> textMember(const ordered_json &json, const char *key) {
    const ordered_json *value = present(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw FormatError(QStringLiteral("update member %1 is not a text").arg(key));
    }
    return QString::fromStdString(value->get<std::string>());
}

// Negative integers pass through, so a caller that needs a size must check the sign itself. A
// number written as 5.0 is a float and is rejected.
std::optional<qint64> integerMember(const ordered_json &json, const char *key) {
    const ordered_json *value = present(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // Without this check 9223372036854775808, one past the qint64 maximum, would turn negative
        // in the cast.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            throw FormatError(QStringLiteral("update member %1 is out of range").arg(key));
        }
        return static_cast<qint64>(n);
    }
    if (!value->is_number_integer()) {
        throw FormatError(QStringLiteral("update member %1 is not an integer").arg(key));
    }
    return value->get<std::int64_t>();
}

// Unlike the other helpers this one doesn't throw: "true" as text, 1 or null all count as false.
bool strictTrue(const ordered_json &json, const char *key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

ordered_json textOrNull(const std::optional<QString> &text) {
    return text ? ordered_json(text->toStdString()) : ordered_json(nullptr);
}

} // namespace

AppUpdateInfo AppUpdateInfo::fromJson(const ordered_json &json, QString currentVersion,
                                      const QString &serviceUrl) {
    if (!json.is_object()) {
        throw FormatError(QStringLiteral("update answer is not an object"));
    }
    AppUpdateInfo info;
    info.updateRequired = strictTrue(json, "updateRequired");
    info.updateAvailable = strictTrue(json, "updateAvailable");
    info.currentVersion = std::move(currentVersion);
    info.platform = textMember(json, "platform").value_or(info.platform);
    info.latestVersion = textMember(json, "latestVersion").value_or(info.latestVersion);
    info.title = textMember(json, "title").value_or(info.title);
    info.message = textMember(json, "message").value_or(info.message);
    // The fallback covers only an absent or null address; an empty text is kept as it is.
    info.downloadUrl =
        textMember(json, "downloadUrl").value_or(serviceUrl + QStringLiteral("/#download"));
    info.changelog = textMember(json, "changelog").value_or(info.changelog);
    info.sha256 = textMember(json, "sha256");
    info.size = integerMember(json, "size");
    // Read for their types only.
    textMember(json, "minVersion");
    textMember(json, "fileName");
    return info;
}

AppUpdateInfo AppUpdateInfo::fromBody(const QByteArray &body, QString currentVersion,
                                      const QString &serviceUrl) {
    // Linear in the body whatever its width; member order does not matter to the reader.
    return fromJson(parseOutsideJson(body.constData(), body.constData() + body.size()),
                    std::move(currentVersion), serviceUrl);
}

// `currentVersion` is left out, so fromJson needs it passed in again. Missing `sha256` and `size`
// are written as null, which reads back as absent.
ordered_json AppUpdateInfo::toJson() const {
    ordered_json json = ordered_json::object();
    json["updateRequired"] = updateRequired;
    json["updateAvailable"] = updateAvailable;
    json["platform"] = platform.toStdString();
    json["latestVersion"] = latestVersion.toStdString();
    json["title"] = title.toStdString();
    json["message"] = message.toStdString();
    json["downloadUrl"] = downloadUrl.toStdString();
    json["changelog"] = changelog.toStdString();
    json["sha256"] = textOrNull(sha256);
    json["size"] = size ? ordered_json(*size) : ordered_json(nullptr);
    return json;
}

// An empty optional keeps the old value, so a change can replace `info` but can't remove it.
AppUpdateState AppUpdateState::copyWith(const AppUpdateStateChanges &c) const {
    AppUpdateState next = *this;
    if (c.isChecking) {
        next.isChecking = *c.isChecking;
    }
    if (c.info) {
        next.info = c.info;
    }
    if (c.isDownloading) {
        next.isDownloading = *c.isDownloading;
    }
    if (c.downloadProgress) {
        next.downloadProgress = *c.downloadProgress;
    }
    if (c.downloadedBytes) {
        next.downloadedBytes = *c.downloadedBytes;
    }
    if (c.totalBytes) {
        next.totalBytes = *c.totalBytes;
    }
    if (c.isInstalling) {
        next.isInstalling = *c.isInstalling;
    }
    // Not guarded like the others: a change that should keep the current error has to pass it
    // again.
    next.error = c.error;
    // Clearing wins over a dismissal given in the same change.
    if (c.clearDismissal) {
        next.dismissedVersion.reset();
        next.dismissedUntil.reset();
    } else {
        if (c.dismissedVersion) {
            next.dismissedVersion = c.dismissedVersion;
        }
        if (c.dismissedUntil) {
            next.dismissedUntil = c.dismissedUntil;
        }
    }
    return next;
}

bool AppUpdateState::showUpdateAt(const QDateTime &now) const {
    // Checked before the dismissal, so a required update can't be put off.
    if (info && info->updateRequired) {
        return true;
    }
    if (!info || !info->updateAvailable) {
        return false;
    }
    // With no dismissal stored the optional is empty and compares unequal, so the update shows.
    // After 1.1.0 is put off, an offer of 1.2.0 shows at once, even before `dismissedUntil`.
    if (info->latestVersion != dismissedVersion) {
        return true;
    }
    // At exactly `dismissedUntil` the update shows again; a version stored without a time hides
    // nothing.
    if (dismissedUntil && *dismissedUntil > now) {
        return false;
    }
    return true;
}

QString UpdateDismissal::toJsonText() const {
    ordered_json json = ordered_json::object();
    json["version"] = version.toStdString();
    // Converted to UTC so the text names the same instant if the system's time zone changes.
    json["until"] = until.toUTC().toString(Qt::ISODateWithMs).toStdString();
    return QString::fromStdString(json.dump());
}

UpdateDismissal UpdateDismissal::fromJsonText(const QString &text) {
    // Malformed JSON throws the parser's own error here, not FormatError.
    const ordered_json json = ordered_json::parse(text.toStdString());
    if (!json.is_object()) {
        throw FormatError(QStringLiteral("dismissal is not an object"));
    }
    const auto version = textMember(json, "version");
    const auto until = textMember(json, "until");
    if (!version || !until) {
        throw FormatError(QStringLiteral("dismissal is incomplete"));
    }
    const QDateTime time = QDateTime::fromString(*until, Qt::ISODateWithMs);
    if (!time.isValid()) {
        throw FormatError(QStringLiteral("dismissal time is not readable"));
    }
    // Normalised to UTC: a stored 12:00+03:00 comes back as 09:00 UTC.
    return {*version, time.toUTC()};
}

} // namespace orvel
