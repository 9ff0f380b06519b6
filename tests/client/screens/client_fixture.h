#pragma once

// The whole client as the product runs it, for screen tests: the development service over
// HTTPS with an account and two locations, the stand-in core with tunnel probes on loopback, a
// host that guards the core, a flag cache and an in-memory protected store, all in a scratch
// application data folder.

#include "client/app/app_container.h"
#include "client/locations/flag_cache_service.h"
#include "client/screens/app_screens.h"
#include "client/screens/lumo_app.h"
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

namespace orvel::testing {

using namespace std::chrono_literals;

inline const QString kClientEmail = QStringLiteral("user@orvel.example");
inline const QString kClientPassword = QStringLiteral("correct horse");

// A key as the window delivers it: to the focused control, or to the window itself when
// nothing has the focus.
inline void pressKey(QWidget *window, Qt::Key key,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget *target = QApplication::focusWidget();
    QTest::keyClick(target ? target : window, key, modifiers);
    pump(20ms);
}

// Tab until `target` has the focus; false when Tab never reaches it.
inline bool tabTo(QWidget *window, QWidget *target) {
    for (int i = 0; i < 80 && target; ++i) {
        if (QApplication::focusWidget() == target) {
            return true;
        }
        pressKey(window, Qt::Key_Tab);
    }
    return target && QApplication::focusWidget() == target;
}

class ClientFixture {
public:
    // Once per test program.
    bool prepare() {
        m_certs = TestCertificates::generate({"probe-a.example", "probe-b.example"});
        return m_certs.error.isEmpty();
    }
    const QString &certificateError() const { return m_certs.error; }

