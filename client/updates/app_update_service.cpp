/*
 * Asks the service for newer releases, remembers a user's "later" and carries out the update the
 * user starts. All state sits in one AppUpdateState, replaced through _setState; its three
 * activity flags also keep a new check from starting during a check or an update. Coroutines hold
 * a shared Life and test its alive flag after waiting, because dispose may have run meanwhile. An
 * update runs from startUpdate through _runUpdate, which stops the VPN, checks the address, has
 * _download fetch and verify the installer, and launches it; what these throw becomes the state's
 * error.
 */
#include "client/updates/app_update_service.h"

#include "client/channel/method_channel.h"
#include "client/core/errors.h"
#include "client/core/outside_json.h"
#include "client/core/prefs.h"
#include "client/core/reply_body.h"
#include "client/core/sha256.h"
#include "client/core/version.h"
#include "orvel/build_config.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace orvel {

namespace {

using ordered_json = nlohmann::ordered_json;

// Bounds what the network layer buffers ahead of us, so memory does not follow the file size.
constexpr qint64 kReadBufferSize = 1 << 20;

// The same arguments go to the installer on every platform. They ask it to run without windows or
// message boxes and not to restart the system.
const QStringList &installerArguments() {
    static const QStringList args = {
        QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
        QStringLiteral("/NORESTART"), QStringLiteral("/ORVELAUTOUPDATE=1")};
    return args;
}

// Used for both checks and downloads: the default authorities stay, and those in the build's file
// are added when one is set.
QSslConfiguration productSslConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QString devCa = QString::fromUtf8(build::kDevCaFile);
    if (!devCa.isEmpty()) {
        config.addCaCertificates(devCa);
    }
    return config;
}

// Completes at the first of the given signals of `reply` (or when it is gone).
template <typename... Signals>
Completion<> firstSignal(QNetworkReply *reply, std::vector<QMetaObject::Connection> &connections,
                         Signals... signals_) {
    // Every lambda holds a copy of the same completion, so the first signal ends the wait and
    // later ones change nothing. The destroyed signal is included because a deleted reply would
    // send no other. After the wait the caller must run disconnectAll, or connections would pile
    // up with each chunk.
    Completion<> done;
    (connections.push_back(
         QObject::connect(reply, signals_, [done]() mutable { done.complete(); })),
     ...);
    connections.push_back(
        QObject::connect(reply, &QObject::destroyed, [done]() mutable { done.complete(); }));
    return done;
}

void disconnectAll(std::vector<QMetaObject::Connection> &connections) {
    for (const auto &c : connections) {
        QObject::disconnect(c);
    }
    connections.clear();
}

// Works on the raw text, so it still shows what a parsed URL may hide: an authority of "@host" has
// an empty user part, yet the "@" is kept. Without "://" the result is empty.
QString authorityOf(const QString &address) {
    const qsizetype start = address.indexOf(QStringLiteral("://"));
    if (start < 0) {
        return {};
    }
    static const QRegularExpression end(QStringLiteral("[/?#\\\\]"));
    const QString rest = address.mid(start + 3);
    const qsizetype stop = rest.indexOf(end);
    return stop < 0 ? rest : rest.left(stop);
}

} // namespace

// The name is sent with each check, the path is the only one a download address may have, and the
// last value is the file name the installer is saved under.
UpdatePlatform UpdatePlatform::current() {
#ifdef Q_OS_WIN
    return {QStringLiteral("windows"), QStringLiteral("/downloads/OrvelVPN-Setup.exe"),
            QStringLiteral("OrvelVPN-Setup.exe")};
#else
    const QString package = QString::fromUtf8(build::kLinuxPackage);
    return {QStringLiteral("linux"), QStringLiteral("/downloads/") + package, package};
#endif
}

