#pragma once

// What the update endpoint said, what the update service is doing, and the user's "later".

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel {

struct AppUpdateInfo {
    bool updateRequired = false;
    bool updateAvailable = false;
    QString platform;
    QString currentVersion;
    QString latestVersion = QStringLiteral("1.0.0");
    QString title = QStringLiteral("Обязательное обновление Orvel VPN");
    QString message =
        QStringLiteral("Для продолжения работы обновите приложение до актуальной версии.");
    QString downloadUrl;
    QString changelog;
    std::optional<QString> sha256;
    std::optional<qint64> size;

    bool operator==(const AppUpdateInfo &) const = default;

    // Builds the record from the endpoint's answer. Absent or null members take their
    // defaults (`serviceUrl` + "/#download" for the address); a member of the wrong type throws
    // FormatError and rejects the whole answer.
    static AppUpdateInfo fromJson(const nlohmann::ordered_json &json, QString currentVersion,
                                  const QString &serviceUrl);
    // The same from the endpoint's body; a body that is not JSON throws the parser's error.
    static AppUpdateInfo fromBody(const QByteArray &body, QString currentVersion,
                                  const QString &serviceUrl);
    nlohmann::ordered_json toJson() const;
};

struct AppUpdateStateChanges {
    std::optional<bool> isChecking = std::nullopt;
    std::optional<AppUpdateInfo> info = std::nullopt;
    std::optional<bool> isDownloading = std::nullopt;
    std::optional<double> downloadProgress = std::nullopt;
    std::optional<qint64> downloadedBytes = std::nullopt;
    std::optional<qint64> totalBytes = std::nullopt;
    std::optional<bool> isInstalling = std::nullopt;
    // Always applied: leaving it out clears the error.
    std::optional<QString> error = std::nullopt;
    std::optional<QString> dismissedVersion = std::nullopt;
    std::optional<QDateTime> dismissedUntil = std::nullopt;
    bool clearDismissal = false;
};

struct AppUpdateState {
    bool isChecking = false;
    std::optional<AppUpdateInfo> info;
    bool isDownloading = false;
    double downloadProgress = 0.0;
    qint64 downloadedBytes = 0;
    qint64 totalBytes = 0;
    bool isInstalling = false;
    std::optional<QString> error;
    std::optional<QString> dismissedVersion;
    std::optional<QDateTime> dismissedUntil;

    bool operator==(const AppUpdateState &) const = default;

    AppUpdateState copyWith(const AppUpdateStateChanges &changes) const;

    // Whether the overlay should show an update at `now`.
    bool showUpdateAt(const QDateTime &now) const;
    bool showUpdate() const { return showUpdateAt(QDateTime::currentDateTimeUtc()); }
};

// The stored "later": which version, and until when.
struct UpdateDismissal {
    QString version;
    QDateTime until;

    bool operator==(const UpdateDismissal &) const = default;

    // {"version": ..., "until": "<UTC ISO 8601 with milliseconds>Z"}
    QString toJsonText() const;
    // Throws on bad JSON, a missing member, a wrong type or an unreadable time.
    static UpdateDismissal fromJsonText(const QString &text);
};

inline constexpr const char *kDismissalKey = "app.update.dismissal";

} // namespace orvel
