// The client on screen as in the product: the real container against the development service
// and the stand-in core, driven through the widgets' own controls.

#include "client/screens/app_screens.h"

#include "client/locations/flag_cache_service.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "client/tunnel/test_tunnel_check_stubs.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;

namespace {
const QString kEmail = QStringLiteral("user@orvel.example");
const QString kPassword = QStringLiteral("correct horse");
QCoro::Task<> awaitDone(Completion<> completion) {
    co_await completion;
}
} // namespace

class AppScreensTest : public QObject {
    Q_OBJECT

    orvel::testing::TestCertificates m_certs;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<dev::DevService> m_service;
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<FlagCacheService> m_flags;
    std::unique_ptr<orvel::testing::HttpsStub> m_trace;
    std::unique_ptr<orvel::testing::HttpsStub> m_health;
    std::unique_ptr<orvel::testing::DnsStub> m_dns;
    std::shared_ptr<MemoryProtectedStore> m_secrets;

    QSslConfiguration trustingSsl() const {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificate(m_service->caCertificate());
        return ssl;
    }

    AppContainer::Overrides overrides() {
        AppContainer::Overrides o;
        o.apiBase = m_service->apiBaseUrl();
        o.trustedCaCertificates = {m_service->caCertificate()};
        o.protectedStore = m_secrets;
        o.windowChannel = m_channel.get();
        SingBoxEnvironment env = SingBoxEnvironment::defaults(m_channel.get());
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(m_dir->filePath("OrvelVPN"));
        const TunnelCheckTargets targets = orvel::testing::loopbackTargets(
            m_certs, m_dns->port(), m_trace->port(), m_health->port());
        env.tunnelCheck = [targets](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout, targets);
        };
        o.engineEnvironment = env;
        o.engineTimings.startedTimeout = 5s;
        AppUpdateService::Options update = AppUpdateService::defaultOptions();
        update.serviceUrl = m_service->baseUrl();
        update.sslConfiguration = trustingSsl();
        update.updateRoot = m_dir->filePath(QStringLiteral("update"));
        update.observeLifecycle = false;
        o.appUpdate = update;
        o.flagCache = m_flags.get();
        return o;
    }

    void shot(QWidget &window, const QString &name) {
        const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            window.grab().save(dir + QStringLiteral("/app-%1.png").arg(name));
        }
    }

    // Lets every background step of the container end before it goes.
    void settle(AppContainer &container) {
        await(awaitDone(container.authReady()));
        QTRY_VERIFY_WITH_TIMEOUT(!container.appUpdateService().state().isChecking, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_flags->runningCodes().isEmpty(), 5000);
        await(awaitDone(SingBoxEngine::failureLogIdle()));
        orvel::testing::pump(50ms);
    }

    static void tap(QWidget *widget) {
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }

    // The rows of the open locations sheet, by the name they show.
    static QWidget *row(QWidget *root, const QString &name) {
        for (QWidget *r : root->findChildren<QWidget *>(QStringLiteral("location-row"))) {
            for (QLabel *label : r->findChildren<QLabel *>()) {
                if (label->text() == name && r->isVisible()) {
                    return r;
                }
            }
            for (QWidget *w : r->findChildren<QWidget *>(QStringLiteral("location-name"))) {
                if (w->property("fullText").toString() == name || w->accessibleName() == name) {
                    return r;
                }
            }
        }
        return nullptr;
    }

    void signIn(LumoApp *root) {
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        root->findChild<QLineEdit *>(QStringLiteral("login-email"))->setText(kEmail);
        root->findChild<QLineEdit *>(QStringLiteral("login-password"))->setText(kPassword);
        root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
    }