AppUpdateService::Options AppUpdateService::defaultOptions() {
    Options options;
    options.serviceUrl = QString::fromUtf8(build::kServiceUrl);
    // The product version text, as the version resource carries it; the check cuts the build.
    options.appVersion = [] {
        return std::optional<QString>(QString::fromUtf8(build::versionText()));
    };
    options.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    options.quit = [](int code) { QCoreApplication::exit(code); };
    options.updateRoot = defaultUpdateRoot();
    options.sslConfiguration = productSslConfiguration();
    return options;
}

// Lies beside the program; _runUpdate creates it when it is missing.
QString AppUpdateService::defaultUpdateRoot() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(".orvel-update"));
}

// The pattern matches the folders _runUpdate makes, including one in use, so this must not run
// during an update.
void AppUpdateService::sweepDownloadFolders(const QString &updateRoot) {
    const QDir root(updateRoot);
    const QFileInfoList folders = root.entryInfoList(
        {QStringLiteral("orvel-update-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : folders) {
        // A link is removed itself, never what it points to.
        if (folder.isSymLink()) {
            QFile::remove(folder.absoluteFilePath());
        } else {
            QDir(folder.absoluteFilePath()).removeRecursively();
        }
    }
}

AppUpdateService::AppUpdateService(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_life(std::make_shared<Life>()) {
    if (!m_options.clock) {
        m_options.clock = &SystemClock::instance();
    }
    // Request paths are appended with their own leading slash, so a base ending in "host//" is cut
    // to "host" first.
    while (m_options.serviceUrl.endsWith(QLatin1Char('/'))) {
        m_options.serviceUrl.chop(1);
    }
    m_dismissalTimer.setSingleShot(true);
    connect(&m_dismissalTimer, &QTimer::timeout, this, [this] {
        if (!m_life->alive) {
            return;
        }
        // Same record, new moment: observers look at showUpdate again.
        _setState(m_state.copyWith({.error = m_state.error}));
        _scheduleDismissal();
    });
    if (m_options.observeLifecycle) {
        if (auto *lifecycle = AppLifecycle::instance()) {
            m_lifecycleConnection = connect(lifecycle, &AppLifecycle::resumed, this, [this] {
                didChangeAppLifecycleState(AppLifecycleState::resumed);
            });
        }
    }
    // The stored dismissal is read before the first check starts, and every check waits for
    // m_restoreDismissal, so a release the user put off is known before an answer is applied.
    detail::pipeInto(_readDismissal(), m_restoreDismissal);
    startDetached(checkForUpdate(), "update check");
    connect(&m_checkTimer, &QTimer::timeout, this,
            [this] { startDetached(checkForUpdate(), "update check"); });
    m_checkTimer.start(m_options.timings.checkPeriod);
}

AppUpdateService::~AppUpdateService() {
    dispose();
}

void AppUpdateService::dispose() {
    if (!m_life->alive) {
        return;
    }
    // Cleared before anything is stopped: ending a reply can wake a waiting coroutine, which must
    // then find the service gone.
    m_life->alive = false;
    QObject::disconnect(m_lifecycleConnection);
    m_checkTimer.stop();
    m_dismissalTimer.stop();
    // Replies still in flight end now; their waiters see the service gone and stop.
    m_checkClient.reset();
    // The download client belongs to the running _download frame. Only its replies are aborted
    // here; that frame wakes up and deletes the client itself.
    if (m_downloadClient) {
        for (auto *reply : m_downloadClient->findChildren<QNetworkReply *>()) {
            reply->abort();
        }
    }
}

// After a pause the rest of the dismissal is worked out again from the clock, and a check runs
// without waiting for the next period.
void AppUpdateService::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state != AppLifecycleState::resumed || !m_life->alive) {
        return;
    }
    _scheduleDismissal();
    startDetached(checkForUpdate(), "update check");
}

// The new state is in place before the signal goes out, so an observer that asks the service sees
// the same state it was handed.
void AppUpdateService::_setState(AppUpdateState next) {
    const AppUpdateState previous = std::exchange(m_state, std::move(next));
    emit stateChanged(previous, m_state);
}

// Cuts the build part, so "1.4.2+37" gives "1.4.2". When reading fails or gives an empty text, the
// last version read is used; if there was none, the check sends no request.
std::optional<QString> AppUpdateService::_resolveAppVersion() {
    std::optional<QString> read;
    try {
        read = m_options.appVersion ? m_options.appVersion() : std::nullopt;
    } catch (...) {
        read.reset();
    }
    if (read) {
        const QString version = read->section(QLatin1Char('+'), 0, 0).trimmed();
        if (!version.isEmpty()) {
            m_lastVersion = version;
            return version;
        }
    }
    return m_lastVersion;
}

// Sends one request and takes over the answer only when it is complete, error-free and has status
// 200. Any other outcome keeps the info from the previous check.
QCoro::Task<> AppUpdateService::checkForUpdate() {
    if (m_state.isChecking || m_state.isDownloading || m_state.isInstalling) {
        co_return;
    }
    // The copy lives in the coroutine frame, so the flag can still be read after the service
    // itself is destroyed.
    const auto life = m_life;
    _setState(m_state.copyWith({.isChecking = true, .error = m_state.error}));
    try {
        co_await m_restoreDismissal;
        const std::optional<QString> version = life->alive ? _resolveAppVersion() : std::nullopt;
        if (life->alive && version) {
            // Created at the first request and kept for later ones; dispose deletes it, which also
            // ends a request in flight.
            if (!m_checkClient) {
                m_checkClient = std::make_unique<QNetworkAccessManager>();
            }
            QUrl url(m_options.serviceUrl + QStringLiteral("/api/v1/update"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("platform"), m_options.platform.name);
            query.addQueryItem(QStringLiteral("version"), *version);
            url.setQuery(query);
            QNetworkRequest request(url);
            request.setSslConfiguration(m_options.sslConfiguration);
            // The reply goes away with its client, so the pointer has to notice that and is tested
            // again after the wait.
            QPointer<QNetworkReply> reply = m_checkClient->get(request);
            const ReplyBody answer =
                co_await readReplyBody(reply, kMaxManifestBytes, m_options.timings.checkTimeout);
            if (life->alive && reply && !answer.timedOut && !answer.tooLarge) {
                std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(
                    reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status == 200 && reply->error() == QNetworkReply::NoError) {
                    const AppUpdateInfo info =
                        AppUpdateInfo::fromBody(answer.body, *version, m_options.serviceUrl);
                    // The user may have started an update while the request was running. Its state
                    // is then left alone and only isChecking is cleared below.
                    if (!m_state.isDownloading && !m_state.isInstalling) {
                        // A dismissal covers one version. If 1.5.0 was put off and the answer
                        // offers 1.6.0, the record is dropped; an answer that names 1.5.0 or
                        // offers no update keeps it.
                        const bool clear = m_state.dismissedVersion &&
                                           *m_state.dismissedVersion != info.latestVersion &&
                                           (info.updateAvailable || info.updateRequired);
                        _setState(m_state.copyWith({
                            .isChecking = false,
                            .info = info,
                            .error = clear ? std::nullopt : m_state.error,
                            .clearDismissal = clear,
                        }));
                        if (clear) {
                            _scheduleDismissal();
                            co_await _saveDismissal();
                        }
                    }
                }
            }
        }
    } catch (...) {
        // Checks stay silent: the next one tries again.
    }
    // The flag is still set when no answer was taken over: no version, a failure, another status
    // or an update begun meanwhile.
    if (life->alive && m_state.isChecking) {
        _setState(m_state.copyWith({.isChecking = false, .error = m_state.error}));
    }
}

// Acts only on the version currently offered and shown. If a check has replaced the offer since
// the user saw it, the call does nothing; a required update cannot be put off.
QCoro::Task<> AppUpdateService::dismissUpdate(QString version) {
    const auto &info = m_state.info;
    if (!info || info->latestVersion != version || !showUpdate() || info->updateRequired ||
        m_state.isDownloading || m_state.isInstalling) {
        co_return;
    }
    // Kept as a moment in time rather than a length, so a restart continues the same wait.
    const QDateTime until = m_options.clock->nowUtc().addMSecs(
        static_cast<qint64>(m_options.timings.dismissalLength.count()));
    _setState(m_state.copyWith({.dismissedVersion = version, .dismissedUntil = until}));
    _scheduleDismissal();
    co_await _saveDismissal();
}

void AppUpdateService::_scheduleDismissal() {
    m_dismissalTimer.stop();
    if (!m_state.dismissedUntil) {
        return;
    }
    // With 30 hours left the timer first runs for 24 hours and then for 6. An end that has already
    // passed arms nothing.
    const qint64 remaining = m_options.clock->nowUtc().msecsTo(*m_state.dismissedUntil);
    if (remaining > 0) {
        // A far-off end (a hand-edited record) is reached in steps; each firing re-arms.
        constexpr qint64 kLongestWait = 24LL * 3600 * 1000;
        m_dismissalTimer.start(std::chrono::milliseconds(std::min(remaining, kLongestWait)));
    }
}

// Writes whatever the state holds once the store is open, not what it held at the call. A cleared
// dismissal therefore removes the record, and without a store the dismissal lasts only as long as
// the service.
QCoro::Task<> AppUpdateService::_saveDismissal() {
    const auto life = m_life;
    try {
        if (!m_options.prefs) {
            co_return;
        }
        const std::shared_ptr<PrefsStore> prefs = co_await m_options.prefs();
        if (!life->alive || !prefs) {
            co_return;
        }
        if (!m_state.dismissedVersion || !m_state.dismissedUntil) {
            co_await prefs->remove(QString::fromLatin1(kDismissalKey));
        } else {
            const UpdateDismissal record{*m_state.dismissedVersion, *m_state.dismissedUntil};
            co_await prefs->setString(QString::fromLatin1(kDismissalKey), record.toJsonText());
        }
    } catch (...) {
        // A lost "later" only means the overlay shows again at the next start.
    }
}

QCoro::Task<> AppUpdateService::_readDismissal() {
    const auto life = m_life;
    try {
        if (!m_options.prefs) {
            co_return;
        }
        const std::shared_ptr<PrefsStore> prefs = co_await m_options.prefs();
        if (!life->alive || !prefs) {
            co_return;
        }
        const std::optional<QString> text = prefs->getString(QString::fromLatin1(kDismissalKey));
        if (!text) {
            co_return;
        }
        const UpdateDismissal record = UpdateDismissal::fromJsonText(*text);
        // An expired record is ignored but stays in the store until the next save.
        if (record.until > m_options.clock->nowUtc()) {
            _setState(m_state.copyWith({.error = m_state.error,
                                        .dismissedVersion = record.version,
                                        .dismissedUntil = record.until}));
            _scheduleDismissal();
        }
    } catch (...) {
        // An unreadable record is as good as none.
    }
}

// Does nothing when no hook is set. If the hook reports that the VPN did not stop, the exception
// ends the update before its next step.
QCoro::Task<> AppUpdateService::_disconnectVpnForUpdate() {
    if (!m_options.disconnectForUpdate) {
        co_return;
    }
    const bool stopped = co_await m_options.disconnectForUpdate();
    if (!stopped) {
        throw FormatError(QStringLiteral("updateVpnStopFailed"));
    }
}

// Accepts a single address for each platform: the service's own host and port over https with the
// exact download path, and no user part, query or fragment. The answer must also name this
// platform. Strict mode rejects a malformed address instead of repairing it.
QUrl AppUpdateService::_checkedDownloadUrl(const AppUpdateInfo &info) const {
    const QUrl url(info.downloadUrl, QUrl::StrictMode);
    if (!url.isValid()) {
        throw FormatError(url.errorString());
    }
    const QUrl service(m_options.serviceUrl);
    // A missing port counts as 443, so leaving it out and writing it give the same origin. If the
    // service itself is not on https, every download is refused.
    const bool sameOrigin = service.scheme() == QLatin1String("https") &&
                            url.scheme() == QLatin1String("https") &&
                            url.host(QUrl::FullyEncoded) == service.host(QUrl::FullyEncoded) &&
                            url.port(443) == service.port(443);
    const bool userInfo =
        !url.userInfo().isEmpty() || authorityOf(info.downloadUrl).contains(QLatin1Char('@'));
    if (!sameOrigin || userInfo ||
        url.path(QUrl::FullyEncoded) != m_options.platform.downloadPath || url.hasQuery() ||
        url.hasFragment() || info.platform != m_options.platform.name) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }
    return url;
}

// Runs one update and turns whatever _runUpdate throws into an error code. The folder path and the
// launched flag live in this frame, so they are still known after an exception.
QCoro::Task<> AppUpdateService::startUpdate() {
    if (!m_state.info || !showUpdate() || m_state.isDownloading || m_state.isInstalling) {
        co_return;
    }
    const auto life = m_life;
    // Set before the first wait, so a second call or a check is refused while the VPN is still
    // being stopped.
    _setState(m_state.copyWith({.isInstalling = true}));
    QString tempFolder;
    bool launched = false;
    std::optional<QString> error;
    try {
        co_await _runUpdate(life, &tempFolder, &launched);
    } catch (const PlatformFailure &failure) {
        error = failure.code();
    } catch (const FormatError &failure) {
        error = failure.message();
    } catch (...) {
        // Reached for plain runtime errors, such as a file that cannot be written.
        error = QStringLiteral("updateFailed");
    }
    if (error && life->alive) {
        _setState(m_state.copyWith({.error = error}));
    }
    // A started installer runs from this folder, so the folder stays. In every other case it is
    // removed, even when the service is already disposed; only local values are used for that.
    if (!tempFolder.isEmpty() && !launched) {
        QDir(tempFolder).removeRecursively();
    }
    if (life->alive) {
        _setState(m_state.copyWith(
            {.isDownloading = false, .isInstalling = false, .error = m_state.error}));
    }
}

QCoro::Task<> AppUpdateService::_runUpdate(std::shared_ptr<Life> life, QString *tempFolder,
                                           bool *launched) {
    // A copy, so that address, size and digest come from the same answer even if the state changes
    // during the waits.
    const AppUpdateInfo info = *m_state.info;
    co_await _disconnectVpnForUpdate();
    if (!life->alive) {
        co_return;
    }
    bool installed = false;
    if (m_options.channel) {
        const QVariant answer =
            co_await m_options.channel->invokeMethod(QStringLiteral("isInstalledForUpdate"));
        // Without a channel, or with an answer that is not a boolean, the copy counts as not
        // installed and the browser is used.
        installed = answer.typeId() == QMetaType::Bool && answer.toBool();
    }
    if (!life->alive) {
        co_return;
    }
    // Checked before the two ways part, so the browser is never handed an address that breaks the
    // rules.
    const QUrl address = _checkedDownloadUrl(info);
    if (!installed) {
        // A copy outside the standard place is updated by whoever installed it: the browser
        // fetches the installer and the user runs it.
        if (m_options.openUrl && m_options.openUrl(address)) {
            co_return;
        }
        throw FormatError(QStringLiteral("updateFailed"));
    }
    static const QRegularExpression digestPattern(QStringLiteral("^[a-f0-9]{64}$"));
    // The digest is later compared as text, hence the exact lower-case form. The size must be
    // positive because the progress is divided by it.
    if (!info.sha256 || !digestPattern.match(*info.sha256).hasMatch() || !info.size ||
        *info.size <= 0 || *info.size > kMaxInstallerSize) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }
    const qint64 size = *info.size;
    // Swaps one activity flag for the other in a single step, so checks and further updates stay
    // locked out.
    _setState(m_state.copyWith({.isDownloading = true,
                                .downloadProgress = 0.0,
                                .downloadedBytes = 0,
                                .totalBytes = size,
                                .isInstalling = false}));

    const QDir root(m_options.updateRoot);
    if (!root.mkpath(QStringLiteral("."))) {
        throw std::runtime_error("cannot create the update folder");
    }
    QTemporaryDir temp(root.filePath(QStringLiteral("orvel-update-XXXXXX")));
    if (!temp.isValid()) {
        throw std::runtime_error("cannot create a temporary update folder");
    }
    // The folder must outlive this function for the installer to run from it. From here on
    // startUpdate decides whether it is removed.
    temp.setAutoRemove(false);
    *tempFolder = temp.path();
    // The file name is a build setting on some systems: it must stay a plain name so the
    // download lands inside the folder just created.
    const QString name = m_options.platform.installerFileName;
    const QString installer = QDir(*tempFolder).filePath(name);
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name == QLatin1String(".") || name == QLatin1String("..") ||
        QFileInfo(installer).absolutePath() != QFileInfo(*tempFolder).absoluteFilePath()) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }

    // Returns normally only when size and digest match, so nothing below touches an unverified
    // file.
    co_await _download(address, installer, *info.sha256, size);
    // After dispose the installer must not start. Returning with launched still false also has the
    // folder removed.
    if (!life->alive) {
        co_return;
    }
    _setState(
        m_state.copyWith({.isDownloading = false, .downloadProgress = 1.0, .isInstalling = true}));
    // The user may have connected again during the download, so the VPN is stopped a second time.
    co_await _disconnectVpnForUpdate();
    if (!life->alive) {
        co_return;
    }
