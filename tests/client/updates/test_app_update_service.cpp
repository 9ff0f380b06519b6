/*
 * Drives AppUpdateService from its first check to the started installer against a local DevService
 * that serves the manifest and the download and counts requests. A test sets an offer or a
 * scripted answer, builds the service, calls checkForUpdate, dismissUpdate or startUpdate through
 * await, then compares the published state with the requests, VPN stops, opened URLs, quits and
 * files on disk. The fixture's members play the host: the lambdas from options() read and write
 * them, so a test can change an answer while the service runs. The service borrows the channel and
 * the clock, so finish() destroys it before cleanup() drops the rest.
 */
#include "client/channel/method_channel.h"
#include "client/core/prefs.h"
#include "client/updates/app_update_service.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::dev::DevFault;
using orvel::dev::DevService;
using orvel::dev::DevUpdate;
using orvel::dev::Endpoint;
using orvel::testing::await;
using ordered_json = nlohmann::ordered_json;

namespace {

// Turns an awaitable Completion into the Task that the prefs option has to return. The Completion
// is taken by value, so the coroutine frame owns it and doesn't depend on the calling lambda.
QCoro::Task<std::shared_ptr<PrefsStore>> storeWhenReady(Completion<std::shared_ptr<PrefsStore>> c) {
    co_return co_await c;
}

// The scripted VPN. `stops` is read when a disconnect ends, not when it begins, so a test can flip
// it between two stops of the same update.
struct VpnStub {
    int calls = 0;
    bool stops = true;
};
// Suspends before it answers, so the service has to wait for the stop as it would for a real one.
// The pointer is copied into the coroutine frame; only the VpnStub itself has to outlive the task.
QCoro::Task<bool> disconnectVpn(VpnStub *vpn) {
    co_await sleepFor(1ms);
    ++vpn->calls;
    co_return vpn->stops;
}

// toHex() writes lower case, which is the form the service accepts: refusesBadDigestsAndSizes
// sends the same kind of digest in upper case and expects a refusal.
QString hexDigest(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that can't be opened reads as empty, so a caller for whom that matters has to check the
// result, as goodDownloadStartsTheInstallerAndQuits does.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lists folders as well as files, hidden ones too, relative to `root`. An empty list therefore
// means that not even an empty subfolder is left. A root that doesn't exist gives the same empty
// list, so its existence has to be checked separately.
QStringList filesUnder(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << QDir(root).relativeFilePath(it.next());
    }
    // QDirIterator promises no order; sorting makes the list comparable.
    out.sort();
    return out;
}

} // namespace

