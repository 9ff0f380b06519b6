/*
 * Keeps flag images as files beside small JSON meta files and refreshes them with conditional HTTP
 * requests. syncFlag() guards a code against parallel runs and turns exceptions into the cached
 * file, while _revalidate() makes the request, swaps the files and reports a new image back.
 * loadNetworkImage() bypasses the disk and shares only the in-memory image table with
 * cachedImage(). The service may be destroyed during a wait, so coroutines that use members
 * afterwards hold their own copy of m_alive and check it first. The shared sets and tables have no
 * lock and rely on use from one thread.
 */
#include "client/locations/flag_cache_service.h"

#include "client/core/async.h"
#include "client/core/prefs.h"
#include "client/core/reply_body.h"
#include "orvel/build_config.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace orvel {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr qsizetype kMaxCodeLength = 16;

// A flag is a small picture; anything much larger is not one, and would sit in memory whole.
constexpr qint64 kMaxFlagBytes = 1 << 20;
// The meta file holds two header values and a time.
constexpr qint64 kMaxMetaBytes = 16384;

// A missing key and a JSON null both mean no validator. Another type throws, which makes
// readMeta() drop both validators, not just this one.
std::optional<QString> validatorText(const nlohmann::json &meta, const char *key) {
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw std::runtime_error("bad validator type");
    }
    return QString::fromStdString(it->get<std::string>());
}

