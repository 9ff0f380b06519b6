#pragma once

// Country flags kept on disk in `flags_cache` and revalidated with conditional requests, so
// flags show at once from the cache and still follow changes on the service.

#include "client/core/clock.h"

#include <QCoroTask>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace orvel {

struct FlagCacheTimings {
    // The whole answer of one flag request, headers and body.
    std::chrono::milliseconds requestTimeout{6000};
};

// The validators a cached flag's `.meta` file holds for the next conditional request.
struct FlagValidators {
    std::optional<QString> etag;
    std::optional<QString> lastModified;

    bool operator==(const FlagValidators &) const = default;
};

class FlagCacheService : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Base of the flag addresses; a flag is `<base>/<code>.png`.
        QString flagBase;
        // The application data folder; the cache is its `flags_cache` subfolder.
        std::function<QDir()> dataFolder;
        FlagCacheTimings timings;
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        const Clock *clock = nullptr;
    };

    // Defaults: the build's flag base, the settings store's folder, the system clock.
    static Options defaultOptions();

    explicit FlagCacheService(Options options = defaultOptions(), QObject *parent = nullptr);
    ~FlagCacheService() override;

    // The one shared instance of the application.
    static FlagCacheService &instance();

    // The trimmed, lower-cased code, or none when it is empty or could leave the cache folder
    // or change the address path (only letters, digits, '-' and '_', at most 16 characters).
    static std::optional<QString> normalizeCode(const QString &code);

    // The validators of a meta file's text; none at all when it is not a JSON object whose
    // "etag" and "last_modified" are texts or null.
    static FlagValidators readMeta(const QByteArray &text);

    // Address of the flag image; empty for a code that normalizeCode refuses.
    QUrl flagUrl(const QString &code) const;

    // The cached `<code>.png`, when the cache folder is already known and the file exists.
    std::optional<QString> getLocalFile(const QString &code) const;

    // Revalidates one flag and yields the cached file (or none). Never fails. `onUpdated` runs
    // after a new image has been stored.
    QCoro::Task<std::optional<QString>> syncFlag(QString code,
                                                 std::function<void()> onUpdated = {});

    // Revalidates every code at once; completes when all have finished.
    QCoro::Task<> syncFlags(QStringList codes);

    // The decoded image of a cached file, kept in memory under path + "_" + stamp (a new stamp
    // forces a fresh decode). A null image when the file cannot be decoded.
    QImage cachedImage(const QString &path, qint64 stamp);
    // The image at the flag address, loaded over the network (kept in memory, never on disk).
    // A null image when it cannot be loaded or decoded.
    QCoro::Task<QImage> loadNetworkImage(QString code);

    // Codes whose revalidation is running now.
    const QSet<QString> &runningCodes() const { return m_running; }

signals:
    // A new image for this (normalised) code has been stored.
    void flagUpdated(const QString &code);

private:
    QCoro::Task<std::optional<QString>> _revalidate(QString code, bool *updated);
    QDir _resolveCacheFolder();
    void _evictImages(const QString &path);

    Options m_options;
    std::optional<QDir> m_cacheFolder;
    QSet<QString> m_running;
    QHash<QString, QImage> m_images;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::shared_ptr<bool> m_alive;
};

} // namespace orvel