// One object serves the whole run. Qt Test calls init() and cleanup() around each test and, for
// tests with a _data slot, around each row, so rows don't share requests, files or stored
// dismissals.
class TestAppUpdateService : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DevService> m_service;
    std::unique_ptr<MethodChannel> m_channel;
    std::shared_ptr<PrefsStore> m_prefs;
    // Passed to the service by address. init() doesn't reset it, so time advanced in one test
    // carries over to the next; expected times are counted from nowUtc(), not from this date.
    ManualClock m_clock{QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 700), Qt::UTC)};
    VpnStub m_vpn;
    // A QVariant rather than a bool, so that a test can make the host answer with another type.
    QVariant m_installedAnswer;
    // When set, it replaces the answer to whatever method is called; when empty, the handler in
    // init() decides.
    std::optional<MethodResult> m_channelAnswer;
    int m_channelCalls = 0;
    QList<QUrl> m_opened;
    bool m_openSucceeds = true;
    // Exit codes in the order they were asked for. Recording them instead of quitting keeps the
    // test process alive for the checks that follow.
    QList<int> m_quits;

    // The fixture creates neither this folder nor its parent `exe`. If it exists after a test, the
    // update got far enough to make it.
    QString updateRoot() const { return m_dir->filePath("exe/.orvel-update"); }

    // Builds the options anew for each service. The channel, the clock, the VPN stub and `this`
    // are handed over as plain pointers, so the service must be gone before cleanup(). It is a
    // local of the test, so this holds even when a failed QCOMPARE returns early and skips
    // finish().
    AppUpdateService::Options options(AppUpdateTimings timings = {}) {
        AppUpdateService::Options o;
        o.serviceUrl = m_service->baseUrl();
        // The build suffix is there to be cut off: the first test expects plain 1.0.0 both in the
        // request and in currentVersion.
        o.appVersion = [] { return std::optional<QString>("1.0.0+build.7"); };
        // The lambda keeps its own reference to the store, and the Completion is already
        // completed, so loading the prefs never holds up a check.
        o.prefs = [store = m_prefs] {
            return storeWhenReady(Completion<std::shared_ptr<PrefsStore>>::completed(store));
        };
        o.disconnectForUpdate = [vpn = &m_vpn] { return disconnectVpn(vpn); };
        o.channel = m_channel.get();
        o.openUrl = [this](const QUrl &url) {
            m_opened << url;
            return m_openSucceeds;
        };
        o.quit = [this](int code) { m_quits << code; };
        o.updateRoot = updateRoot();
        o.timings = timings;
        // Starts from a copy of the default configuration and adds the test service's CA to it.
        // HTTPS to that service can then be verified while the process-wide default stays as it
        // was.
        o.sslConfiguration = QSslConfiguration::defaultConfiguration();
        o.sslConfiguration.addCaCertificate(m_service->caCertificate());
        o.clock = &m_clock;
        // Lifecycle states reach the service only through the direct calls in
        // checksWhenTheApplicationIsResumed, so window events of the test run can't add requests
        // and upset the counts.
        o.observeLifecycle = false;
        return o;
    }

    // Construction alone starts the first check, so the offer, the stored dismissal and any
    // scripted answer must be in place before this call. The wait relies on isChecking being true
    // by the time the constructor returns; otherwise it would end at once. A time-out only warns,
    // and the service is returned all the same.
    std::unique_ptr<AppUpdateService> startService(AppUpdateTimings timings = {}) {
        auto service = std::make_unique<AppUpdateService>(options(timings));
        if (!QTest::qWaitFor([&] { return !service->state().isChecking; }, 5000)) {
            qWarning("the first check did not end");
        }
        return service;
    }
    // The counts begin at zero in each test because init() makes a new DevService.
    int manifestRequests() const { return m_service->requestCount(Endpoint::Update); }
    int downloadRequests() const { return m_service->requestCount(Endpoint::Download); }
    QString downloadUrl() const {
        return m_service->baseUrl() + UpdatePlatform::current().downloadPath;
    }
    // The service offers `installer` as this system's update to `version`.
    DevUpdate offer(const QByteArray &installer, bool required = false,
                    const QString &version = "1.2.0") {
        DevUpdate update;
        update.latestVersion = version;
        // A minimum equal to the offered 1.2.0 lies above the installed 1.0.0 and so makes the
        // update required. An empty minimum leaves it optional.
        update.minVersion = required ? version : QString();
        // The service's own download names: they must be the ones this build accepts.
        update.installer = installer;
        m_service->setUpdate(update);
        // Returned as a copy: a test that changes it, for example its manifestSize, has to pass it
        // to setUpdate() again.
        return update;
    }
    // The manifest the service sends for the current offer, for tests that bend it.
    ordered_json manifest() {
        // Size and digest are computed from the installer bytes here, so any manifestSize or
        // manifestSha256 set on the offer is not taken over.
        const DevUpdate update = m_service->update();
        ordered_json json = {{"updateRequired", !update.minVersion.isEmpty()},
                             {"updateAvailable", true},
                             {"platform", UpdatePlatform::current().name.toStdString()},
                             {"latestVersion", update.latestVersion.toStdString()},
                             {"downloadUrl", downloadUrl().toStdString()},
                             {"sha256", hexDigest(update.installer).toStdString()},
                             {"size", update.installer.size()}};
        return json;
    }
    // Scripts the whole body of the answer, so a member can have a type or value that an ordinary
    // offer couldn't express. Earlier scripted answers are cleared first so that this one alone
    // applies.
    void sendManifest(const ordered_json &json) {
        m_service->clearFaults(Endpoint::Update);
        m_service->scriptFault(Endpoint::Update,
                               DevFault::answer(200, QByteArray::fromStdString(json.dump())));
    }
    // Lets the service's own tasks finish before the test ends.
    void finish(std::unique_ptr<AppUpdateService> &service) {
        // The event loop turns while the channel, the prefs and the DevService still exist, so
        // work that ends late finds them alive. The caller's pointer is null afterwards, so this
        // has to be the last use of the service.
        service.reset();
        QTest::qWait(20);
    }

