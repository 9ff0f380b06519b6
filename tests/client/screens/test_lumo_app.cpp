#include "client/screens/lumo_app.h"

#include "client/locations/flag_cache_service.h"
#include "client/screens/navigator.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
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

class LumoAppTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<dev::DevService> m_service;
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<FlagCacheService> m_flags;

    QSslConfiguration trustingSsl() const {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificate(m_service->caCertificate());
        return ssl;
    }

    AppContainer::Overrides overrides() {
        AppContainer::Overrides o;
        o.apiBase = m_service->apiBaseUrl();
        o.trustedCaCertificates = {m_service->caCertificate()};
        o.protectedStore = std::make_shared<MemoryProtectedStore>();
        o.windowChannel = m_channel.get();
        SingBoxEnvironment env = SingBoxEnvironment::defaults(m_channel.get());
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        o.engineEnvironment = env;
        AppUpdateService::Options update = AppUpdateService::defaultOptions();
        update.serviceUrl = m_service->baseUrl();
        update.sslConfiguration = trustingSsl();
        update.updateRoot = m_dir->filePath(QStringLiteral("update"));
        update.observeLifecycle = false;
        o.appUpdate = update;
        o.flagCache = m_flags.get();
        return o;
    }

    void settle(AppContainer &container) {
        await(awaitDone(container.authReady()));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->requestCount(dev::Endpoint::Update) >= 1 &&
                                     !container.appUpdateService().state().isChecking,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_flags->runningCodes().isEmpty(), 5000);
        orvel::testing::pump(50ms);
    }

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("APPDATA", m_dir->path().toUtf8());
        m_service = std::make_unique<dev::DevService>();
        m_service->start();
        m_service->addAccount({.email = kEmail,
                               .password = kPassword,
                               .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30)});
        m_service->addServer({.id = QStringLiteral("de-1"),
                              .countryCode = QStringLiteral("de"),
                              .countryName = QStringLiteral("Germany")});
        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        FlagCacheService::Options flagOptions;
        flagOptions.flagBase = m_service->flagBaseUrl();
        flagOptions.dataFolder = [this] { return QDir(m_dir->filePath("OrvelVPN")); };
        flagOptions.sslConfiguration = trustingSsl();
        m_flags = std::make_unique<FlagCacheService>(flagOptions);
    }

    void cleanup() {
        m_flags.reset();
        m_channel.reset();
        m_service.reset();
        qunsetenv("APPDATA");
        m_dir.reset();
    }

    void localeResolution_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::newRow("german system") << ""
                                       << "de_DE"
                                       << "en";
        QTest::newRow("russian system") << ""
                                        << "ru_RU"
                                        << "ru";
        QTest::newRow("stored wins") << "ru"
                                     << "en_US"
                                     << "ru";
        QTest::newRow("stored english") << "en"
                                        << "ru_RU"
                                        << "en";
        QTest::newRow("no system locale") << ""
                                          << "C"
                                          << "en";
    }
    void localeResolution() {
        QFETCH(QString, stored);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        const std::optional<QString> choice =
            stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
        QCOMPARE(LumoApp::resolveLocale(choice, QLocale(system)), expected);
    }

    void loadsThenSignsInAndSignOutClosesWhatWasOpen() {
        AppContainer container(overrides());
        LumoApp app(container, {});
        app.resize(380, 660);
        QCOMPARE(app.home(), LumoApp::Home::loading);
        QTRY_COMPARE(app.home(), LumoApp::Home::login);
        QVERIFY(app.findChild<QWidget *>(QStringLiteral("login-email")));

        QVERIFY(await(container.authController().login(kEmail, kPassword)));
        QTRY_COMPARE(app.home(), LumoApp::Home::shell);
        QWidget *shell = app.homeWidget();

        // A refreshed session keeps the same shell.
        QVERIFY(await(container.authController().refreshAccess()));
        QCOMPARE(app.homeWidget(), shell);

        auto *dialog = new QLabel(QStringLiteral("open dialog"));
        app.navigator()->push(dialog, OrvelRouteKind::dialog);
        QCOMPARE(app.navigator()->depth(), 2);
        QVERIFY(await(container.authController().logout()));
        QTRY_COMPARE(app.navigator()->depth(), 1);
        QCOMPARE(app.home(), LumoApp::Home::login);
        settle(container);
    }

    void followsTheStoredLanguage() {
        AppContainer container(overrides());
        LumoApp app(container, {});
        app.setSystemLocale(QLocale(QStringLiteral("de_DE")));
        QTRY_COMPARE(app.home(), LumoApp::Home::login);
        QCOMPARE(app.languageCode(), QStringLiteral("en"));
        await(container.preferencesController().setLocale(QStringLiteral("ru")));
        QCOMPARE(app.languageCode(), QStringLiteral("ru"));
        auto *submit = app.findChild<QWidget *>(QStringLiteral("login-submit"));
        QVERIFY(submit);
        QCOMPARE(submit->accessibleName(),
                 DesktopStrings::forLanguage(QStringLiteral("ru")).text(QStringLiteral("login")));
        settle(container);
    }

    void unreadableSettingsShowTheError() {
        QDir().mkpath(m_dir->filePath("OrvelVPN"));
        QFile config(m_dir->filePath("OrvelVPN/config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("[1, 2]");
        config.close();
        AppContainer container(overrides());
        LumoApp app(container, {});
        QTRY_COMPARE(app.home(), LumoApp::Home::preferencesError);
        auto *text = app.findChild<QLabel *>(QStringLiteral("preferences-error-text"));
        QVERIFY(text);
        QVERIFY(text->text().startsWith(QStringLiteral("Could not load preferences.\n")));
        QVERIFY(text->text().size() > QStringLiteral("Could not load preferences.\n").size());
        settle(container);
    }
};

QTEST_MAIN(LumoAppTest)
#include "test_lumo_app.moc"