#ifndef Q_OS_WIN
    // A newly written file has no execute permission here; the owner alone gets it.
    QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
#endif
    // Started detached, so the installer keeps running after this program quits.
    if (!QProcess::startDetached(installer, installerArguments(), *tempFolder)) {
        throw std::runtime_error("cannot start the installer");
    }
    *launched = true;
    // The flag is set before quitting, so startUpdate leaves the installer's folder in place.
    if (m_options.quit) {
        m_options.quit(0);
    }
}

// Streams the answer into the file and hashes it on the way, so the installer is never held in
// memory whole. Separate limits cover the connection, the headers and each wait for data. On
// failure it throws and leaves the partial file for startUpdate to remove with the folder.
QCoro::Task<> AppUpdateService::_download(QUrl address, QString path, QString sha256, qint64 size) {
    const auto life = m_life;
    auto client = std::make_unique<QNetworkAccessManager>();
    // A redirect then arrives as an ordinary answer and fails the test for 200, so the file can
    // only come from the address that was checked.
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Lets dispose find the running reply and abort it.
    m_downloadClient = client.get();
    QNetworkRequest request(address);
    request.setSslConfiguration(m_options.sslConfiguration);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Asking for identity ourselves also keeps the network layer from decompressing.
    request.setRawHeader("Accept-Encoding", "identity");
    QPointer<QNetworkReply> reply = client->get(request);
    reply->setReadBufferSize(kReadBufferSize);
    // Whatever happens below, the connection is shut when this frame ends.
    struct CloseClient {
        std::unique_ptr<QNetworkAccessManager> &client;
        QPointer<QNetworkReply> &reply;
        ~CloseClient() {
            // The reply belongs to the client, so it is ended before the client is deleted.
            if (reply) {
                reply->abort();
            }
            client.reset();
        }
    } closeClient{client, reply};

    std::vector<QMetaObject::Connection> connections;
    bool timedOut = false;
    {
        Completion<> headers = firstSignal(reply, connections, &QNetworkReply::metaDataChanged,
                                           &QNetworkReply::finished, &QNetworkReply::readyRead);
        // Both timers start together: this one stops once the encrypted connection stands, the
        // other runs until the first sign of an answer.
        QTimer connectTimer;
        connectTimer.setSingleShot(true);
        QTimer headersTimer;
        headersTimer.setSingleShot(true);
        const auto expire = [&timedOut, reply] {
            // Set before the abort, because aborting emits finished and can wake the wait below at
            // once.
            timedOut = true;
            if (reply) {
                reply->abort();
            }
        };
        connections.push_back(QObject::connect(&connectTimer, &QTimer::timeout, expire));
        connections.push_back(QObject::connect(&headersTimer, &QTimer::timeout, expire));
        connections.push_back(
            QObject::connect(reply, &QNetworkReply::encrypted, &connectTimer, &QTimer::stop));
        connectTimer.start(m_options.timings.connectTimeout);
        headersTimer.start(m_options.timings.headersTimeout);
        co_await headers;
        disconnectAll(connections);
    }
    if (!reply) {
        throw std::runtime_error("download ended");
    }
    // Tested before the status: an aborted reply has none and would otherwise be reported as a
    // missing answer.
    if (timedOut) {
        throw TimeoutError();
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw std::runtime_error("no answer from the download address");
    }
    if (status.toInt() != 200) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }
    // The length may be absent; the bytes are counted below either way. A length that differs ends
    // the download before anything is written.
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() != size) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write the installer");
    }
    Sha256 digest;
    qint64 total = 0;
    for (;;) {
        // Data is drained before the end is tested, because a finished reply can still hold unread
        // bytes.
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kReadBufferSize);
            total += chunk.size();
            // Tested before writing, so the file never grows beyond the announced size.
            if (total > size) {
                throw FormatError(QStringLiteral("invalidUpdate"));
            }
            if (file.write(chunk) != chunk.size()) {
                throw std::runtime_error("cannot write the installer");
            }
            digest.addData(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            if (life->alive) {
                _setState(m_state.copyWith({
                    .downloadProgress = static_cast<double>(total) / static_cast<double>(size),
                    .downloadedBytes = total,
                }));
            }
            continue;
        }
        if (reply->isFinished()) {
            break;
        }
        Completion<> more =
            firstSignal(reply, connections, &QNetworkReply::readyRead, &QNetworkReply::finished);
        // A new limit for every wait: a slow download may take as long as it needs while data
        // keeps coming.
        QTimer chunkTimer;
        chunkTimer.setSingleShot(true);
        connections.push_back(QObject::connect(&chunkTimer, &QTimer::timeout, [&timedOut, reply] {
            timedOut = true;
            if (reply) {
                reply->abort();
            }
        }));
        chunkTimer.start(m_options.timings.chunkTimeout);
        co_await more;
        disconnectAll(connections);
        if (!reply) {
            throw std::runtime_error("download ended");
        }
        if (timedOut) {
            throw TimeoutError();
        }
    }
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    if (!file.flush()) {
        throw std::runtime_error("cannot write the installer");
    }
    file.close();
    // A server that closes the connection before the announced end sent fewer bytes than the
    // update names: the answer is wrong, not the network.
    const QNetworkReply::NetworkError ending = reply->error();
    if (total < size &&
        (ending == QNetworkReply::NoError || ending == QNetworkReply::RemoteHostClosedError)) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }
    // Tested before the digest, so a broken connection is reported as a failed update and not as a
    // wrong file.
    if (ending != QNetworkReply::NoError) {
        throw std::runtime_error("the download broke off");
    }
    if (total != size || QString::fromStdString(digest.hexResult()) != sha256) {
        throw FormatError(QStringLiteral("invalidUpdate"));
    }
}

} // namespace orvel
