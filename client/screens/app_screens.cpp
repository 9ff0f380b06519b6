#include "client/screens/app_screens.h"

#include "client/screens/login_screen.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/routing_page.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/screens/vless_connection_page.h"
#include "orvel/build_config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QVBoxLayout>

namespace orvel {

namespace {

QString currentLanguage(AppContainer &container) {
    return LumoApp::resolveLocale(container.preferencesController().state().localeCode,
                                  QLocale::system());
}

// A page already on screen takes a new interface language at once.
template <typename Page> void followLanguage(AppContainer &container, Page *page) {
    AppContainer *c = &container;
    QObject::connect(&container.preferencesController(), &PreferencesController::stateChanged, page,
                     [c, page](const PreferencesState &, const PreferencesState &) {
                         page->setLanguage(currentLanguage(*c));
                     });
}

// Owns the container and the root; the root goes first, since it holds the container's
// controllers.
class OrvelApplication : public QObject {
public:
    OrvelApplication(QWidget *content, MethodChannel *channel) : QObject(content) {
        AppContainer::Overrides overrides;
        overrides.windowChannel = channel;
        m_container = std::make_unique<AppContainer>(std::move(overrides));
        m_root = new LumoApp(*m_container, productScreens(), content);
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_root);
    }
    ~OrvelApplication() override {
        delete m_root.data();
        m_container.reset();
    }

private:
    std::unique_ptr<AppContainer> m_container;
    QPointer<LumoApp> m_root;
};

} // namespace

QWidget *buildConnectionPage(AppContainer &container) {
    AppContainer *c = &container;
    QPointer<VlessController> connection(&container.vlessController());
    QPointer<VpnServersController> servers(&container.vpnServers());
    ConnectionPageOperations ops;
    ops.connectServer = [connection](QString serverId, SplitTunnelConfig splitTunnel,
                                     QStringList dnsServers) -> QCoro::Task<> {
        if (!connection) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return connection->connectServer(std::move(serverId), std::move(splitTunnel),
                                         std::move(dnsServers));
    };
    ops.disconnect = [connection]() -> QCoro::Task<> {
        if (!connection) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return connection->disconnect();
    };
    ops.selectServer = [servers](QString id) -> QCoro::Task<> {
        if (!servers) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return servers->selectServer(std::move(id));
    };
    ops.currentPhase = [connection] {
        return connection ? connection->state().phase : VlessPhase::idle;
    };
    // The settings controller is replaced when the store becomes ready: ask for it each time.
    ops.currentSettings = [c] { return c->settingsController().state(); };
    ops.hasActiveSubscription = [c] { return c->authController().hasActiveSubscription(); };
    // The page is made below; a refused or failed open is told on its navigator.
    auto pageRef = std::make_shared<QPointer<QWidget>>();
    ops.openAccessRenewal = [c, pageRef] {
        orvelOpenLinkOrWarn(
            *pageRef, [](const QUrl &url) { return QDesktopServices::openUrl(url); },
            QUrl(QString::fromUtf8(build::kRenewalUrl)),
            DesktopStrings::forLanguage(currentLanguage(*c)));
    };
    ops.flags = &container.flagCache();

    auto *page = new OrvelConnectionPage(ops, container.vlessController().state(),
                                         container.vpnServers().state(), container.clock(),
                                         currentLanguage(container));
    *pageRef = page;
    QObject::connect(&container.vlessController(), &VlessController::stateChanged, page,
                     [page](const VlessConnection &, const VlessConnection &next) {
                         page->setConnection(next);
                     });
    QObject::connect(
        &container.vpnServers(), &VpnServersController::stateChanged, page,
        [page](const VpnServersState &, const VpnServersState &next) { page->setServers(next); });
    // Backup routes and the subscription decide what the page shows.
    QObject::connect(&container, &AppContainer::visibleVpnServersChanged, page,
                     [page](const VpnServersState &, const VpnServersState &) { page->rebuild(); });
    QObject::connect(&container.authController(), &AuthController::stateChanged, page,
                     [page](const AuthState &, const AuthState &) { page->rebuild(); });
    followLanguage(container, page);
    return page;
}

LumoApp::Screens productScreens() {
    LumoApp::Screens screens;
    screens.afterFirstFrame = [] {
        if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
            installOrvelVpnFonts();
        }
    };
    screens.connection = [](AppContainer &container) { return buildConnectionPage(container); };
    screens.settings = [](AppContainer &container, std::function<void()> openRouting) -> QWidget * {
        auto *page =
            new OrvelSettingsPage(OrvelSettingsPage::forControllers(
                                      &container.authController(), &container.settingsController(),
                                      &container.preferencesController(),
                                      &container.vlessController(), std::move(openRouting)),
                                  currentLanguage(container));
        page->follow(&container.authController(), &container.preferencesController());
        followLanguage(container, page);
        return page;
    };
    screens.routing = [](AppContainer &container) -> QWidget * {
        auto *processes = new WindowsProcessManager(&container.windowChannel());
        auto *page = new OrvelRoutingPage(&container.settingsController(), processes,
                                          currentLanguage(container));
        QObject::connect(page, &QObject::destroyed, [processes] { delete processes; });
        return page;
    };
    screens.installOverlay = [](AppContainer &container, OrvelNavigator &navigator) {
        MandatoryUpdateOverlay *overlay = MandatoryUpdateOverlay::forService(
            container.appUpdateService(), currentLanguage(container), nullptr, &container.clock());
        overlay->install(navigator);
        followLanguage(container, overlay);
    };
    return screens;
}

void runOrvelApp(QWidget *content, MethodChannel *channel) {
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        installOrvelVpnLook(*app);
    }
    new OrvelApplication(content, channel);
}

} // namespace orvel
