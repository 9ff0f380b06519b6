// The demo's walk through the client on a virtual display: the product's own container and
// screens against the local development service and the stand-in core, a picture of each
// screen saved on the way. Usage: orvel-demo-tour OUTPUT_FOLDER EMAIL PASSWORD CONTROL_TOKEN_FILE
// (the token that lets the tour change the service's update offer).

#include "client/core/async.h"
#include "client/core/version.h"
#include "client/screens/access_panel.h"
#include "client/screens/app_screens.h"
#include "client/screens/diagnostics_dialog.h"
#include "client/screens/locations_sheet.h"
#include "client/screens/navigator.h"
#include "client/screens/routing_page.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "host/host_application.h"
#include "orvel/build_config.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

using namespace std::chrono_literals;

namespace {

struct Tour {
    QWidget *window = nullptr;
    orvel::LumoApp *root = nullptr;
    orvel::AppContainer *container = nullptr;
    QString folder;
    QString email;
    QString password;
    QByteArray controlToken;
    int shots = 0;
    bool failed = false;
    orvel::host::HostTray *tray = nullptr;
};

void say(const QString &text) {
    std::printf("tour: %s\n", qPrintable(text)), std::fflush(stdout);
}

void shotOf(Tour *tour, const QPixmap &picture, const QString &name) {
    const QString file =
        QDir(tour->folder)
            .filePath(
                QStringLiteral("%1-%2.png").arg(++tour->shots, 2, 10, QLatin1Char('0')).arg(name));
    picture.save(file);
    say(QStringLiteral("saved %1").arg(file));
}

void shot(Tour *tour, const QString &name) {
    shotOf(tour, tour->window->grab(), name);
}

// By reference, so the condition is never copied into the wait. A condition that holds anything
// with a destructor is named first: g++ 12 destroys a co_await expression's temporaries twice.
template <typename Condition>
QCoro::Task<bool> waitFor(const Condition &condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count()) {
            co_return false;
        }
        co_await orvel::sleepFor(50ms);
    }
    co_return true;
}

template <typename T> T *find(Tour *tour, const char *name) {
    return tour->root->findChild<T *>(QString::fromLatin1(name));
}