private slots:
    // QSignalSpy stores signal arguments as QVariant and needs the type registered;
    // outsideTheStandardPlaceOpensTheBrowser reads a state back from one.
    void initTestCase() { qRegisterMetaType<AppUpdateState>(); }

    // APPDATA is pointed into the temporary folder before the store is created, so a store that
    // finds its place through it stays out of the user's own profile.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("APPDATA", m_dir->filePath("appdata").toUtf8());
        m_prefs = await(PrefsStore::create());
        m_service = std::make_unique<DevService>();
        m_service->start();
        m_channel = std::make_unique<MethodChannel>(kWindowChannelName);
        m_installedAnswer = true;
        m_channelAnswer.reset();
        m_channelCalls = 0;
        m_channel->setMethodCallHandler([this](const QString &method, const QVariant &) {
            // Counted before an answer is chosen, so failed calls count too, and zero proves that
            // the host was never asked.
            ++m_channelCalls;
            if (m_channelAnswer) {
                return *m_channelAnswer;
            }
            return method == "isInstalledForUpdate" ? MethodResult::success(m_installedAnswer)
                                                    : MethodResult::notImplemented();
        });
        // Back to no calls and a VPN that stops. The object stays at the same address.
        m_vpn = {};
        m_opened.clear();
        m_openSucceeds = true;
        m_quits.clear();
    }
    // The folder goes last, after the event loop has run once more, because tasks that are still
    // ending may touch files in it.
    void cleanup() {
        m_service.reset();
        m_channel.reset();
        m_prefs.reset();
        QTest::qWait(20);
        m_dir.reset();
    }

    void checksAtStartAndKeepsInfoWhenAnAnswerIsRejected() {
        offer("abc");
        auto service = startService();
        QCOMPARE(manifestRequests(), 1);
        // The query carries the version without its build suffix.
        QCOMPARE(m_service->requests(Endpoint::Update).constLast().target,
                 ("/api/v1/update?platform=" + UpdatePlatform::current().name + "&version=1.0.0")
                     .toLatin1());
        QVERIFY(service->state().info);
        QCOMPARE(service->state().info->latestVersion, QString("1.2.0"));
        QCOMPARE(service->state().info->currentVersion, QString("1.0.0"));
        QVERIFY(service->showUpdate());
        // A copy, since the next check could replace the info. Comparing the whole value
        // afterwards shows that a rejected answer changes no member, not just that the version
        // stayed.
        const AppUpdateInfo before = *service->state().info;

        ordered_json bent = manifest();
        bent["latestVersion"] = 5;
        sendManifest(bent);
        await(service->checkForUpdate());
        QCOMPARE(manifestRequests(), 2);
        QCOMPARE(*service->state().info, before);
        QVERIFY(!service->state().isChecking);
        // A failed check is silent: the user didn't ask for it, so no error appears in the state.
        QVERIFY(!service->state().error);

        // An answer without the flags (or with a text "true") names no update.
        sendManifest({{"latestVersion", "1.3.0"}, {"updateAvailable", "true"}});
        await(service->checkForUpdate());
        // The answer is accepted and replaces the old info, yet nothing is shown although 1.3.0 is
        // above the installed 1.0.0. The flags decide, not a comparison of versions.
        QCOMPARE(service->state().info->latestVersion, QString("1.3.0"));
        QVERIFY(!service->showUpdate());
        finish(service);
    }

    // The answer is read up to the API's own limit, whether its length is announced or not.
    void manifestIsBoundedInSize_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("members"); // extra members beside the manifest's own
        QTest::addColumn<bool>("declared");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exactly the limit") << qint64(131072) << 0 << true << true;
        QTest::newRow("one byte over, announced") << qint64(131073) << 0 << true << false;
        QTest::newRow("one byte over, streamed") << qint64(131073) << 0 << false << false;
        QTest::newRow("many members under the limit") << qint64(131072) << 11000 << true << true;
        QTest::newRow("many members over the limit") << qint64(400000) << 30000 << false << false;
    }
    void manifestIsBoundedInSize() {
        QFETCH(qint64, size);
        QFETCH(int, members);
        QFETCH(bool, declared);
        QFETCH(bool, accepted);
        offer("abc");
        auto service = startService();
        QCOMPARE(service->state().info->latestVersion, QString("1.2.0"));

        ordered_json json = manifest();
        json["latestVersion"] = "7.0.0";
        for (int i = 0; i < members; ++i) {
            json["m" + std::to_string(i)] = 0;
        }
        // The body is measured with an empty changelog, which is then filled with exactly the
        // missing bytes. 'c' needs no escaping in JSON, so one character adds one byte: a measured
        // length of 500 and a size of 131072 give 130572 characters.
        json["changelog"] = "";
        const auto length = static_cast<qint64>(json.dump().size());
        // Guards the subtraction below; a negative difference would become a huge std::size_t.
        QVERIFY(length <= size);
        json["changelog"] = std::string(static_cast<std::size_t>(size - length), 'c');
        const QByteArray body = QByteArray::fromStdString(json.dump());
        QCOMPARE(body.size(), size);
        DevFault fault = DevFault::answer(200, body);
        if (!declared) {
            // Sends the body without announcing its length, so the limit can only be kept by
            // counting the bytes as they arrive.
            fault.declaredLength = -1;
        }
        m_service->clearFaults(Endpoint::Update);
        m_service->scriptFault(Endpoint::Update, fault);
        await(service->checkForUpdate());
        // An answer over the limit is dropped like any other bad one: the earlier 1.2.0 stays and
        // no error is set.
        QCOMPARE(service->state().info->latestVersion, QString(accepted ? "7.0.0" : "1.2.0"));
        QVERIFY(!service->state().error);
        finish(service);
    }

    void checksPeriodically() {
        offer("abc");
        AppUpdateTimings timings;
        timings.checkPeriod = 100ms;
        auto service = startService(timings);
        // One request comes from the start and at least two from the timer. The comparison is >=
        // because another check may slip in between two looks.
        QVERIFY(QTest::qWaitFor([&] { return manifestRequests() >= 3; }, 3000));
        finish(service);
    }

    void checksWhenTheApplicationIsResumed() {
        offer("abc");
        auto service = startService();
        QCOMPARE(manifestRequests(), 1);
        service->didChangeAppLifecycleState(AppLifecycleState::inactive);
        // That nothing happens can only be seen by giving it time to happen.
        QTest::qWait(50);
        QCOMPARE(manifestRequests(), 1);
        service->didChangeAppLifecycleState(AppLifecycleState::resumed);
        QVERIFY(QTest::qWaitFor([&] { return manifestRequests() == 2; }, 3000));
        // Waits for the check to end as well, so the service isn't destroyed in the middle of it.
        QVERIFY(QTest::qWaitFor([&] { return !service->state().isChecking; }, 3000));
        finish(service);
    }

    void newerVersionClearsTheStoredDismissal() {
        // The end lies an hour ahead on the manual clock, so the dismissal is still in force when
        // the service loads it. It has to be stored before startService().
        const UpdateDismissal stored{"1.2.0", m_clock.nowUtc().addSecs(3600)};
        await(m_prefs->setString(kDismissalKey, stored.toJsonText()));
        offer("abc", false, "1.2.0");
        auto service = startService();
        QCOMPARE(service->state().dismissedVersion, std::optional<QString>("1.2.0"));
        QVERIFY(service->state().info);
        QVERIFY(!service->showUpdate());

        offer("abc", false, "1.3.0");
        await(service->checkForUpdate());
        QVERIFY(!service->state().dismissedVersion);
        QVERIFY(!service->state().dismissedUntil);
        QVERIFY(service->showUpdate());
        QVERIFY(!m_prefs->getString(kDismissalKey));
        // Looks into the file too, since the getter alone wouldn't show that the removal has
        // reached the disk.
        QVERIFY(!readFile(m_prefs->filePath()).contains("app.update.dismissal"));
        finish(service);
    }

    void laterPutsAnOptionalUpdateOffUntilTheTimerRunsOut() {
        offer("abc");
        AppUpdateTimings timings;
        timings.dismissalLength = 300ms;
        auto service = startService(timings);
        QVERIFY(service->showUpdate());
        // A dismissal counts only for the version on offer, so one that names another version
        // changes nothing.
        await(service->dismissUpdate("1.1.9")); // not the shown version
        QVERIFY(!service->state().dismissedVersion);

        await(service->dismissUpdate("1.2.0"));
        QVERIFY(!service->showUpdate());
        // Can be computed after the call because the manual clock has not moved since.
        const QDateTime until = m_clock.nowUtc().addMSecs(300);
        QCOMPARE(service->state().dismissedUntil, std::optional<QDateTime>(until));
        QCOMPARE(m_prefs->getString(kDismissalKey),
                 std::optional<QString>(UpdateDismissal{"1.2.0", until}.toJsonText()));

        QSignalSpy spy(service.get(), &AppUpdateService::stateChanged);
        // Moves the clock exactly to the end of the dismissal, where it no longer holds.
        // spy.wait() needs a signal that arrives after it has begun to wait, so the change must
        // come from the event loop and not from within advance().
        m_clock.advance(300ms);
        QVERIFY(spy.wait(2000));
        QVERIFY(service->showUpdate());
        finish(service);
    }

    void requiredUpdateCannotBePutOff() {
        offer("abc", true);
        auto service = startService();
        QVERIFY(service->showUpdate());
        // The version matches, so only the required flag can be the reason for the refusal.
        // Nothing may reach the prefs either, or the dismissal would come back at the next start.
        await(service->dismissUpdate("1.2.0"));
        QVERIFY(!service->state().dismissedVersion);
        QVERIFY(service->showUpdate());
        QVERIFY(!m_prefs->getString(kDismissalKey));
        finish(service);
    }

    // Most rows spoil the good address in a single respect. Several would be equal to it after
    // clean-up: an empty query or user info adds only a "?" or "@", and "/x/.." followed by the
    // path normalizes to the path itself. They are refused only if the address is judged as it was
    // written.
    void refusesBadDownloadAddresses_data() {
        QTest::addColumn<QString>("address");  // %1: the service origin's port
        QTest::addColumn<QString>("platform"); // empty: this system's
        QTest::addColumn<QString>("error");
        const QString path = UpdatePlatform::current().downloadPath;
        QTest::newRow("query") << "https://127.0.0.1:%1" + path + "?x=1"
                               << ""
                               << "invalidUpdate";
        QTest::newRow("empty query") << "https://127.0.0.1:%1" + path + "?"
                                     << ""
                                     << "invalidUpdate";
        QTest::newRow("fragment") << "https://127.0.0.1:%1" + path + "#x"
                                  << ""
                                  << "invalidUpdate";
        QTest::newRow("other host") << "https://localhost:%1" + path << ""
                                    << "invalidUpdate";
        // Has a fixed port and no %1, so the test leaves this address as it is.
        QTest::newRow("other port") << "https://127.0.0.1:1" + path << ""
                                    << "invalidUpdate";
        QTest::newRow("plain http") << "http://127.0.0.1:%1" + path << ""
                                    << "invalidUpdate";
        QTest::newRow("user info") << "https://me@127.0.0.1:%1" + path << ""
                                   << "invalidUpdate";
        QTest::newRow("empty user info") << "https://@127.0.0.1:%1" + path << ""
                                         << "invalidUpdate";
        QTest::newRow("other path") << "https://127.0.0.1:%1/downloads/other.exe"
                                    << ""
                                    << "invalidUpdate";
        QTest::newRow("dot segments") << "https://127.0.0.1:%1/x/.." + path << ""
                                      << "invalidUpdate";
        QTest::newRow("encoded slash")
            << "https://127.0.0.1:%1" + QString(path).replace("s/", "s%2F") << ""
            << "invalidUpdate";
        QTest::newRow("encoded dot segment") << "https://127.0.0.1:%1/downloads/%2e%2e" + path << ""
                                             << "invalidUpdate";
        QTest::newRow("other platform") << "https://127.0.0.1:%1" + path << "other"
                                        << "invalidUpdate";
    }
    void refusesBadDownloadAddresses() {
        QFETCH(QString, address);
        QFETCH(QString, platform);
        QFETCH(QString, error);
        offer("abc");
        if (address.contains("%1")) {
            // arg() replaces only the lowest-numbered marker. %1 becomes the port, while "%2F" and
            // "%2e", which look like marker %2, stay in the address untouched.
            address = address.arg(m_service->port());
        }
        ordered_json bent = manifest();
        bent["downloadUrl"] = address.toStdString();
        if (!platform.isEmpty()) {
            bent["platform"] = platform.toStdString();
        }
        // Scripted before the service starts, so its first check already brings the bent manifest.
        // The check accepts it; the address is judged only in startUpdate().
        sendManifest(bent);
        auto service = startService();
        await(service->startUpdate());
        QCOMPARE(service->state().error, std::optional<QString>(error));
        QVERIFY(!service->state().isInstalling);
        QVERIFY(!service->state().isDownloading);
        QCOMPARE(downloadRequests(), 0);
        QVERIFY(m_opened.isEmpty());
        QVERIFY(m_quits.isEmpty());
        // The VPN is stopped before the manifest is judged, so even a refused update counts one
        // stop.
        QCOMPARE(m_vpn.calls, 1);
        QVERIFY(!QDir(updateRoot()).exists());
        finish(service);
    }

    void notAUrlGivesTheParsersMessage() {
        offer("abc");
        ordered_json bent = manifest();
        // The bracket of the IPv6 host is never closed, so this can't be parsed as a URL at all.
        // The error is then the parser's own text, whose wording isn't fixed; the test asks only
        // that it is there and differs from invalidUpdate.
        bent["downloadUrl"] = "https://[::1";
        sendManifest(bent);
        auto service = startService();
        await(service->startUpdate());
        QVERIFY(service->state().error);
        QVERIFY(!service->state().error->isEmpty());
        QVERIFY(*service->state().error != "invalidUpdate");
        QCOMPARE(downloadRequests(), 0);
        finish(service);
    }

    void outsideTheStandardPlaceOpensTheBrowser() {
        offer("abc");
        // The text "true" is not the boolean, so it counts as not installed and the update goes to
        // the browser instead of a download.
        m_installedAnswer = "true"; // only the truth value counts
        auto service = startService();
        QSignalSpy spy(service.get(), &AppUpdateService::stateChanged);
        await(service->startUpdate());
        QCOMPARE(m_opened, QList<QUrl>({QUrl(downloadUrl())}));
        QCOMPARE(m_vpn.calls, 1);
        QCOMPARE(m_channelCalls, 1);
        QVERIFY(!service->state().error);
        QVERIFY(!service->state().isInstalling);
        QVERIFY(spy.size() >= 2);
        // The signal carries the old state, then the new one, so index 1 is the state just
        // entered. isInstalling must be set in the very first change, before the VPN and the host
        // are asked.
        QVERIFY(spy.first().at(1).value<AppUpdateState>().isInstalling);
        QCOMPARE(downloadRequests(), 0);
        QVERIFY(!QDir(updateRoot()).exists());

        // Runs the same service again; only the result of openUrl differs, and a browser that
        // doesn't open becomes updateFailed.
        m_openSucceeds = false;
        await(service->startUpdate());
        QCOMPARE(service->state().error, std::optional<QString>("updateFailed"));
        finish(service);
    }

    // The two rows fix the order of the steps: the VPN comes first, then the question to the host.
    // The host's error code appears unchanged as the error in the state.
    void stopsBeforeAnythingWhenTheHostOrVpnFails_data() {
        QTest::addColumn<bool>("vpnStops");
        QTest::addColumn<bool>("channelFails");
        QTest::addColumn<QString>("error");
        QTest::newRow("vpn stays up") << false << false << "updateVpnStopFailed";
        QTest::newRow("channel error") << true << true << "install_check";
    }
    void stopsBeforeAnythingWhenTheHostOrVpnFails() {
        QFETCH(bool, vpnStops);
        QFETCH(bool, channelFails);
        QFETCH(QString, error);
        offer("abc");
        m_vpn.stops = vpnStops;
        if (channelFails) {
            m_channelAnswer = MethodResult::error("install_check", "no");
        }
        auto service = startService();
        await(service->startUpdate());
        QCOMPARE(service->state().error, std::optional<QString>(error));
        // With the VPN still up, the host must not be asked at all.
        QCOMPARE(m_channelCalls, vpnStops ? 1 : 0);
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(downloadRequests(), 0);
        finish(service);
    }

    // The json column is the text of the member's new value. It is empty in the first row, whose
    // value the test computes. The limit is 536870912 bytes (512 MiB), and the last row is one
    // above it.
    void refusesBadDigestsAndSizes_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("json");
        QTest::newRow("upper-case digest") << "sha256" << QString();
        QTest::newRow("short digest") << "sha256"
                                      << "\"abc\"";
        QTest::newRow("no digest") << "sha256"
                                   << "null";
        QTest::newRow("no size") << "size"
                                 << "null";
        QTest::newRow("zero size") << "size"
                                   << "0";
        QTest::newRow("negative size") << "size"
                                       << "-3";
        QTest::newRow("one byte over the limit") << "size"
                                                 << "536870913";
    }
    void refusesBadDigestsAndSizes() {
        QFETCH(QString, member);
        QFETCH(QString, json);
        offer("abc");
        ordered_json bent = manifest();
        if (json.isEmpty()) {
            // This is the right digest of the offered bytes, so only its letter case can cause the
            // refusal.
            bent["sha256"] = hexDigest("abc").toUpper().toStdString();
        } else {
            // Parsed rather than stored as text, so null, 0 and -3 reach the service as JSON null
            // and numbers.
            bent[member.toStdString()] = ordered_json::parse(json.toStdString());
        }
        sendManifest(bent);
        auto service = startService();
        await(service->startUpdate());
        QCOMPARE(service->state().error, std::optional<QString>("invalidUpdate"));
        QCOMPARE(downloadRequests(), 0);
        QVERIFY(!QDir(updateRoot()).exists());
        finish(service);
    }

    // The largest accepted size passes every check and the download starts; the body never
    // comes, so the chunk time-out ends it.
    void acceptsTheLargestSize() {
        DevUpdate update = offer(QByteArray(4096, 'x'));
        // The manifest and the announced length both claim 512 MiB while only 4096 bytes exist, so
        // the limit is tested without a body of that size.
        update.manifestSize = 536870912;
        m_service->setUpdate(update);
        DevFault fault;
        fault.declaredLength = 536870912;
        fault.stallAfterBodyBytes = 4096;
        m_service->scriptFault(Endpoint::Download, fault);
        AppUpdateTimings timings;
        timings.chunkTimeout = 300ms;
        auto service = startService(timings);
        qint64 total = 0;
        qint64 downloaded = 0;
        // Keeps the highest values seen, because the state left after the failure need not hold
        // them any more.
        connect(service.get(), &AppUpdateService::stateChanged, this,
                [&](const AppUpdateState &, const AppUpdateState &next) {
                    total = std::max(total, next.totalBytes);
                    downloaded = std::max(downloaded, next.downloadedBytes);
                });
        await(service->startUpdate());
        QCOMPARE(downloadRequests(), 1);
        QCOMPARE(total, qint64(536870912));
        // The bytes that came before the stall were counted, so the time-out struck during the
        // body and not before it.
        QCOMPARE(downloaded, qint64(4096));
        QCOMPARE(service->state().error, std::optional<QString>("updateFailed"));
        QCOMPARE(filesUnder(updateRoot()), QStringList());
        finish(service);
    }

    // The error tells the two groups apart: an answer that is wrong gives invalidUpdate, while one
    // that doesn't come in time gives updateFailed.
    void failedDownloadsDeleteTheirFolder_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("one byte too many, declared") << "declared-extra"
                                                     << "invalidUpdate";
        QTest::newRow("one byte too many, undeclared") << "undeclared-extra"
                                                       << "invalidUpdate";
        QTest::newRow("one byte short, undeclared") << "undeclared-short"
                                                    << "invalidUpdate";
        QTest::newRow("one byte short, declared") << "declared-short"
                                                  << "invalidUpdate";
        QTest::newRow("digest mismatch") << "other-bytes"
                                         << "invalidUpdate";
        QTest::newRow("status 404") << "404"
                                    << "invalidUpdate";
        QTest::newRow("redirect") << "302"
                                  << "invalidUpdate";
        QTest::newRow("stalled body") << "stall"
                                      << "updateFailed";
        QTest::newRow("no headers") << "no-headers"
                                    << "updateFailed";
        // The user connected again during the download and the tunnel will not come down.
        QTest::newRow("vpn up again") << "vpn-up-again"
                                      << "updateVpnStopFailed";
    }
    void failedDownloadsDeleteTheirFolder() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const QByteArray body(200000, 'b');
        // The manifest always names `body`; the service sends `served` with `fault`.
        QByteArray served = body;
        DevFault fault;
        if (kind == "declared-extra") {
            served += 'x';
        } else if (kind == "undeclared-extra") {
            served += 'x';
            // Without an announced length, the 200001st byte shows only while the body is read.
            fault.declaredLength = -1;
        } else if (kind == "declared-short") {
            // The announced length is the update's size; the server closes one byte early.
            served.chop(1);
            fault.declaredLength = body.size();
            // The client has been promised 200000 bytes and gets 199999. The close ends the body
            // at once; otherwise it would look like a stalled one.
            fault.closeAfterAnswer = true;
        } else if (kind == "undeclared-short") {
            served.chop(1);
            fault.declaredLength = -1;
        } else if (kind == "other-bytes") {
            // The length stays right, so the size check passes and only the digest can catch the
            // change.
            served[10] = 'c';
        } else if (kind == "404") {
            fault = DevFault::answer(404, "{}");
        } else if (kind == "302") {
            fault = DevFault::redirect(302, "/downloads/elsewhere");
        } else if (kind == "stall") {
            fault.stallAfterBodyBytes = 1000;
        } else if (kind == "no-headers") {
            // Far beyond the headers time-out of 300 ms set below, and beyond the 5 seconds the
            // whole update may take.
            fault.delay = 10s;
        }
        DevUpdate update = offer(served);
        update.manifestSize = body.size();
        update.manifestSha256 = hexDigest(body);
        m_service->setUpdate(update);
        // The redirect's target exists and holds the right bytes, so a client that followed it
        // would succeed, and the test would notice.
        m_service->setDownload("elsewhere", body);
        m_service->scriptFault(Endpoint::Download, fault);
        AppUpdateTimings timings;
        timings.chunkTimeout = 300ms;
        timings.headersTimeout = 300ms;
        auto service = startService(timings);
        if (kind == "vpn-up-again") {
            // The flip comes once the download is under way, when the first stop has already
            // succeeded. The second stop, made after the download, is the one that fails.
            connect(service.get(), &AppUpdateService::stateChanged, this,
                    [this](const AppUpdateState &, const AppUpdateState &next) {
                        if (next.isDownloading) {
                            m_vpn.stops = false;
                        }
                    });
        }
        // Measures real time, since the service's manual clock stands still.
        QElapsedTimer clock;
        clock.start();
        await(service->startUpdate());
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(m_vpn.calls, kind == "vpn-up-again" ? 2 : 1);
        QCOMPARE(downloadRequests(), 1); // no redirect followed
        QCOMPARE(service->state().error, std::optional<QString>(error));
        QVERIFY(!service->state().isDownloading);
        QVERIFY(!service->state().isInstalling);
        // The root stays and only the download's own folder is removed. Updates refused before the
        // download never create the root.
        QVERIFY(QDir(updateRoot()).exists());
        QCOMPARE(filesUnder(updateRoot()), QStringList());
        QVERIFY(m_quits.isEmpty());
        finish(service);
    }

    void goodDownloadStartsTheInstallerAndQuits() {
        const QString buildDir = qEnvironmentVariable("ORVEL_BUILD_DIR");
        const QByteArray installer = readFile(buildDir + "/bin/fake-installer");
        // Also catches an unset ORVEL_BUILD_DIR, which makes the path point nowhere and the file
        // read as empty.
        QVERIFY2(!installer.isEmpty(), "fake-installer is not built");
        offer(installer);
        const QString record = m_dir->filePath("installer-record.txt");
        // The installer inherits this variable and learns from it where to write its record, so it
        // must be set before the update starts. It can be removed after the await, when the
        // process has been started.
        qputenv("ORVEL_FAKE_INSTALLER_RECORD", record.toUtf8());
        auto service = startService();
        QList<double> progress;
        connect(service.get(), &AppUpdateService::stateChanged, this,
                [&](const AppUpdateState &, const AppUpdateState &next) {
                    if (next.isDownloading) {
                        progress << next.downloadProgress;
                    }
                });
        await(service->startUpdate());
        qunsetenv("ORVEL_FAKE_INSTALLER_RECORD");
        QVERIFY(!service->state().error);
        QCOMPARE(m_quits, QList<int>({0}));
        // One stop before the download and one after it, in case the user connected again
        // meanwhile.
        QCOMPARE(m_vpn.calls, 2);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.constLast(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        // The size and the digest in the manifest describe the raw installer, so the server must
        // not be invited to compress it.
        QCOMPARE(m_service->requests(Endpoint::Download).constLast().header("accept-encoding"),
                 QByteArray("identity"));

        // The installer runs as a process of its own, so its record may appear some time after
        // startUpdate() has returned.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000));
        const QStringList lines =
            QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
        // The first line of the record names a folder; the arguments follow, one to a line, in the
        // order they were passed.
        QCOMPARE(lines.mid(1), QStringList({"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                            "/ORVELAUTOUPDATE=1"}));
        const QFileInfo folder(lines.value(0));
        // The canonical path is used because the temporary folder may be reached through a link,
        // while the recorded path has links resolved.
        QCOMPARE(folder.absolutePath(), QFileInfo(updateRoot()).canonicalFilePath());
        QVERIFY(folder.fileName().startsWith("orvel-update-"));
        const QString downloaded =
            folder.absoluteFilePath() + "/" + UpdatePlatform::current().installerFileName;
        // After a success the download stays where it is, since the running installer is that very
        // file.
        QCOMPARE(readFile(downloaded), installer);
        finish(service);
    }
};

// Creates the application object whose event loop the timers, the network and the awaits depend
// on.
QTEST_MAIN(TestAppUpdateService)
#include "test_app_update_service.moc"
