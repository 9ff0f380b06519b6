#pragma once

// Asks the service whether a newer client exists (at start and every five minutes), remembers
// an optional update the user put off, and on request disconnects the VPN, downloads and
// verifies the installer, starts it silently and ends the application.

#include "client/core/app_lifecycle.h"
#include "client/core/async.h"
#include "client/core/clock.h"
#include "client/updates/app_update_state.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace orvel {

class MethodChannel;
class PrefsStore;

struct AppUpdateTimings {
    std::chrono::milliseconds checkPeriod{300'000};
    std::chrono::milliseconds checkTimeout{8'000};
    std::chrono::milliseconds dismissalLength{10'800'000};
    std::chrono::milliseconds connectTimeout{15'000};
    std::chrono::milliseconds headersTimeout{20'000};
    std::chrono::milliseconds chunkTimeout{35'000};
};

// What differs between the systems the client runs on.
struct UpdatePlatform {
    // Sent as "platform" and required in the answer.
    QString name;
    // The only accepted download path on the service origin.
    QString downloadPath;
    // Name of the downloaded installer inside the update's temporary folder.
    QString installerFileName;

    static UpdatePlatform current();
};

inline constexpr qint64 kMaxInstallerSize = 536870912;
// The update answer is bounded like every answer of the service API.
inline constexpr qint64 kMaxManifestBytes = 131072;

class AppUpdateService : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The service's HTTPS origin: the update endpoint and the only accepted download.
        QString serviceUrl;
        // The running version, as the executable's version resource gives it (may carry a
        // "+build" suffix); none or empty when it cannot be read.
        std::function<std::optional<QString>()> appVersion;
        // The settings store, once it is ready.
        std::function<QCoro::Task<std::shared_ptr<PrefsStore>>()> prefs;
        // Brings the tunnel down before an installation; false when it could not.
        std::function<QCoro::Task<bool>()> disconnectForUpdate;
        // The window channel to the host (asked "isInstalledForUpdate").
        MethodChannel *channel = nullptr;
        // Opens an address in the browser; false when it could not.
        std::function<bool(const QUrl &)> openUrl;
        // Ends the application with this exit code.
        std::function<void(int)> quit;
        // Where update folders are created (`.orvel-update` beside the executable).
        QString updateRoot;
        UpdatePlatform platform = UpdatePlatform::current();
        AppUpdateTimings timings;
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        const Clock *clock = nullptr;
        // Follows the application's lifecycle (AppLifecycle::instance()).
        bool observeLifecycle = true;
    };

    // The build's service address and version, the desktop's URL opener, a clean exit of the
    // event loop, `.orvel-update` beside the executable and the system clock.
    static Options defaultOptions();
    // `.orvel-update` beside the executable. Cheap: the start-up sweep needs only this, not the
    // TLS set-up that building the options brings.
    static QString defaultUpdateRoot();

    // Deletes the download folders ("orvel-update-...") under `updateRoot` that an interrupted
    // update left behind.
    static void sweepDownloadFolders(const QString &updateRoot);

    explicit AppUpdateService(Options options, QObject *parent = nullptr);
    ~AppUpdateService() override;

    const AppUpdateState &state() const { return m_state; }
    bool showUpdate() const { return m_state.showUpdateAt(m_options.clock->nowUtc()); }

    // One check; never fails.
    QCoro::Task<> checkForUpdate();
    // Puts the shown optional update off for three hours.
    QCoro::Task<> dismissUpdate(QString version);
    // Installs the shown update; failures end in `error`.
    QCoro::Task<> startUpdate();
    void didChangeAppLifecycleState(AppLifecycleState state);
    void dispose();

    // Completes once the stored dismissal has been read at creation.
    Completion<> restoreDismissal() const { return m_restoreDismissal; }

signals:
    void stateChanged(const orvel::AppUpdateState &previous, const orvel::AppUpdateState &next);

private:
    struct Life {
        bool alive = true;
    };

    void _setState(AppUpdateState next);
    QCoro::Task<> _readDismissal();
    QCoro::Task<> _saveDismissal();
    void _scheduleDismissal();
    std::optional<QString> _resolveAppVersion();
    QCoro::Task<> _runUpdate(std::shared_ptr<Life> life, QString *tempFolder, bool *launched);
    QCoro::Task<> _download(QUrl address, QString file, QString sha256, qint64 size);
    QCoro::Task<> _disconnectVpnForUpdate();
    QUrl _checkedDownloadUrl(const AppUpdateInfo &info) const;

    Options m_options;
    AppUpdateState m_state;
    std::shared_ptr<Life> m_life;
    QTimer m_checkTimer;
    QTimer m_dismissalTimer;
    Completion<> m_restoreDismissal;
    std::unique_ptr<QNetworkAccessManager> m_checkClient;
    QPointer<QNetworkAccessManager> m_downloadClient;
    std::optional<QString> m_lastVersion;
    QMetaObject::Connection m_lifecycleConnection;
};

} // namespace orvel