// A press and release in the middle of the widget, as a pointer would.
void tap(QWidget *widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// The visible one: shell pages are built afresh on each visit, and the old one lingers a moment.
template <typename T> T *shown(Tour *tour, const char *name) {
    for (T *widget : tour->root->findChildren<T *>(QString::fromLatin1(name))) {
        if (widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

template <typename T> T *top(Tour *tour) {
    return qobject_cast<T *>(tour->root->navigator()->top());
}

bool fail(Tour *tour, const QString &why) {
    say(why);
    tour->failed = true;
    return false;
}

// A request to the development service's control paths, with the token only the two share;
// the answer's status.
QCoro::Task<int> postControl(Tour *tour, QString path, QJsonObject body) {
    QNetworkRequest request(QUrl(QString::fromUtf8(orvel::build::kServiceUrl) + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(QString::fromUtf8(orvel::build::kDevCaFile)));
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + tour->controlToken);
    request.setTransferTimeout(10000);
    QNetworkAccessManager network;
    QNetworkReply *reply =
        network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    orvel::Completion<> done;
    QObject::connect(reply, &QNetworkReply::finished, reply, [done]() mutable { done.complete(); });
    co_await done;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    co_return status;
}

// Changes what the development service's update manifest announces.
QCoro::Task<bool> offerUpdate(Tour *tour, QString latest, QString minimum) {
    QJsonObject body{
        {"latestVersion", latest},
        {"minVersion", minimum},
        {"changelog", QStringLiteral("Faster connection start\nBackup routes in more locations\n"
                                     "Fixes for sleep and wake-up")}};
    const int status = co_await postControl(tour, QStringLiteral("/dev/update"), std::move(body));
    if (status != 204) {
        co_return fail(tour,
                       QStringLiteral("the service refused the update offer (%1)").arg(status));
    }
    co_return true;
}

bool click(Tour *tour, const char *name) {
    auto *control = find<QWidget>(tour, name);
    if (!control) {
        say(QStringLiteral("no control %1").arg(QString::fromLatin1(name)));
        tour->failed = true;
        return false;
    }
    if (auto *button = qobject_cast<QAbstractButton *>(control)) {
        button->click();
    } else {
        tap(control);
    }
    return true;
}

// ---- The tray: its menu in each state, its icons, a notification ------------------------------

QCoro::Task<> trayMenuShot(Tour *tour, QString name) {
    QMenu *menu = tour->tray->menu();
    menu->popup(tour->window->geometry().topRight() + QPoint(12, 0));
    co_await orvel::sleepFor(400ms);
    shotOf(tour, menu->grab(), name);
    menu->hide();
    co_await orvel::sleepFor(200ms);
}

// The bubble, where Qt draws it itself (the XEmbed fallback): the whole screen.
void notificationShot(Tour *tour, const QString &name) {
#ifdef Q_OS_WIN
    // The shell draws the bubble itself, out of reach; the screen shows the tray's icon.
    Q_UNUSED(name);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        shotOf(tour, screen->grabWindow(0), QStringLiteral("tray-icon-connected"));
    }
    say(QStringLiteral("the notification bubble is the shell's own: not pictured"));
    return;
#endif
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && QByteArray(top->metaObject()->className()) == "QBalloonTip") {
            if (QScreen *screen = top->screen()) {
                shotOf(tour, screen->grabWindow(0), name);
                return;
            }
        }
    }
    say(QStringLiteral("no notification bubble to picture here (the desktop shows it itself)"));
}

// Connected: the menu offers Disconnect and names the location. Disconnected from the menu, it
// offers Connect; connected again from the menu while the window is hidden, the tray tells.
QCoro::Task<> trayStates(Tour *tour) {
    using orvel::VlessPhase;
    QPixmap icons(4 * 72, 72);
    icons.fill(QColor(0x10, 0x10, 0x14));
    {
        QPainter painter(&icons);
        int x = 4;
        for (auto state :
             {orvel::host::TrayIconState::disconnected, orvel::host::TrayIconState::connecting,
              orvel::host::TrayIconState::connected, orvel::host::TrayIconState::failed}) {
            painter.drawPixmap(x, 4, orvel::host::trayStateIcon(state).pixmap(64));
            x += 72;
        }
    }
    shotOf(tour, icons, QStringLiteral("tray-icons"));
    co_await trayMenuShot(tour, QStringLiteral("tray-menu-connected"));

    tour->tray->connectAction()->trigger();
    const auto idle = [tour] {
        return tour->container->vlessController().state().phase == VlessPhase::idle &&
               tour->tray->connectAction()->isEnabled();
    };
    if (!co_await waitFor(idle, 15s)) {
        fail(tour, QStringLiteral("the tray menu did not disconnect"));
        co_return;
    }
    co_await trayMenuShot(tour, QStringLiteral("tray-menu-disconnected"));

    tour->window->close();
    tour->tray->connectAction()->trigger();
    const auto connected = [tour] {
        return tour->container->vlessController().state().phase == VlessPhase::connected;
    };
    if (!co_await waitFor(connected, 30s)) {
        fail(tour, QStringLiteral("the tray menu did not connect"));
        co_return;
    }
    co_await orvel::sleepFor(1500ms);
    notificationShot(tour, QStringLiteral("tray-notification-connected"));
    static_cast<orvel::host::HostWindow *>(tour->window)->bringToFront();
    co_await orvel::sleepFor(700ms);

    // The switch that turns the notifications off, at the foot of the settings.
    click(tour, "open-settings");
    co_await orvel::sleepFor(700ms);
    if (auto *settings = shown<orvel::OrvelSettingsPage>(tour, "settings-page")) {
        settings->scrollArea()->ensureWidgetVisible(settings->notificationsSwitch());
        co_await orvel::sleepFor(300ms);
        shot(tour, QStringLiteral("settings-notifications"));
    }
    click(tour, "page-back");
    co_await orvel::sleepFor(700ms);
}

// The connect options at the foot of the settings page, then back to its top. The switches
// are only shown: the session-start one would write into the desktop's own autostart folder.
QCoro::Task<> connectOptions(Tour *tour) {
    QPointer<orvel::OrvelSettingsPage> settings =
        shown<orvel::OrvelSettingsPage>(tour, "settings-page");
    if (!settings) {
        fail(tour, QStringLiteral("the settings page is not shown"));
        co_return;
    }
    settings->scrollArea()->ensureWidgetVisible(settings->reconnectOnNetworkChangeSwitch());
    co_await orvel::sleepFor(300ms);
    shot(tour, QStringLiteral("settings-connect-options"));
    if (settings) {
        settings->scrollArea()->ensureVisible(0, 0);
    }
    co_await orvel::sleepFor(200ms);
}

// Settings, then the routing page: a site from a pasted link and an application from the
// picker. The change ends the connection, as any routing change does.
QCoro::Task<> settingsAndRouting(Tour *tour) {
    using orvel::VlessPhase;
    click(tour, "open-settings");
    co_await orvel::sleepFor(700ms);
    shot(tour, QStringLiteral("settings"));
    co_await connectOptions(tour);
    click(tour, "open-routing");
    co_await orvel::sleepFor(700ms);
    // Screens may go while the tour waits: each is held weakly and checked after a wait.
    QPointer<orvel::OrvelRoutingPage> routing = shown<orvel::OrvelRoutingPage>(tour, "routingPage");
    if (!routing) {
        fail(tour, QStringLiteral("the routing page did not open"));
        co_return;
    }
    shot(tour, QStringLiteral("routing"));

    tap(routing->sitesList()->addButton());
    co_await orvel::sleepFor(500ms);
    orvel::ValueDialog *site = top<orvel::ValueDialog>(tour);
    if (!site) {
        fail(tour, QStringLiteral("the site dialog did not open"));
        co_return;
    }
    site->field()->setText(QStringLiteral("https://www.YouTube.com/watch?v=dQw4w9WgXcQ"));
    shot(tour, QStringLiteral("add-site"));
    site->save();
    co_await waitFor(
        [tour] { return tour->container->vlessController().state().phase == VlessPhase::idle; },
        15s);
    say(QStringLiteral("a routing change ended the connection"));
    if (!routing) {
        fail(tour, QStringLiteral("the routing page went away"));
        co_return;
    }

    tap(routing->appsList()->addButton());
    co_await orvel::sleepFor(300ms);
    QPointer<orvel::ProcessDialog> picker = top<orvel::ProcessDialog>(tour);
    const auto pickerLoaded = [&picker] {
        return !picker || picker->loadState() != orvel::ProcessDialog::LoadState::loading;
    };
    if (!picker || !co_await waitFor(pickerLoaded, 10s) || !picker) {
        fail(tour, QStringLiteral("the application picker did not load"));
        co_return;
    }
    const QList<orvel::ProcessInfo> running = picker->visibleProcesses();
    if (!running.isEmpty()) {
        picker->setTicked(running.first(), true);
    }
    co_await orvel::sleepFor(300ms);
    shot(tour, QStringLiteral("app-picker"));
    if (picker) {
        picker->save();
    }
    co_await orvel::sleepFor(700ms);
    shot(tour, QStringLiteral("routing-rules"));
    click(tour, "page-back");
    co_await orvel::sleepFor(700ms);
}

// A custom DNS server, then the devices dialog: the phone is removed after a confirmation.
QCoro::Task<> devicesAndDns(Tour *tour) {
    QPointer<orvel::OrvelSettingsPage> settings =
        shown<orvel::OrvelSettingsPage>(tour, "settings-page");
    if (!settings) {
        fail(tour, QStringLiteral("the settings page did not come back"));
        co_return;
    }
    // As a pick of the drop-down's last item, "Custom DNS", does.
    settings->dnsBox()->setCurrentIndex(settings->dnsBox()->count() - 1);
    settings->chooseDns(settings->dnsBox()->currentIndex());
    co_await orvel::sleepFor(500ms);
    if (auto *dns = top<orvel::ValueDialog>(tour)) {
        dns->field()->setText(QStringLiteral("2001:4860:4860::8888"));
        shot(tour, QStringLiteral("custom-dns"));
        dns->save();
        co_await orvel::sleepFor(500ms);
    } else {
        fail(tour, QStringLiteral("the custom DNS dialog did not open"));
        co_return;
    }

    if (!settings) {
        fail(tour, QStringLiteral("the settings page went away"));
        co_return;
    }
    tap(settings->devicesButton());
    co_await orvel::sleepFor(300ms);
    QPointer<orvel::DevicesDialog> devices = top<orvel::DevicesDialog>(tour);
    const auto devicesLoaded = [&devices] {
        return !devices || devices->phase() == orvel::DevicesDialog::Phase::loaded;
    };
    if (!devices || !co_await waitFor(devicesLoaded, 10s) || !devices) {
        fail(tour, QStringLiteral("the devices dialog did not load"));
        co_return;
    }
    co_await orvel::sleepFor(300ms);
    shot(tour, QStringLiteral("devices"));
    // The first device that can be removed: any but this one.
    QString removable;
    for (const orvel::AccessDevice &device : devices->devices()) {
        if (devices->removeButton(device.id)) {
            removable = device.id;
            break;
        }
    }
    if (!removable.isEmpty()) {
        devices->removeButton(removable)->click();
        co_await orvel::sleepFor(400ms);
        shot(tour, QStringLiteral("remove-device"));
        if (auto *confirm = top<orvel::ConfirmDialog>(tour)) {
            confirm->yesButton()->click();
            const auto settled = [&devices] { return !devices || !devices->busy(); };
            co_await waitFor(settled, 10s);
            co_await orvel::sleepFor(500ms);
            shot(tour, QStringLiteral("devices-after-removal"));
        }
    }
    if (devices) {
        devices->closeButton()->click();
    }
    co_await orvel::sleepFor(500ms);
}

// Diagnostics: the versions and the recent failures, then the report copied without secrets.
QCoro::Task<> diagnostics(Tour *tour) {
    QPointer<orvel::OrvelSettingsPage> settings =
        shown<orvel::OrvelSettingsPage>(tour, "settings-page");
    if (!settings) {
        fail(tour, QStringLiteral("the settings page is gone"));
        co_return;
    }
    tap(settings->diagnosticsEntry());
    co_await orvel::sleepFor(300ms);
    QPointer<orvel::DiagnosticsDialog> dialog = top<orvel::DiagnosticsDialog>(tour);
    const auto answered = [&dialog] {
        return !dialog || (dialog->failuresLoaded() &&
                           dialog->corePhase() != orvel::DiagnosticsDialog::CorePhase::running);
    };
    if (!dialog || !co_await waitFor(answered, 10s) || !dialog) {
        fail(tour, QStringLiteral("the diagnostics did not load"));
        co_return;
    }
    say(QStringLiteral("diagnostics: core %1").arg(dialog->coreText()));
    co_await orvel::sleepFor(300ms);
    shot(tour, QStringLiteral("diagnostics"));
    dialog->copyReport();
    const auto copied = [&dialog] { return !dialog || dialog->copied().isDone(); };
    co_await waitFor(copied, 10s);
    co_await orvel::sleepFor(400ms);
    shot(tour, QStringLiteral("diagnostics-copied"));
    if (dialog) {
        dialog->closeButton()->click();
    }
    co_await orvel::sleepFor(500ms);
}

// An optional update, put off; then a required one, which has no "Later"; then none again.
QCoro::Task<> updates(Tour *tour) {
    orvel::AppUpdateService &service = tour->container->appUpdateService();
    if (!co_await offerUpdate(tour, QStringLiteral("1.1.0"), QString())) {
        co_return;
    }
    co_await service.checkForUpdate();
    co_await orvel::sleepFor(600ms);
    shot(tour, QStringLiteral("update-optional"));
    click(tour, "updateLaterButton");
    co_await orvel::sleepFor(500ms);

    if (!co_await offerUpdate(tour, QStringLiteral("1.1.0"), QStringLiteral("1.1.0"))) {
        co_return;
    }
    co_await service.checkForUpdate();
    co_await orvel::sleepFor(600ms);
    shot(tour, QStringLiteral("update-required"));
    if (!co_await offerUpdate(tour, QString::fromUtf8(orvel::build::version()), QString())) {
        co_return;
    }
    co_await service.checkForUpdate();
    co_await orvel::sleepFor(500ms);
}

QCoro::Task<> signOut(Tour *tour) {
    using orvel::LumoApp;
    auto *settings = shown<orvel::OrvelSettingsPage>(tour, "settings-page");
    if (!settings) {
        fail(tour, QStringLiteral("the settings page is gone"));
        co_return;
    }
    settings->logoutButton()->click();
    co_await orvel::sleepFor(500ms);
    shot(tour, QStringLiteral("sign-out"));
    if (auto *confirm = top<orvel::ConfirmDialog>(tour)) {
        confirm->yesButton()->click();
    }
    if (!co_await waitFor([tour] { return tour->root->home() == LumoApp::Home::login; }, 15s)) {
        fail(tour, QStringLiteral("signing out failed"));
        co_return;
    }
    co_await orvel::sleepFor(600ms);
    shot(tour, QStringLiteral("signed-out"));
}

// The locations sheet: the search field a long list has, then a list that fails to load
// again, with its retry.
QCoro::Task<> searchAndRetry(Tour *tour) {
    QPointer<orvel::LocationsSheet> sheet = top<orvel::LocationsSheet>(tour);
    if (!sheet) {
        fail(tour, QStringLiteral("the locations sheet did not open"));
        co_return;
    }
    if (sheet->searchField()->isVisible()) {
        sheet->searchField()->setFocus();
        sheet->searchField()->setText(QStringLiteral("land"));
        co_await orvel::sleepFor(400ms);
        shot(tour, QStringLiteral("locations-search"));
        if (sheet) {
            sheet->searchField()->clear();
        }
    } else {
        say(QStringLiteral("fewer than nine locations: no search field (start the service with "
                           "--many-locations)"));
    }
    // The next server list fails; the list that loaded stays, with the reason and a retry.
    QJsonObject failNext{{"failNext", 1}};
    if (co_await postControl(tour, QStringLiteral("/dev/servers"), std::move(failNext)) != 204) {
        fail(tour, QStringLiteral("the service refused to fail the server list"));
        co_return;
    }
    co_await tour->container->vpnServers().loadServers();
    co_await orvel::sleepFor(500ms);
    shot(tour, QStringLiteral("locations-retry"));
    if (!sheet || !sheet->retryButton()) {
        fail(tour, QStringLiteral("the failed load shows no retry"));
        co_return;
    }
    sheet->retryButton()->click();
    const auto reloaded = [tour] {
        const orvel::VpnServersState &state = tour->container->vpnServers().state();
        return !state.isLoading && !state.error;
    };
    if (!co_await waitFor(reloaded, 10s)) {
        fail(tour, QStringLiteral("the retry did not load the list"));
        co_return;
    }
    co_await orvel::sleepFor(400ms);
}

QCoro::Task<> walk(Tour *tour) {
    using orvel::LumoApp;
    using orvel::VlessPhase;
    if (!co_await waitFor([tour] { return tour->root->home() == LumoApp::Home::login; }, 20s)) {
        say(QStringLiteral("the sign-in screen did not come up"));
        tour->failed = true;
        co_return;
    }
    co_await orvel::sleepFor(300ms);
    shot(tour, QStringLiteral("sign-in"));

    find<QLineEdit>(tour, "login-email")->setText(tour->email);
    find<QLineEdit>(tour, "login-password")->setText(tour->password);
    click(tour, "login-submit");
    if (!co_await waitFor([tour] { return tour->root->home() == LumoApp::Home::shell; }, 20s)) {
        say(QStringLiteral("signing in failed"));
        tour->failed = true;
        co_return;
    }
    co_await waitFor([tour] { return !tour->container->vpnServers().state().servers.isEmpty(); },
                     10s);
    co_await orvel::sleepFor(800ms);
    shot(tour, QStringLiteral("connection-idle"));

    click(tour, "open-locations");
    co_await orvel::sleepFor(700ms);
    shot(tour, QStringLiteral("locations"));
    co_await searchAndRetry(tour);
    tour->root->navigator()->popUntilFirst();
    co_await orvel::sleepFor(400ms);

    // The stand-in core carries no traffic, so the tour routes one application through the
    // tunnel: with split tunnelling the client does not probe the tunnel from inside.
    orvel::SplitTunnelConfig split;
    split.mode = orvel::SplitTunnelMode::selectedApps;
    split.type = orvel::SplitTunnelType::include;
#ifdef Q_OS_WIN
    const QString routed = QStringLiteral("C:\\Windows\\System32\\curl.exe");
#else
    const QString routed = QStringLiteral("/usr/bin/curl");
#endif
    split.selectedPackages.insert(routed);
    co_await tour->container->settingsController().updateSplitTunnel(split);
    say(QStringLiteral("routing: only %1 through the tunnel").arg(routed));

    click(tour, "vpn-power");
    if (!co_await waitFor(
            [tour] {
                const auto &state = tour->container->vlessController().state();
                return state.phase == VlessPhase::connected ||
                       (state.phase == VlessPhase::idle && state.error);
            },
            30s) ||
        tour->container->vlessController().state().phase != VlessPhase::connected) {
        say(QStringLiteral("connecting failed: %1")
                .arg(tour->container->vlessController().state().error.value_or("time-out")));
        shot(tour, QStringLiteral("connect-failed"));
        tour->failed = true;
        co_return;
    }
    co_await orvel::sleepFor(2500ms);
    shot(tour, QStringLiteral("connected"));
    // ORVEL_TOUR_UNTIL=connected: the short walk that the test run takes.
    if (qEnvironmentVariable("ORVEL_TOUR_UNTIL") == QLatin1String("connected")) {
        co_return;
    }

    co_await trayStates(tour);
    if (!tour->failed) {
        co_await settingsAndRouting(tour);
    }
    if (!tour->failed) {
        co_await devicesAndDns(tour);
    }
    if (!tour->failed) {
        co_await diagnostics(tour);
    }
    if (!tour->failed) {
        co_await updates(tour);
    }
    if (!tour->failed) {
        co_await signOut(tour);
    }
}

QCoro::Task<> run(Tour *tour) {
    co_await walk(tour);
    QApplication::exit(tour->failed ? 1 : 0);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: orvel-demo-tour OUTPUT_FOLDER EMAIL PASSWORD CONTROL_TOKEN_FILE\n");
        return 2;
    }
    orvel::installOrvelVpnTheme(app);
    Tour tour;
    tour.folder = QString::fromLocal8Bit(argv[1]);
    tour.email = QString::fromLocal8Bit(argv[2]);
    tour.password = QString::fromLocal8Bit(argv[3]);
    QFile tokenFile(QString::fromLocal8Bit(argv[4]));
    if (!tokenFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[4]);
        return 2;
    }
    tour.controlToken = tokenFile.readAll().trimmed();
    QDir().mkpath(tour.folder);

    // The real host (window, channel handler, core guard, tray) with the product's container
    // and screens inside, as the program runs them; only the walk is added.
    std::unique_ptr<orvel::AppContainer> container;
    orvel::host::HostApplication host(app.arguments().mid(5));
    host.start([&](const orvel::host::AppLaunch &launch) {
        orvel::AppContainer::Overrides overrides;
        overrides.windowChannel = launch.channel;
        container = std::make_unique<orvel::AppContainer>(std::move(overrides));
        container->sweepLeftovers();
        tour.root = new orvel::LumoApp(*container, orvel::productScreens(), launch.content);
        auto *layout = new QVBoxLayout(launch.content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tour.root);
        return [&container] { return container->shutdown(); };
    });
    tour.window = &host.window();
    tour.tray = &host.tray();
    tour.container = container.get();
    orvel::startDetached(run(&tour), "demo tour");
    const int code = app.exec();
    delete tour.root;
    container.reset();
    say(tour.failed ? QStringLiteral("the tour did not finish") : QStringLiteral("done"));
    return code;
}
