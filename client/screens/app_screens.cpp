/*
 * Connects the screens to the controllers in AppContainer and starts the whole application inside
 * a given widget. runOrvelApp() creates an OrvelApplication, which makes the container first and
 * then the LumoApp root with the factories from productScreens(). The factories hand their pages
 * operations or controllers and connect state signals to them, with the page as context, so a
 * connection ends with its page. Several lambdas keep a plain pointer to the container, which is
 * why the root and its pages must be destroyed before it.
 */
#include "client/screens/app_screens.h"

#include "client/screens/login_screen.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/routing_page.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/screens/tray_bridge.h"
#include "client/screens/vless_connection_page.h"
#include "orvel/build_config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace orvel {

namespace {

// A task that is already finished, used as the other branch when the auto-connect service is gone,
// so that both branches have the type Task<>.
QCoro::Task<> noConnectOption() {
    co_return;
}

// The host ends the process its own way (the core goes with its guard); a host that does not
// know the call still lets the event loop end.
QCoro::Task<> askToQuit(QPointer<MethodChannel> channel) {
    // Turns true only when the host's call has completed without an exception; otherwise the event
    // loop is ended below. The channel is not tested here, so the caller must pass one that
    // exists.
    bool asked = false;
    try {
        co_await channel->invokeMethod(QStringLiteral("quitApplication"));
        asked = true;
    } catch (...) {
    }
    if (!asked) {
        QCoreApplication::quit();
    }
}

QString currentLanguage(AppContainer &container) {
    // Worked out anew at each call, so callers get the present preference and should not keep the
    // result.
    return LumoApp::resolveLocale(container.preferencesController().state().localeCode,
                                  QLocale::system());
}

// A page already on screen takes a new interface language at once.
template <typename Page> void followLanguage(AppContainer &container, Page *page) {
    AppContainer *c = &container;
    // The signal covers changes of all preferences, so setLanguage() can be called with a language
    // the page already has. The page is the context object, so the connection ends when it is
    // destroyed.
    QObject::connect(&container.preferencesController(), &PreferencesController::stateChanged, page,
                     [c, page](const PreferencesState &, const PreferencesState &) {
                         page->setLanguage(currentLanguage(*c));
                     });
}

// The last connection failure and whether a connection page has shown it: one that arrives
// while the user is on another page is shown when the connection page is next built.
class ConnectionErrorLedger : public QObject {
public:
    // As a child of the container, the ledger outlives single connection pages and can keep an
    // error between two of them.
    explicit ConnectionErrorLedger(AppContainer &container) : QObject(&container) {
        setObjectName(QStringLiteral("connection-error-ledger"));
        connect(&container.vlessController(), &VlessController::stateChanged, this,
                [this](const VlessConnection &previous, const VlessConnection &next) {
                    // An error that is carried along from state to state is recorded once. Going
                    // from none to "x" records it, "x" to "x" with another phase does not, and "x"
                    // to none and back to "x" records it again.
                    if (next.error && next.error != previous.error) {
                        m_unshown = next.error;
                    }
                });
    }
    static ConnectionErrorLedger *of(AppContainer &container) {
        // The class has no Q_OBJECT of its own, so the object name is what tells it from the
        // container's other direct children and must stay unique there. The ledger is created on
        // first use and sees no failures from before that.
        auto *ledger = container.findChild<ConnectionErrorLedger *>(
            QStringLiteral("connection-error-ledger"), Qt::FindDirectChildrenOnly);
        return ledger ? ledger : new ConnectionErrorLedger(container);
    }
    // Hands the error over and empties the ledger, so two pages cannot both receive it.
    std::optional<QString> take() { return std::exchange(m_unshown, std::nullopt); }
    void shown(const QString &key) {
        // Clears the entry only if it is the same error. A different one that arrived meanwhile
        // still waits to be shown.
        if (m_unshown == key) {
            m_unshown.reset();
        }
    }

private:
    std::optional<QString> m_unshown;
};

// Owns the container and the root; the root goes first, since it holds the container's
// controllers.
class OrvelApplication : public QObject {
public:
    OrvelApplication(QWidget *content, MethodChannel *channel) : QObject(content) {
        AppContainer::Overrides overrides;
        overrides.windowChannel = channel;
        // The container must exist before the root, which takes a reference to it.
        m_container = std::make_unique<AppContainer>(std::move(overrides));
        m_container->sweepLeftovers();
        m_root = new LumoApp(*m_container, productScreens(), content);
        // Installs the layout of `content`, so the widget must come without one, as Qt allows a
        // widget a single layout.
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_root);
    }
    ~OrvelApplication() override {
        // The root is also a child of `content`, so Qt may have deleted it already. The QPointer
        // is null in that case, and deleting null does nothing.
        delete m_root.data();
        m_container.reset();
    }

    AppContainer &container() { return *m_container; }

private:
    std::unique_ptr<AppContainer> m_container;
    QPointer<LumoApp> m_root;
};

