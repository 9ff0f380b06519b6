// The demo's walk through the client on a virtual display: the product's own container and
// screens against the local development service and the stand-in core, a picture of each
// screen saved on the way. Usage: orvel-demo-tour OUTPUT_FOLDER EMAIL PASSWORD

#include "client/core/async.h"
#include "client/screens/app_screens.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "host/host_application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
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
    int shots = 0;
    bool failed = false;
};

void say(const QString &text) {
    std::printf("tour: %s\n", qPrintable(text)), std::fflush(stdout);
}

void shot(Tour *tour, const QString &name) {
    const QString file =
        QDir(tour->folder)
            .filePath(
                QStringLiteral("%1-%2.png").arg(++tour->shots, 2, 10, QLatin1Char('0')).arg(name));
    tour->window->grab().save(file);
    say(QStringLiteral("saved %1").arg(file));
}

QCoro::Task<bool> waitFor(std::function<bool()> condition, std::chrono::milliseconds limit) {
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
    tour->root->navigator()->popUntilFirst();
    co_await orvel::sleepFor(400ms);

    // The stand-in core carries no traffic, so the tour routes one application through the
    // tunnel: with split tunnelling the client does not probe the tunnel from inside.
    orvel::SplitTunnelConfig split;
    split.mode = orvel::SplitTunnelMode::selectedApps;
    split.type = orvel::SplitTunnelType::include;
    split.selectedPackages.insert(QStringLiteral("/usr/bin/curl"));
    co_await tour->container->settingsController().updateSplitTunnel(split);
    say(QStringLiteral("routing: only /usr/bin/curl through the tunnel"));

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

    click(tour, "open-settings");
    co_await orvel::sleepFor(700ms);
    shot(tour, QStringLiteral("settings"));
    click(tour, "open-routing");
    co_await orvel::sleepFor(700ms);
    shot(tour, QStringLiteral("routing"));
    click(tour, "page-back");
    co_await orvel::sleepFor(500ms);
    click(tour, "page-back");
    co_await orvel::sleepFor(700ms);

    click(tour, "vpn-power");
    co_await waitFor(
        [tour] { return tour->container->vlessController().state().phase == VlessPhase::idle; },
        15s);
    co_await orvel::sleepFor(500ms);
    shot(tour, QStringLiteral("disconnected"));
}

QCoro::Task<> run(Tour *tour) {
    co_await walk(tour);
    QApplication::exit(tour->failed ? 1 : 0);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvel-demo-tour OUTPUT_FOLDER EMAIL PASSWORD\n");
        return 2;
    }
    orvel::installOrvelVpnTheme(app);
    Tour tour;
    tour.folder = QString::fromLocal8Bit(argv[1]);
    tour.email = QString::fromLocal8Bit(argv[2]);
    tour.password = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(tour.folder);

    // The real host (window, channel handler, core guard, tray) with the product's container
    // and screens inside, as the program runs them; only the walk is added.
    std::unique_ptr<orvel::AppContainer> container;
    orvel::host::HostApplication host(app.arguments().mid(4));
    host.start([&](const orvel::host::AppLaunch &launch) {
        orvel::AppContainer::Overrides overrides;
        overrides.windowChannel = launch.channel;
        container = std::make_unique<orvel::AppContainer>(std::move(overrides));
        tour.root = new orvel::LumoApp(*container, orvel::productScreens(), launch.content);
        auto *layout = new QVBoxLayout(launch.content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tour.root);
    });
    tour.window = &host.window();
    tour.container = container.get();
    orvel::startDetached(run(&tour), "demo tour");
    const int code = app.exec();
    delete tour.root;
    container.reset();
    say(tour.failed ? QStringLiteral("the tour did not finish") : QStringLiteral("done"));
    return code;
}