FlagValidators readValidators(const QString &pngPath, const QString &metaPath) {
    // Both files are needed: validators sent without an image could bring a 304 and leave nothing
    // to show.
    if (!QFile::exists(pngPath) || !QFile::exists(metaPath)) {
        return {};
    }
    QFile file(metaPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // One byte past the limit is asked for, so an oversized file arrives as 16385 bytes and
    // readMeta() can tell it from one that just fits.
    return FlagCacheService::readMeta(file.read(kMaxMetaBytes + 1));
}

ordered_json headerOrNull(const QNetworkReply &reply, const char *name) {
    if (!reply.hasRawHeader(name)) {
        return nullptr;
    }
    // Latin-1 maps each header byte to one character, so the text put into the JSON is valid
    // UTF-8, which dump() insists on; _revalidate() turns it back with toLatin1().
    return QString::fromLatin1(reply.rawHeader(name)).toStdString();
}

void writeWhole(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    // The count and the flush are both checked so that a full disk throws here; for an image this
    // happens on the temporary file, before the cached one is touched.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

} // namespace

FlagCacheService::Options FlagCacheService::defaultOptions() {
    Options options;
    options.flagBase = QString::fromUtf8(build::kFlagBase);
    options.dataFolder = [] { return PrefsStore::windowsDirectory(); };
    // Demo builds also trust the development service's CA, as the API client does.
    const QString devCa = QString::fromUtf8(build::kDevCaFile);
    if (!devCa.isEmpty()) {
        options.sslConfiguration.addCaCertificates(devCa);
    }
    return options;
}

FlagCacheService::FlagCacheService(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_network(std::make_unique<QNetworkAccessManager>()), m_alive(std::make_shared<bool>(true)) {
    if (!m_options.clock) {
        m_options.clock = &SystemClock::instance();
    }
    if (!m_options.dataFolder) {
        m_options.dataFolder = [] { return PrefsStore::windowsDirectory(); };
    }
    // flagUrl() adds its own slash, so those at the end of the base must go.
    while (m_options.flagBase.endsWith(QLatin1Char('/'))) {
        m_options.flagBase.chop(1);
    }
}

// Runs before the members are destroyed, so a coroutine resumed from then on sees false through
// its shared copy.
FlagCacheService::~FlagCacheService() {
    *m_alive = false;
}

FlagCacheService &FlagCacheService::instance() {
    // Never destroyed: it lives for the whole run and must not outlast the event loop's teardown
    // in a static destructor.
    static FlagCacheService *service = new FlagCacheService();
    return *service;
}

FlagValidators FlagCacheService::readMeta(const QByteArray &text) {
    // The meta file holds two header values and a time; anything longer is not one.
    if (text.size() > kMaxMetaBytes) {
        return {};
    }
    try {
        // Member order does not matter here; the unordered type reads any width linearly.
        const nlohmann::json meta = nlohmann::json::parse(text.constBegin(), text.constEnd());
        if (!meta.is_object()) {
            return {};
        }
        return {validatorText(meta, "etag"), validatorText(meta, "last_modified")};
    } catch (...) {
        return {};
    }
}

std::optional<QString> FlagCacheService::normalizeCode(const QString &code) {
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9_-]+$"));
    const QString normalized = code.trimmed().toLower();
    // The length is checked after trimming: " DE " becomes "de" and passes, while "../de" fails on
    // the dots and the slash.
    if (normalized.isEmpty() || normalized.size() > kMaxCodeLength ||
        !allowed.match(normalized).hasMatch()) {
        return std::nullopt;
    }
    return normalized;
}

QUrl FlagCacheService::flagUrl(const QString &code) const {
    const auto normalized = normalizeCode(code);
    if (!normalized) {
        return {};
    }
    return QUrl(m_options.flagBase + QLatin1Char('/') + *normalized + QStringLiteral(".png"));
}

std::optional<QString> FlagCacheService::getLocalFile(const QString &code) const {
    const auto normalized = normalizeCode(code);
    // The folder is known only once a sync has resolved it; until then a file already on disk is
    // not reported.
    if (!normalized || !m_cacheFolder) {
        return std::nullopt;
    }
    const QString path = m_cacheFolder->filePath(*normalized + QStringLiteral(".png"));
    if (!QFile::exists(path)) {
        return std::nullopt;
    }
    return path;
}

QDir FlagCacheService::_resolveCacheFolder() {
    if (!m_cacheFolder) {
        const QDir folder(m_options.dataFolder().filePath(QStringLiteral("flags_cache")));
        // mkpath() also succeeds when the folder exists. The folder is remembered only after that,
        // so a failed attempt is repeated by the next sync.
        if (!folder.mkpath(QStringLiteral("."))) {
            throw std::runtime_error("cannot create the flag cache folder");
        }
        m_cacheFolder = folder;
    }
    return *m_cacheFolder;
}

QCoro::Task<std::optional<QString>> FlagCacheService::syncFlag(QString code,
                                                               std::function<void()> onUpdated) {
    const auto normalized = normalizeCode(code);
    if (!normalized) {
        co_return std::nullopt;
    }
    // A second call for a code in progress gets the present file at once, and its onUpdated is not
    // called. This keeps two runs from writing the same temporary file.
    if (m_running.contains(*normalized)) {
        co_return getLocalFile(*normalized);
    }
    m_running.insert(*normalized);
    const auto alive = m_alive;
    std::optional<QString> result;
    bool updated = false;
    try {
        result = co_await _revalidate(*normalized, &updated);
    } catch (...) {
        // Network and disk failures end in whatever the cache still holds.
        result = *alive ? getLocalFile(*normalized) : std::nullopt;
    }
    if (!*alive) {
        co_return std::nullopt;
    }
    // Removed before anyone is told, so a handler may start a new sync of the same code.
    m_running.remove(*normalized);
    if (updated) {
        emit flagUpdated(*normalized);
        if (onUpdated) {
            onUpdated();
        }
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> FlagCacheService::_revalidate(QString code, bool *updated) {
    const QDir folder = _resolveCacheFolder();
    const QString pngPath = folder.filePath(code + QStringLiteral(".png"));
    const QString metaPath = folder.filePath(code + QStringLiteral(".meta"));
    const QString tmpPath = pngPath + QStringLiteral(".tmp");
    const FlagValidators validators = readValidators(pngPath, metaPath);

    QNetworkRequest request(flagUrl(code));
    request.setSslConfiguration(m_options.sslConfiguration);
    if (validators.etag && !validators.etag->isEmpty()) {
        request.setRawHeader("If-None-Match", validators.etag->toLatin1());
    }
    if (validators.lastModified && !validators.lastModified->isEmpty()) {
        request.setRawHeader("If-Modified-Since", validators.lastModified->toLatin1());
    }
    const auto alive = m_alive;
    QPointer<QNetworkReply> reply = m_network->get(request);
    const ReplyBody answer =
        co_await readReplyBody(reply, kMaxFlagBytes, m_options.timings.requestTimeout);
    if (!*alive || !reply) {
        co_return std::nullopt;
    }
    // deleteLater() leaves the deletion to the event loop, since the wait may have resumed from
    // inside one of the reply's own signals.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(
        reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    const auto cached = [&]() -> std::optional<QString> {
        if (QFile::exists(pngPath)) {
            return pngPath;
        }
        return std::nullopt;
    };
    if (answer.timedOut || answer.tooLarge) {
        co_return cached();
    }
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid()) {
        co_return cached(); // no answer at all
    }
    const int status = statusValue.toInt();
    if (status == 304) {
        co_return cached();
    }
    const QByteArray &body = answer.body;
    // An empty 200 answer counts as a failure, so it cannot replace a good image.
    if (status != 200 || reply->error() != QNetworkReply::NoError || body.isEmpty()) {
        co_return cached();
    }

    // The order matters. The full image is written aside first, the old one is removed because
    // QFile::rename() does not overwrite, and the meta file comes last: new validators beside an
    // old image would bring 304 answers and keep that image in place.
    writeWhole(tmpPath, body);
    if (QFile::exists(pngPath) && !QFile::remove(pngPath)) {
        throw std::runtime_error("cannot replace the cached flag");
    }
    if (!QFile::rename(tmpPath, pngPath)) {
        throw std::runtime_error("cannot store the flag");
    }
    ordered_json meta = ordered_json::object();
    meta["etag"] = headerOrNull(*reply, "ETag");
    meta["last_modified"] = headerOrNull(*reply, "Last-Modified");
    meta["updated_at"] =
        m_options.clock->nowUtc().toUTC().toString(Qt::ISODateWithMs).toStdString();
    writeWhole(metaPath, QByteArray::fromStdString(meta.dump()));
    // Without this, a caller passing a stamp it used before would still get the old picture.
    _evictImages(pngPath);
    *updated = true;
    co_return pngPath;
}

QCoro::Task<> FlagCacheService::syncFlags(QStringList codes) {
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    tasks.reserve(codes.size());
    for (const QString &code : codes) {
        // QCoro tasks start running when called, so the requests are under way together before the
        // first wait below; awaiting here instead would fetch the flags one after another.
        tasks.push_back(syncFlag(code));
    }
    for (auto &task : tasks) {
        co_await task;
    }
}

void FlagCacheService::_evictImages(const QString &path) {
    // For "de.png" the prefix "de.png_" covers every stamp, such as "de.png_17", and matches no
    // other flag in the folder, since codes hold no dot.
    const QString prefix = path + QLatin1Char('_');
    for (auto it = m_images.begin(); it != m_images.end();) {
        if (it.key().startsWith(prefix)) {
            it = m_images.erase(it);
        } else {
            ++it;
        }
    }
}

QImage FlagCacheService::cachedImage(const QString &path, qint64 stamp) {
    const QString key = path + QLatin1Char('_') + QString::number(stamp);
    if (auto it = m_images.constFind(key); it != m_images.constEnd()) {
        return *it;
    }
    QImage image(path);
    // A failed decode is not kept, so the next call reads the file again.
    if (!image.isNull()) {
        m_images.insert(key, image);
    }
    return image;
}

QCoro::Task<QImage> FlagCacheService::loadNetworkImage(QString code) {
    const QUrl url = flagUrl(code);
    if (url.isEmpty()) {
        co_return QImage();
    }
    // The "net:" prefix keeps these entries apart from file paths. _evictImages() does not match
    // them, so a loaded flag stays the same for the life of the service.
    const QString key = QStringLiteral("net:") + url.toString();
    if (auto it = m_images.constFind(key); it != m_images.constEnd()) {
        co_return *it;
    }
    const auto alive = m_alive;
    QNetworkRequest request(url);
    request.setSslConfiguration(m_options.sslConfiguration);
    QPointer<QNetworkReply> reply = m_network->get(request);
    const ReplyBody answer =
        co_await readReplyBody(reply, kMaxFlagBytes, m_options.timings.requestTimeout);
    if (!*alive || !reply || answer.timedOut || answer.tooLarge) {
        co_return QImage();
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(
        reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        co_return QImage();
    }
    QImage image = QImage::fromData(answer.body);
    if (!image.isNull()) {
        m_images.insert(key, image);
    }
    co_return image;
}

} // namespace orvel