QCoro::Task<> shutdownOrvelApp(QPointer<OrvelApplication> app) {
    // If the application object has already gone with its widget, there is nothing left to shut
    // down and the task ends at once.
    if (app) {
        co_await app->container().shutdown();
    }
}

} // namespace

QWidget *buildConnectionPage(AppContainer &container) {
    // Controllers kept as QPointer may vanish before the page calls an operation, which then does
    // nothing or returns a neutral value. This plain pointer has no such test and relies on the
    // container outliving the page.
    AppContainer *c = &container;
    QPointer<VlessController> connection(&container.vlessController());
    QPointer<VpnServersController> servers(&container.vpnServers());
    ConnectionPageOperations ops;
    ops.connectServer = [connection](QString serverId, SplitTunnelConfig splitTunnel,
                                     QStringList dnsServers) -> QCoro::Task<> {
        if (!connection) {
            // Returns a finished task from a small inner coroutine. Writing co_return in the outer
            // lambda would make that a coroutine too, and its captures would then have to live
            // until it finished. The inner one captures nothing, so its temporary closure may go.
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
    ops.reloadServers = [servers]() -> QCoro::Task<> {
        if (!servers) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return servers->loadServers();
    };
    ops.recovering = [connection] { return connection && connection->recovering(); };
    ops.connectionDetails = [connection]() -> std::optional<VlessConnectionDetails> {
        return connection ? connection->details() : std::nullopt;
    };
    // Building the first connection page is what creates the ledger, if there is none yet.
    QPointer<ConnectionErrorLedger> ledger(ConnectionErrorLedger::of(container));
    ops.takeUnshownError = [ledger]() -> std::optional<QString> {
        return ledger ? ledger->take() : std::nullopt;
    };
    ops.errorShown = [ledger](const QString &key) {
        if (ledger) {
            ledger->shown(key);
        }
    };

    // The page starts from the current states, and the connections below bring it the later ones.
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

// Returns a set of callbacks; no page is built until one of them is called.
LumoApp::Screens productScreens() {
    LumoApp::Screens screens;
    screens.afterFirstFrame = [] {
        // Fonts need a GUI application. The cast gives null under a plain QCoreApplication, or
        // when there is no instance at all, and the step is skipped.
        if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
            installOrvelVpnFonts();
        }
    };
    screens.installTray = [](AppContainer &container, QWidget &root) {
        TrayBridge::install(container, root);
    };
    screens.connection = [](AppContainer &container) { return buildConnectionPage(container); };
    screens.settings = [](AppContainer &container, std::function<void()> openRouting) -> QWidget * {
        // forControllers() supplies the base set. The remaining operations have to be filled in
        // before the set is moved into the page below.
        OrvelSettingsPage::Operations ops = OrvelSettingsPage::forControllers(
            &container.authController(), &container.settingsController(),
            &container.preferencesController(), &container.vlessController(),
            std::move(openRouting));
        ops.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
        QPointer<MethodChannel> channel(&container.windowChannel());
        ops.quit = [channel] {
            if (channel) {
                startDetached(askToQuit(channel), "quitApplication");
            }
        };
        ops.diagnostics = DiagnosticsSources::forContainer(container);
        QPointer<AutoConnectService> options(&container.autoConnect());
        ops.connectOptions.setConnectOnLaunch = [options](bool on) {
            return options ? options->setConnectOnLaunch(on) : noConnectOption();
        };
        ops.connectOptions.setConnectOnBoot = [options](bool on) {
            return options ? options->setConnectOnBoot(on) : noConnectOption();
        };
        ops.connectOptions.setReconnectOnNetworkChange = [options](bool on) {
            return options ? options->setReconnectOnNetworkChange(on) : noConnectOption();
        };
        auto *page = new OrvelSettingsPage(std::move(ops), currentLanguage(container));
        page->follow(&container.authController(), &container.preferencesController());
        followLanguage(container, page);
        return page;
    };
    screens.routing = [](AppContainer &container) -> QWidget * {
        auto *processes = new WindowsProcessManager(&container.windowChannel());
        auto *page = new OrvelRoutingPage(&container.settingsController(), processes,
                                          currentLanguage(container));
        // destroyed is emitted from the QObject base destructor, after the page's own destructor
        // has run. The page can therefore use its process manager to the very end, and each page
        // frees the one made for it.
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

std::function<QCoro::Task<>()> runOrvelApp(QWidget *content, MethodChannel *channel) {
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        // The look is installed before any widget of the application is created.
        installOrvelVpnLook(*app);
    }
    // `content` owns the application object, so it is not deleted through this pointer. The
    // returned function may be called after the widget is gone and then gives a task that ends at
    // once.
    QPointer<OrvelApplication> running(new OrvelApplication(content, channel));
    return [running] { return shutdownOrvelApp(running); };
}

} // namespace orvel
