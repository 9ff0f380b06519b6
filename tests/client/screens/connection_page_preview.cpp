// Renders the connection page in its main states to PNG files for a look by eye:
//   QT_QPA_PLATFORM=offscreen connection-page-preview /tmp/connpage-
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "client/screens/vless_connection_page.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <memory>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// A painted three-stripe flag standing in for the downloaded images.
QWidget *paintedFlag(const QString &code, int size, qreal radius) {
    // Twice the pixels at a ratio of 2: a 24-unit flag gets 48 by 48 pixels, while the drawing
    // below stays in logical units.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    p.setClipPath(clip);
    // The colours derive from the code, so a country looks the same wherever it appears. A seed of
    // 1000 gives hues 280 (1000 % 360) and 142 (1000 / 7).
    const size_t seed = qHash(code);
    const QColor colors[3] = {QColor::fromHsv(int(seed % 360), 160, 200), QColor(240, 240, 240),
                              QColor::fromHsv(int((seed / 7) % 360), 180, 160)};
    for (int i = 0; i < 3; ++i) {
        // Each stripe is one unit too tall, so that the next overlaps it and no seam shows. At
        // size 30 they start at 0, 10 and 20, and the clip cuts the last one at 30.
        p.fillRect(QRectF(0, size * i / 3.0, size, size / 3.0 + 1), colors[i]);
    }
    // Painting must end before the pixmap is handed to the label.
    p.end();
    auto *label = new QLabel();
    label->setFixedSize(size, size);
    label->setPixmap(pixmap);
    return label;
}

VpnServersState servers() {
    VpnServersState state;
    state.servers = {
        {.id = "de", .countryCode = "de", .countryName = "Germany", .reserveRoute = {}},
        {.id = "nl", .countryCode = "nl", .countryName = "Netherlands", .reserveRoute = {}},
        {.id = "us",
         .countryCode = "us",
         .countryName = "United States of America (East Coast)",
         .reserveRoute = {}},
        {.id = "fi",
         .countryCode = "fi",
         .countryName = "Finland",
         .reserveRoute = ReserveRoute::reality},
    };
    // Not the first entry, so the pictures show a real selection and not a fallback to the top of
    // the list.
    state.selectedServerId = "nl";
    return state;
}

// One window with the page in it, driven from outside through `page` and `clock`. The clock is
// declared before the window and so outlives the page that uses it. An operation captures `this`,
// so a Scene must stay where it was built.
struct Scene {
    ManualClock clock;
    bool subscribed = true;
    std::unique_ptr<QWidget> window;
    OrvelNavigator *navigator;
    OrvelConnectionPage *page;

    Scene(const QString &language, bool subscribedNow) : subscribed(subscribedNow) {
        ConnectionPageOperations ops;
        // The operations finish without changing anything; what the page shows comes from
        // setConnection and setServers.
        ops.connectServer = [](QString, SplitTunnelConfig, QStringList) -> QCoro::Task<> {
            return sleepFor(0ms);
        };
        ops.disconnect = [] { return sleepFor(0ms); };
        ops.selectServer = [](QString) { return sleepFor(0ms); };
        ops.currentPhase = [] { return VlessPhase::idle; };
        SettingsState settings;
        // Enables the route that the Finland entry needs.
        settings.reserveRoutes = {ReserveRoute::reality};
        ops.currentSettings = [settings] { return settings; };
        ops.hasActiveSubscription = [this] { return subscribed; };
        ops.openAccessRenewal = [] {};
        ops.makeFlag = paintedFlag;
        window = std::make_unique<QWidget>();
        window->resize(380, 660);
        navigator = new OrvelNavigator(window.get());
        navigator->setGeometry(0, 0, 380, 660);
        page = new OrvelConnectionPage(ops, {}, servers(), clock, language);
        navigator->setHome(page);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) {
            qWarning("window not exposed");
        }
    }
    void shoot(const QString &path) {
        // Runs the event loop for a moment so that pending layout and painting are done before the
        // grab.
        QTest::qWait(80);
        window->grab().save(path);
    }
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    installOrvelVpnTheme(app);
    // The prefix is joined to the name as it is, giving "/tmp/connpage-en-idle.png", so a folder
    // must be passed with its trailing slash. Each language yields seven pictures.
    const QString prefix = argc > 1 ? QString::fromLocal8Bit(argv[1]) : "/tmp/connpage-";
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("ru")}) {
        const QString base = prefix + language + "-";
        {
            // One scene goes through these states in order, each step building on the last; the
            // block's end destroys its window before the next scene opens.
            Scene s(language, true);
            s.shoot(base + "idle.png");
            VlessConnection c;
            c.phase = VlessPhase::connecting;
            s.page->setConnection(c);
            s.shoot(base + "connecting.png");
            c.phase = VlessPhase::connected;
            c.connectedAt = s.clock.nowUtc().toLocalTime();
            s.page->setConnection(c);
            // 3723 seconds are 1 h 2 min 3 s, so hours, minutes and seconds all differ. The clock
            // moves only by hand, hence the explicit refresh of the timer.
            s.clock.advance(std::chrono::seconds(3723));
            s.page->timer()->refresh();
            s.shoot(base + "connected.png");
            s.page->openLocations();
            s.shoot(base + "sheet.png");
            // Closes the locations sheet, which would otherwise cover the error picture.
            s.navigator->popUntilFirst();
            // A fresh value drops the connected phase and start time, leaving only the error.
            c = VlessConnection{};
            c.error = "coreAdapterNotReady";
            s.page->setConnection(c);
            s.shoot(base + "error.png");
        }
        {
            Scene s(language, false);
            s.shoot(base + "unsubscribed.png");
        }
        {
            Scene s(language, true);
            // An empty list also has no selected id, so this covers the page and the sheet with
            // nothing to choose.
            VpnServersState empty;
            s.page->setServers(empty);
            s.page->openLocations();
            s.shoot(base + "sheet-empty.png");
        }
    }
    return 0;
}