    // Before every test.
    void start() {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("APPDATA", m_dir->path().toUtf8());
        // The session-start entry goes here, never into the machine's own autostart folder.
        qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toUtf8());
        QFile script(m_dir->filePath(QStringLiteral("core-script.txt")));
        if (script.open(QIODevice::WriteOnly)) {
            // Never bring up a device in the machine's own network.
            script.write("tun off\nstart-delay 30\n");
        }
        script.close();
        qputenv("ORVEL_FAKE_CORE_SCRIPT", script.fileName().toUtf8());
        service = std::make_unique<dev::DevService>();
        service->start();
        service->addAccount({.email = kClientEmail,
                             .password = kClientPassword,
                             .subscriptionEnd = QDateTime::currentDateTimeUtc().addDays(30)});
        service->addServer({.id = QStringLiteral("de-1"),
                            .countryCode = QStringLiteral("de"),
                            .countryName = QStringLiteral("Germany")});
        service->addServer({.id = QStringLiteral("nl-1"),
                            .countryCode = QStringLiteral("nl"),
                            .countryName = QStringLiteral("Netherlands")});
        secrets = std::make_shared<MemoryProtectedStore>();
        m_channel = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannelName));
        m_channel->setMethodCallHandler([this](const QString &method, const QVariant &) {
            if (method == u"guardVpnProcess" || method == u"updateTrayStatus") {
                return MethodResult::success();
            }
            if (method == u"listProcesses") {
                return MethodResult::success(runningProcesses);
            }
            return MethodResult::notImplemented();
        });
        FlagCacheService::Options flagOptions;
        flagOptions.flagBase = service->flagBaseUrl();
        flagOptions.dataFolder = [this] { return QDir(m_dir->filePath("OrvelVPN")); };
        flagOptions.sslConfiguration = trustingSsl();
        m_flags = std::make_unique<FlagCacheService>(flagOptions);
        m_trace = std::make_unique<HttpsStub>(m_certs, 200);
        m_health = std::make_unique<HttpsStub>(m_certs, 200);
        m_dns = std::make_unique<DnsStub>(QHostAddress(QStringLiteral("127.0.0.2")), DnsAnswer::ok);
    }

    // What the stand-in core does in this test (its script, replaced whole).
    static bool setCoreScript(const QByteArray &script) {
        QFile file(qEnvironmentVariable("ORVEL_FAKE_CORE_SCRIPT"));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(script) == script.size();
    }

    // After every test.
    void stop() {
        m_flags.reset();
        m_channel.reset();
        service.reset();
        qunsetenv("ORVEL_FAKE_CORE_SCRIPT");
        qunsetenv("APPDATA");
        qunsetenv("XDG_CONFIG_HOME");
        m_dir.reset();
        runningProcesses.clear();
    }

    AppContainer::Overrides overrides() {
        AppContainer::Overrides o;
        o.apiBase = service->apiBaseUrl();
        o.trustedCaCertificates = {service->caCertificate()};
        o.protectedStore = secrets;
        o.windowChannel = m_channel.get();
        SingBoxEnvironment env = SingBoxEnvironment::defaults(m_channel.get());
        env.corePath = QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath("bin/core/sing-box");
        env.dataDirectory = QDir(m_dir->filePath("OrvelVPN"));
        const TunnelCheckTargets targets =
            loopbackTargets(m_certs, m_dns->port(), m_trace->port(), m_health->port());
        env.tunnelCheck = [targets](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout, targets);
        };
        o.engineEnvironment = env;
        o.engineTimings.startedTimeout = 5s;
        AppUpdateService::Options update = AppUpdateService::defaultOptions();
        update.serviceUrl = service->baseUrl();
        update.sslConfiguration = trustingSsl();
        update.updateRoot = m_dir->filePath(QStringLiteral("update"));
        update.observeLifecycle = false;
        o.appUpdate = update;
        o.flagCache = m_flags.get();
        return o;
    }

    // The client in a window of the product's size, in `language`, on its sign-in screen.
    void openWindow(const QString &language, std::unique_ptr<AppContainer> &container,
                    std::unique_ptr<QWidget> &window, LumoApp *&root) {
        container = std::make_unique<AppContainer>(overrides());
        await(awaitDone(container->preferencesController().ready()));
        await(container->preferencesController().setLocale(language));
        window = std::make_unique<QWidget>();
        window->resize(380, 660);
        root = new LumoApp(*container, productScreens(), window.get());
        root->setGeometry(0, 0, 380, 660);
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::login, 5000);
    }

    // Ends what `openWindow` made, once the container's background steps have ended.
    void closeWindow(std::unique_ptr<AppContainer> &container, std::unique_ptr<QWidget> &window,
                     LumoApp *&root) {
        if (container) {
            settle(*container);
        }
        delete root;
        root = nullptr;
        window.reset();
        container.reset();
    }

    // Lets every background step of the container end before it goes.
    void settle(AppContainer &container) {
        await(awaitDone(container.authReady()));
        QTRY_VERIFY_WITH_TIMEOUT(!container.appUpdateService().state().isChecking, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_flags->runningCodes().isEmpty(), 5000);
        await(awaitDone(SingBoxEngine::failureLogIdle()));
        pump(50ms);
    }

    // Through the sign-in screen's own fields, up to the shell.
    static void signIn(LumoApp *root) {
        QTRY_COMPARE(root->home(), LumoApp::Home::login);
        root->findChild<QLineEdit *>(QStringLiteral("login-email"))->setText(kClientEmail);
        root->findChild<QLineEdit *>(QStringLiteral("login-password"))->setText(kClientPassword);
        root->findChild<QAbstractButton *>(QStringLiteral("login-submit"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(root->home(), LumoApp::Home::shell, 5000);
    }

    QString dataFolder() const { return m_dir->filePath(QStringLiteral("OrvelVPN")); }
    // What XDG_CONFIG_HOME names during the test.
    QString configFolder() const { return m_dir->filePath(QStringLiteral("config")); }
    // The status both HTTPS tunnel probes answer (200 unless changed).
    void setProbeStatus(int status) {
        m_trace->setStatus(status);
        m_health->setStatus(status);
    }
    // The far side of the tunnel probes: the trace (probe A) and the health page (probe B).
    HttpsStub &traceProbe() { return *m_trace; }
    HttpsStub &healthProbe() { return *m_health; }

    static void shot(QWidget &window, const QString &name) {
        const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            window.grab().save(dir + QStringLiteral("/app-%1.png").arg(name));
        }
    }

    std::unique_ptr<dev::DevService> service;
    std::shared_ptr<MemoryProtectedStore> secrets;
    // What the host answers for the running processes: maps of name, path and pid.
    QVariantList runningProcesses;

    // A completion as a task, for `await`.
    static QCoro::Task<> awaitDone(Completion<> completion) { co_await completion; }

private:
    QSslConfiguration trustingSsl() const {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificate(service->caCertificate());
        return ssl;
    }

    TestCertificates m_certs;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MethodChannel> m_channel;
    std::unique_ptr<FlagCacheService> m_flags;
    std::unique_ptr<HttpsStub> m_trace;
    std::unique_ptr<HttpsStub> m_health;
    std::unique_ptr<DnsStub> m_dns;
};

} // namespace orvel::testing