private slots:
    void initTestCase() {
        // As the library's entry point does.
        installOrvelVpnTheme(*qApp);
        m_certs =
            orvel::testing::TestCertificates::generate({"probe-a.example", "probe-b.example"});
        QVERIFY2(m_certs.error.isEmpty(), qPrintable(m_certs.error));
    }

    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("APPDATA", m_dir->path().toUtf8());
        QFile script(m_dir->filePath(QStringLiteral("core-script.txt")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Never bring up a device in the machine's own network.
        script.write("tun off\nstart-delay 30\n");
        script.close();
        qputenv("ORVEL_FAKE_CORE_SCRIPT", script.fileName().toUtf8());
        m_service = std::make_unique<dev::DevService>();
        m_service->start();
        m_service->addAccount({.email = kEmail,
                               .password = kPassword,
                               .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30)});
        m_service->addServer({.id = QStringLiteral("de-1"),
                              .countryCode = QStringLiteral("de"),
                              .countryName = QStringLiteral("Germany")});
        m_secrets = std::make_shared<MemoryProtectedStore>();
        m_service->addServer({.id = QStringLiteral("nl-1"),
                              .countryCode = QStringLiteral("nl"),
                              .countryName = QStringLiteral("Netherlands")});
        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        m_channel->setMethodCallHandler([](const QString &method, const QVariant &) {
            if (method == u"guardVpnProcess" || method == u"updateTrayStatus") {
                return MethodResult::success();
            }
            return MethodResult::notImplemented();
        });
        FlagCacheService::Options flagOptions;
        flagOptions.flagBase = m_service->flagBaseUrl();
        flagOptions.dataFolder = [this] { return QDir(m_dir->filePath("OrvelVPN")); };
        flagOptions.sslConfiguration = trustingSsl();
        m_flags = std::make_unique<FlagCacheService>(flagOptions);
        m_trace = std::make_unique<orvel::testing::HttpsStub>(m_certs, 200);
        m_health = std::make_unique<orvel::testing::HttpsStub>(m_certs, 200);
        m_dns = std::make_unique<orvel::testing::DnsStub>(QHostAddress(QStringLiteral("127.0.0.2")),
                                                          orvel::testing::DnsAnswer::ok);
    }

    void cleanup() {
        m_flags.reset();
        m_channel.reset();
        m_service.reset();
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
        qunsetenv("APPDATA");
        m_dir.reset();
    }

    void signInConnectAndDisconnectThroughTheScreens() {
        AppContainer container(overrides());
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE(root->home(), LumoApp::Home::login);

        // An empty password is refused locally: nothing reaches the service.
        auto *email = root->findChild<QLineEdit *>(QStringLiteral("login-email"));
        auto *password = root->findChild<QLineEdit *>(QStringLiteral("login-password"));
        auto *submit = root->findChild<QAbstractButton *>(QStringLiteral("login-submit"));
        QVERIFY(email && password && submit);
        QTest::keyClicks(email, kEmail);
        submit->click();
        QTest::qWait(50);
        QCOMPARE(m_service->requestCount(dev::Endpoint::Login), 0);
        QCOMPARE(root->home(), LumoApp::Home::login);
        shot(window, QStringLiteral("login-empty-password"));

        QTest::keyClicks(password, kPassword);
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);

        auto *power = root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
        QVERIFY(power);
        shot(window, QStringLiteral("connection-idle"));
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        shot(window, QStringLiteral("connection-connected"));

        power = root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"));
        power->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::idle,
                                  10000);
        QCOMPARE(container.vlessController().state().error, std::nullopt);

        await(awaitDone(container.authReady()));
        QTRY_VERIFY_WITH_TIMEOUT(!container.appUpdateService().state().isChecking, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_flags->runningCodes().isEmpty(), 5000);
        await(awaitDone(SingBoxEngine::failureLogIdle()));
        orvel::testing::pump(50ms);
        delete root;
    }
    void aBanAtStartShowsAboveTheFieldsUntilTheFirstAttempt() {
        {
            AppContainer first(overrides());
            QVERIFY(await(first.authController().login(kEmail, kPassword)));
            settle(first);
        }
        m_service->setAccountBanned(kEmail, true);
        AppContainer container(overrides());
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::login, 5000);
        auto *message = root->findChild<QLabel *>(QStringLiteral("login-state-message"));
        QVERIFY(message);
        const QString banned =
            DesktopStrings::forLanguage(root->languageCode()).text(QStringLiteral("accountBanned"));
        QTRY_COMPARE(message->text(), banned);
        QVERIFY(message->isVisible());
        shot(window, QStringLiteral("login-banned"));

        // The first attempt replaces the start-up message with its own outcome.
        m_service->setAccountBanned(kEmail, false);
        root->findChild<QLineEdit *>(QStringLiteral("login-email"))->setText(kEmail);
        root->findChild<QLineEdit *>(QStringLiteral("login-password"))->setText(kPassword);
        root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
        settle(container);
        delete root;
    }

    void sheetTapsConnectAndSignOutClosesTheSheet() {
        AppContainer container(overrides());
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        signIn(root);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        QCOMPARE(container.vpnServers().state().selectedServerId, QStringLiteral("de-1"));

        // Tapping another location while idle selects it and connects to it.
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        QTRY_VERIFY(root->findChild<QWidget *>(QStringLiteral("locations-sheet")));
        QTRY_VERIFY(row(root, QStringLiteral("Netherlands")));
        shot(window, QStringLiteral("locations"));
        tap(row(root, QStringLiteral("Netherlands")));
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        QCOMPARE(container.vpnServers().state().selectedServerId, QStringLiteral("nl-1"));
        const dev::DevRequest connect = m_service->requests(dev::Endpoint::Connect).last();
        QVERIFY2(connect.body.contains("nl-1"), connect.body.constData());

        // Signing out while the sheet is open closes it and shows the sign-in screen.
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        QTRY_VERIFY(root->navigator()->depth() > 1);
        QVERIFY(await(container.authController().logout()));
        QTRY_COMPARE(root->navigator()->depth(), 1);
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::idle,
                                  10000);
        settle(container);
        delete root;
    }

    void russianScreens() {
        AppContainer container(overrides());
        await(awaitDone(container.preferencesReady()));
        await(container.preferencesController().setLocale(QStringLiteral("ru")));
        QWidget window;
        window.resize(380, 660);
        auto *root = new LumoApp(container, productScreens(), &window);
        root->setGeometry(0, 0, 380, 660);
        window.show();
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        QCOMPARE(root->languageCode(), QStringLiteral("ru"));
        QCOMPARE(
            root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->accessibleName(),
            DesktopStrings::forLanguage(QStringLiteral("ru")).text(QStringLiteral("login")));
        shot(window, QStringLiteral("ru-sign-in"));
        signIn(root);
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        orvel::testing::pump(200ms);
        shot(window, QStringLiteral("ru-connection-idle"));
        tap(root->findChild<QWidget *>(QStringLiteral("open-locations")));
        QTRY_VERIFY(root->navigator()->depth() > 1);
        orvel::testing::pump(300ms);
        shot(window, QStringLiteral("ru-locations"));
        root->navigator()->popUntilFirst();
        root->findChild<QAbstractButton *>(QStringLiteral("vpn-power"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        orvel::testing::pump(1100ms);
        shot(window, QStringLiteral("ru-connected"));

        // Choosing English on the settings page retranslates the page on screen at once.
        root->findChild<QAbstractButton *>(QStringLiteral("open-settings"))->click();
        QTRY_VERIFY(root->findChild<QWidget *>(QStringLiteral("open-routing")));
        auto *heading = [&]() -> QLabel * {
            for (QLabel *label : root->findChildren<QLabel *>()) {
                if (label->isVisible() &&
                    label->text() == DesktopStrings::forLanguage(QStringLiteral("ru"))
                                         .text(QStringLiteral("settingsTab"))) {
                    return label;
                }
            }
            return nullptr;
        }();
        QVERIFY(heading);
        await(container.preferencesController().setLocale(QStringLiteral("en")));
        QTRY_COMPARE(
            heading->text(),
            DesktopStrings::forLanguage(QStringLiteral("en")).text(QStringLiteral("settingsTab")));
        await(container.vlessController().disconnect());
        settle(container);
        delete root;
    }
};

QTEST_MAIN(AppScreensTest)
#include "test_app_screens.moc"
