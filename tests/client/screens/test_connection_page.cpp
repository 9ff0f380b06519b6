/*
 * Drives the connection page and its locations sheet without a service or a VPN core. Clicks on
 * the page end up as text entries in the log of FakeControllers, and the tests compare that log,
 * order included. In the other direction a test pushes connection states and server lists into the
 * page, while phase, settings and subscription are read back by the page through callbacks. A
 * change to one of those fields therefore needs a setConnection() or rebuild() call after it. Time
 * comes from a ManualClock, and Harness ties the parts together.
 */
#include "client/screens/desktop_strings.h"
#include "client/screens/locations_sheet.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/screens/vless_connection_page.h"
#include "support/task_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <memory>

// Declared before any use: an optimising build instantiates the metatype at the first use.
Q_DECLARE_METATYPE(orvel::VpnServersState)
Q_DECLARE_METATYPE(std::optional<QString>)

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// With a route the item is a location reached through a backup route, which the page hides unless
// the settings switch that route on.
VpnServerItem server(QString id, QString code, QString name,
                     std::optional<ReserveRoute> route = std::nullopt) {
    return VpnServerItem{.id = std::move(id),
                         .countryCode = std::move(code),
                         .countryName = std::move(name),
                         .reserveRoute = route};
}

// The selected id is not checked against the list, so a test can pass a stale one such as "gone".
VpnServersState list(QList<VpnServerItem> servers, std::optional<QString> selected) {
    VpnServersState state;
    state.servers = std::move(servers);
    state.selectedServerId = std::move(selected);
    return state;
}

// Under default settings just de and nl are visible, as the websocket route of fi-ws is off. Tests
// that expect two rows from these three servers rely on that.
VpnServersState threeServers(std::optional<QString> selected = QStringLiteral("de")) {
    return list({server("de", "de", "Germany"), server("nl", "nl", "Netherlands"),
                 server("fi-ws", "fi", "Finland", ReserveRoute::websocket)},
                selected);
}

// The error is a string key, not a text. connectedAt stays unset, so a test of the timer has to
// fill it in itself.
VlessConnection inPhase(VlessPhase phase, std::optional<QString> error = std::nullopt) {
    VlessConnection c;
    c.phase = phase;
    c.error = std::move(error);
    return c;
}

// The controllers as the page sees them: every call is logged; the phase follows
// connect and disconnect as the real controller would.
struct FakeControllers {
    // Entries read "connect:<id>:<dns,dns>:<mode>", "select:<id>" and "disconnect". They are added
    // when a call starts, so their order is the order of the calls.
    QStringList log;
    // What currentPhase answers. It is separate from the connection handed to the page, and a test
    // that moves one usually has to move the other, as Harness::setPhase does.
    VlessPhase phase = VlessPhase::idle;
    SettingsState settings;
    bool subscribed = true;
    int renewals = 0;
    // True while the controller itself is ending a connection to start it again. It tells such a
    // disconnect from one the user asked for.
    bool recovering = false;
    int reloads = 0;

    // Goes no further than preparing and tells the page nothing. A test that needs a later phase
    // pushes it through setConnection.
    QCoro::Task<> connectServer(QString id, SplitTunnelConfig split, QStringList dns) {
        log << QStringLiteral("connect:%1:%2:%3").arg(id, dns.join(','), toName(split.mode));
        phase = VlessPhase::preparing;
        co_return;
    }
    QCoro::Task<> disconnect() {
        log << QStringLiteral("disconnect");
        // The pause makes the task really suspend, and the phase turns idle only after it. A
        // caller that reconnects without waiting for the end would still find the old phase.
        co_await sleepFor(5ms);
        phase = VlessPhase::idle;
    }
    QCoro::Task<> selectServer(QString id) {
        log << QStringLiteral("select:") + id;
        // Leaves a gap of 5 ms between the choice and what follows it. The test that closes the
        // sheet during a selection acts in that gap.
        co_await sleepFor(5ms);
    }

    // The callbacks hold a plain pointer to this object, so it must outlive the page that gets
    // them and must not be moved.
    ConnectionPageOperations operations() {
        ConnectionPageOperations ops;
        // These lambdas are no coroutines; they hand their arguments to a member function whose
        // frame keeps them. Captures of a coroutine lambda live in the lambda object instead, and
        // could be gone after a suspension.
        ops.connectServer = [this](QString id, SplitTunnelConfig split, QStringList dns) {
            return connectServer(std::move(id), std::move(split), std::move(dns));
        };
        ops.disconnect = [this] { return disconnect(); };
        ops.selectServer = [this](QString id) { return selectServer(std::move(id)); };
        ops.currentPhase = [this] { return phase; };
        ops.currentSettings = [this] { return settings; };
        ops.hasActiveSubscription = [this] { return subscribed; };
        ops.openAccessRenewal = [this] { ++renewals; };
        ops.recovering = [this] { return recovering; };
        ops.reloadServers = [this]() -> QCoro::Task<> {
            // Counted in the outer lambda, at the call itself and not when the task runs. The
            // inner coroutine captures nothing, so nothing can dangle in it.
            ++reloads;
            return []() -> QCoro::Task<> { co_return; }();
        };
        return ops;
    }
};

// Stands in for the cached flag image: remembers what it was made for.
QWidget *makeTestFlag(const QString &code, int size, qreal radius) {
    // Made without a parent; the page puts it into its own tree, where the tests find it by name.
    // Code and radius are kept as properties because a plain widget has no other place to read
    // them from.
    auto *flag = new QWidget();
    flag->setFixedSize(size, size);
    flag->setProperty("code", code);
    flag->setProperty("radius", radius);
    return flag;
}

// A page inside a navigator in a shown window, as the shell hosts it.
struct Harness {
    // The fake and the clock are used by the page and have to outlive it. Both are declared before
    // the window for that reason, and the destructor resets the window first as well.
    FakeControllers fake;
    ManualClock clock;
    // Neither pointer owns its widget: the navigator is a child of the window. After the window is
    // reset both of them dangle.
    OrvelNavigator *navigator = nullptr;
    OrvelConnectionPage *page = nullptr;
    std::unique_ptr<QWidget> window;

    Harness(VpnServersState servers, VlessConnection connection, bool subscribed = true,
            QString language = QStringLiteral("en")) {
        fake.subscribed = subscribed;
        // Set before the page is built, so currentPhase agrees with the connection the page starts
        // from.
        fake.phase = connection.phase;
        auto ops = fake.operations();
        ops.makeFlag = makeTestFlag;
        window = std::make_unique<QWidget>();
        window->resize(380, 660);
        navigator = new OrvelNavigator(window.get());
        navigator->setGeometry(0, 0, 380, 660);
        ConnectionPageTimings timings;
        // Short times keep the waits short: an error message goes after 150 ms, and the timer
        // reads the clock each 10 ms, well within the default patience of QTRY_COMPARE.
        timings.errorMessageDuration = 150ms;
        timings.timerTick = 10ms;
        page =
            new OrvelConnectionPage(ops, connection, std::move(servers), clock, language, timings);
        navigator->setHome(page);
        window->show();
        // The tests click at positions and check isVisible(), so the window has to be on screen
        // before they begin.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    ~Harness() {
        // The page goes while the fake and the clock are still there, as its callbacks point into
        // them. The events run below, before the remaining members are destroyed.
        window.reset();
        // Let pending flag lookups and deferred deletions finish.
        testing::pump(20ms);
    }
    void setPhase(VlessPhase phase) {
        // The fake changes first, because the page may ask for currentPhase while it handles the
        // new connection.
        fake.phase = phase;
        page->setConnection(inPhase(phase));
    }
    void waitForLog(qsizetype size) {
        // Waits for the expected number of calls and then 20 ms more, so that a surplus call gets
        // into the log before it is compared. For an expected size of 0 that extra time is all a
        // wrong call has to show up in.
        QTRY_COMPARE_WITH_TIMEOUT(fake.log.size(), size, 2000);
        testing::pump(20ms);
    }
};

QString en(const char *key) {
    return DesktopStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

// Joins the default servers in the way the fake logs them, so a change of the defaults doesn't
// break the expected entries.
QString expectedDns() {
    return SettingsState{}.protocol.dnsServers().join(',');
}

} // namespace

// Keeps no state between tests: each test that needs a page builds one on its stack, with its own
// fake and clock.
class TestConnectionPage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installOrvelVpnTheme(*qApp); }

    void elapsedTimeIsMinutesAndSecondsClamped_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("shown");
        QTest::newRow("start") << qint64(0) << "00:00";
        QTest::newRow("under a minute") << qint64(59) << "00:59";
        // Minutes do not roll over into hours: 3723 s is 62 * 60 + 3, shown as 62:03.
        QTest::newRow("an hour and more") << qint64(3723) << "62:03";
        // A start that lies in the future gives zero, not a negative time.
        QTest::newRow("clock set back") << qint64(-3600) << "00:00";
        // The upper bound is 100 days: 100 * 24 * 60 = 144000 minutes. Unclamped, 9'000'000 s
        // would read 150000:00.
        QTest::newRow("past 100 days") << qint64(9'000'000) << "144000:00";
    }
    void elapsedTimeIsMinutesAndSecondsClamped() {
        QFETCH(qint64, seconds);
        QFETCH(QString, shown);
        const QDateTime at(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
        QCOMPARE(formatConnectionElapsed(at, at.addSecs(seconds)), shown);
        // A local connectedAt against the clock's UTC time.
        QCOMPARE(formatConnectionElapsed(at.toLocalTime(), at.addSecs(seconds)), shown);
    }

    // The search finds a location by its shown name or its country's names in the language.
    void searchMatchesNamesOfTheLanguage_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");
        // Blanks alone count as no query, and then each location matches.
        QTest::newRow("empty query") << "de"
                                     << "Germany"
                                     << "en"
                                     << "  " << true;
        QTest::newRow("shown name, any case") << "de"
                                              << "Germany"
                                              << "ru"
                                              << "gERM" << true;
        QTest::newRow("Russian name") << "de"
                                      << "Germany"
                                      << "ru"
                                      << "Герм" << true;
        // The names of a country are looked up in the language in use only, so a Russian query
        // finds nothing in an English client. The shown name is searched in both.
        QTest::newRow("Russian name, not in English") << "de"
                                                      << "Germany"
                                                      << "en"
                                                      << "Герм" << false;
        // A country can have further names besides the shown one; "holland" is no part of
        // "Netherlands" and still matches.
        QTest::newRow("everyday name") << "nl"
                                       << "Netherlands"
                                       << "en"
                                       << "holland" << true;
        QTest::newRow("everyday Russian name") << "by"
                                               << "Belarus"
                                               << "ru"
                                               << "белорусс" << true;
        QTest::newRow("ё in the name, е typed") << "ae"
                                                << "UAE"
                                                << "ru"
                                                << "объединенные" << true;
        // The lookup of names by country code ignores the case of the code, while the query is
        // lower case here.
        QTest::newRow("code in upper case") << "US"
                                            << "United States"
                                            << "ru"
                                            << "сша" << true;
        // Without names for the code the shown text is all there is to search, and it is not
        // transliterated: "атлант" does not find "Atlantis".
        QTest::newRow("unknown code: the shown name only") << "zz"
                                                           << "Atlantis"
                                                           << "ru"
                                                           << "атлант" << false;
        // A location with an empty name is shown by its code, so the code is what the search must
        // find.
        QTest::newRow("no name: the code as shown") << "fi"
                                                    << ""
                                                    << "en"
                                                    << "FI" << true;
        QTest::newRow("no match") << "fr"
                                  << "France"
                                  << "en"
                                  << "germany" << false;
    }
    void searchMatchesNamesOfTheLanguage() {
        QFETCH(QString, code);
        QFETCH(QString, shown);
        QFETCH(QString, language);
        QFETCH(QString, query);
        QFETCH(bool, found);
        const VpnServerItem server{.id = "x", .countryCode = code, .countryName = shown};
        QCOMPARE(LocationsSheet::matchesQuery(server, query, language), found);
    }

    void timerFollowsTheClockWhileShown() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        VlessConnection connected = inPhase(VlessPhase::connected);
        // Local time on purpose, while the clock gives UTC. The timer has to compare moments and
        // must not show the zone offset as elapsed time.
        connected.connectedAt = h.clock.nowUtc().toLocalTime();
        // Set by hand and not with setPhase, which would push a connection without connectedAt.
        h.fake.phase = VlessPhase::connected;
        h.page->setConnection(connected);
        ConnectionTimer *timer = h.page->timer();
        QVERIFY(timer->isVisible());
        QCOMPARE(timer->text(), QStringLiteral("00:00"));
        h.clock.advance(std::chrono::seconds(3723));
        QTRY_COMPARE(timer->text(), QStringLiteral("62:03"));
        // The clock now stands 3723 - 7200 = -3477 s from the start. The display is clamped to
        // zero, but the timer has to keep ticking, as the connection is still up.
        h.clock.setNow(h.clock.nowUtc().addSecs(-7200));
        QTRY_COMPARE(timer->text(), QStringLiteral("00:00"));
        QVERIFY(timer->ticking());

        // Leaving the connected phase must stop the ticking and not just hide the label; the
        // status text takes its place.
        h.setPhase(VlessPhase::disconnecting);
        QVERIFY(!timer->isVisible());
        QVERIFY(!timer->ticking());
        QCOMPARE(h.page->findChild<QLabel *>("connection-status")->text(), en("disconnecting"));
        h.setPhase(VlessPhase::connecting);
        QCOMPARE(h.page->findChild<QLabel *>("connection-status")->text(), en("connecting"));
    }

    // Phase and look travel through the table as int and are cast back in the test. The two text
    // columns differ where the visible caption names the action and the accessible name gives the
    // state.
    void powerButtonLookAndLabels_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("look");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("accessible");
        using L = OrvelPowerButton::Look;
        QTest::newRow("idle") << int(VlessPhase::idle) << true << true << int(L::neutral) << false
                              << en("connect") << en("connect");
        // While busy the caption says what a press does; a screen reader hears the state.
        QTest::newRow("preparing") << int(VlessPhase::preparing) << true << true << int(L::neutral)
                                   << true << en("cancel") << en("connecting");
        QTest::newRow("connecting") << int(VlessPhase::connecting) << true << true
                                    << int(L::neutral) << true << en("cancel") << en("connecting");
        QTest::newRow("connected")
            << int(VlessPhase::connected) << true << true << int(L::connected) << false
            << en("disconnect") << en("disconnect");
        // Disconnecting reads as such, with the ring turning, never as a dead "Connect".
        QTest::newRow("disconnecting")
            << int(VlessPhase::disconnecting) << true << false << int(L::neutral) << true
            << en("disconnecting") << en("disconnecting");
        // The phase is idle as in the first row; the missing subscription alone dims and disables
        // the button, and its texts stay the same.
        QTest::newRow("not subscribed") << int(VlessPhase::idle) << false << false << int(L::dimmed)
                                        << false << en("connect") << en("connect");
    }
    void powerButtonLookAndLabels() {
        QFETCH(int, phase);
        QFETCH(bool, subscribed);
        Harness h(threeServers(), inPhase(VlessPhase(phase)), subscribed);
        OrvelPowerButton *power = h.page->findChild<OrvelPowerButton *>("vpn-power");
        QVERIFY(power);
        // QTEST compares with the column of the given name in the current row, so these columns
        // need no QFETCH.
        QTEST(power->isEnabled(), "enabled");
        QTEST(int(power->look()), "look");
        QTEST(power->busy(), "busy");
        QTEST(power->caption(), "caption");
        QTEST(power->accessibleName(), "accessible");
    }

    void powerButtonActions_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<VpnServersState>("servers");
        QTest::addColumn<QStringList>("calls");
        // Built by the same pattern as in FakeControllers::connectServer; allTraffic is the split
        // mode of default settings.
        const QString connectDe = "connect:de:" + expectedDns() + ":allTraffic";
        QTest::newRow("idle connects the selection")
            << int(VlessPhase::idle) << true << threeServers() << QStringList{connectDe};
        // "gone" is in no list, so the page shows the first visible server, de. That choice is
        // stored before connecting, so the selection and the connection name the same server.
        QTest::newRow("idle with a stale selection selects the shown server first")
            << int(VlessPhase::idle) << true << threeServers("gone")
            << QStringList{"select:de", connectDe};
        // fi-ws is in the list but its route is off under default settings. It is treated like a
        // stale id and gives the same two calls.
        QTest::newRow("hidden backup route selected falls back to the first visible")
            << int(VlessPhase::idle) << true << threeServers("fi-ws")
            << QStringList{"select:de", connectDe};
        QTest::newRow("connecting cancels")
            << int(VlessPhase::connecting) << true << threeServers() << QStringList{"disconnect"};
        QTest::newRow("connected disconnects")
            << int(VlessPhase::connected) << true << threeServers() << QStringList{"disconnect"};
        QTest::newRow("disconnecting does nothing")
            << int(VlessPhase::disconnecting) << true << threeServers() << QStringList{};
        QTest::newRow("not subscribed does nothing")
            << int(VlessPhase::idle) << false << threeServers() << QStringList{};
    }
    void powerButtonActions() {
        QFETCH(int, phase);
        QFETCH(bool, subscribed);
        QFETCH(VpnServersState, servers);
        QFETCH(QStringList, calls);
        Harness h(servers, inPhase(VlessPhase(phase)), subscribed);
        QTest::mouseClick(h.page->powerButton(), Qt::LeftButton);
        h.waitForLog(calls.size());
        QCOMPARE(h.fake.log, calls);
        // Whatever the press did, it must not have opened the sheet; the navigator still holds the
        // page alone.
        QCOMPARE(h.navigator->depth(), 1);
    }

    // With no server to connect to, a press on the power button opens the sheet so that the user
    // can choose. The list is still loading here, and neither opening nor closing the sheet may
    // call a controller.
    void powerWithoutServersOpensTheSheet() {
        VpnServersState loading;
        loading.isLoading = true;
        Harness h(loading, inPhase(VlessPhase::idle));
        QCOMPARE(h.page->findChild<OrvelElidedLabel *>("location-card-text")->fullText(),
                 en("selectLocation"));
        QTest::mouseClick(h.page->powerButton(), Qt::LeftButton);
        QCOMPARE(h.navigator->depth(), 2);
        LocationsSheet *sheet = h.page->sheet();
        QVERIFY(sheet);
        QCOMPARE(h.navigator->top(), sheet);
        QCOMPARE(sheet->body(), LocationsSheet::Body::loading);
        testing::pump(20ms);
        // The expected height is a share of the 660 pixels of the window; one pixel of difference
        // is left for rounding.
        QVERIFY(qAbs(sheet->height() - qRound(660 * LocationsSheet::kHeightFactor)) <= 1);
        QVERIFY(h.fake.log.isEmpty());

        QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        QTRY_COMPARE(h.navigator->depth(), 1);
        // The navigator drops its level before the widget is deleted, so sheet() may turn null a
        // little later and has to be waited for.
        QTRY_VERIFY(!h.page->sheet());
        QVERIFY(h.fake.log.isEmpty());
    }

    void openSheetFollowsTheList() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        h.page->openLocations();
        LocationsSheet *sheet = h.page->sheet();
        QVERIFY(sheet);
        // Two of the three: fi-ws is hidden. After Sweden is appended as the fourth server the
        // visible rows are de, nl and se, which puts se at index 2.
        QCOMPARE(sheet->rows().size(), 2);
        VpnServersState more = threeServers("nl");
        more.servers.append(server("se", "se", "Sweden"));
        h.page->setServers(more);
        QCOMPARE(sheet->rows().size(), 3);
        QCOMPARE(sheet->rows()[1]->property("selected").toBool(), true);
        QCOMPARE(sheet->rows()[2]->property("serverId").toString(), QStringLiteral("se"));
        // A connection change rebuilds the rows too (what a tap compares against).
        h.setPhase(VlessPhase::connected);
        // The rows are asked for again each time, because a rebuild replaces them while the sheet
        // itself stays the same object.
        QCOMPARE(sheet->rows().size(), 3);
    }

    void sheetRows() {
        SettingsState withWebsocket;
        withWebsocket.reserveRoutes = {ReserveRoute::websocket};
        Harness h(threeServers("nl"), inPhase(VlessPhase::connected));
        // Settings are read through a callback, so changing them in the fake has no effect on the
        // page until rebuild().
        h.fake.settings = withWebsocket;
        h.page->rebuild();
        h.page->openLocations();
        LocationsSheet *sheet = h.page->sheet();
        QVERIFY(sheet);
        const auto rows = sheet->rows();
        QCOMPARE(rows.size(), 3);
        const QStringList ids{"de", "nl", "fi-ws"};
        const QStringList codes{"de", "nl", "fi"};
        for (int i = 0; i < rows.size(); ++i) {
            OrvelTapSurface *row = rows[i];
            const bool selected = ids[i] == "nl";
            QCOMPARE(row->property("serverId").toString(), ids[i]);
            QCOMPARE(row->property("selected").toBool(), selected);
            QCOMPARE(row->findChild<OrvelGlyph *>("location-mark")->kind(),
                     selected ? OrvelGlyph::Kind::check : OrvelGlyph::Kind::circle);
            QCOMPARE(row->backgroundColor(),
                     orvelColor(selected ? OrvelPalette::selectedTile : OrvelPalette::surface));
            QWidget *flag = row->findChild<QWidget *>("location-flag");
            QVERIFY(flag);
            QCOMPARE(flag->property("code").toString(), codes[i]);
            QCOMPARE(flag->size(), QSize(40, 40));
            QCOMPARE(flag->property("radius").toReal(), 11.0);
            // Rows stay tappable in every phase.
            QVERIFY(row->isEnabled());
            QVERIFY(row->tappable());
            auto *route = row->findChild<OrvelElidedLabel *>("location-route");
            // Only a location with a backup route has the second line that names it; for the
            // others the label must not exist at all.
            QCOMPARE(bool(route), ids[i] == "fi-ws");
            if (route) {
                QCOMPARE(route->fullText(), reserveRouteLabel(ReserveRoute::websocket));
            }
        }
        testing::pump(20ms);
        // QRect::bottom() is the last pixel inside the rectangle, hence the extra 1. A row at 0
        // with height 60 has its bottom at 59, and with the next row at 70 the gap is 70 - 59 - 1
        // = 10.
        QCOMPARE(rows[1]->geometry().top() - rows[0]->geometry().bottom() - 1,
                 LocationsSheet::kRowSpacing);

        // Switching the backup route off hides it from the sheet.
        h.fake.settings = SettingsState{};
        h.page->rebuild();
        // Read from the sheet and not from the list taken above, whose pointers belong to the rows
        // before the rebuild.
        QCOMPARE(sheet->rows().size(), 2);
    }

    void sheetEmptyBody_data() {
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("no servers") << std::optional<QString>() << en("noActiveServers");
        QTest::newRow("load failed") << std::optional<QString>("loadError") << en("loadError");
        // A key without an entry in the strings is shown as it stands, so a new kind of error
        // still leaves something to read.
        QTest::newRow("unknown key")
            << std::optional<QString>("brandNewKey") << QStringLiteral("brandNewKey");
    }
    void sheetEmptyBody() {
        QFETCH(std::optional<QString>, error);
        VpnServersState empty;
        empty.error = error;
        Harness h(empty, inPhase(VlessPhase::idle));
        h.page->openLocations();
        QVERIFY(h.page->sheet());
        QCOMPARE(h.page->sheet()->body(), LocationsSheet::Body::empty);
        QTEST(h.page->sheet()->emptyText(), "text");
        QVERIFY(h.page->sheet()->findChild<OrvelMark *>());
        // A failed load can be asked for again from the sheet; no servers at all cannot.
        auto *retry = h.page->sheet()->findChild<QAbstractButton *>("locations-retry");
        // The button depends on the error alone. An empty list that loaded without one gives no
        // reason to ask again.
        QCOMPARE(bool(retry), bool(error));
        if (retry) {
            QCOMPARE(retry->accessibleName(), en("retry"));
            retry->click();
            QTRY_COMPARE(h.fake.reloads, 1);
        }
    }

    void sheetTaps_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("tapped");
        QTest::addColumn<QStringList>("calls");
        const QString tail = ":" + expectedDns() + ":allTraffic";
        // The choice is stored even when it changes nothing; what is left out is the connect.
        QTest::newRow("idle, the selected one only closes")
            << int(VlessPhase::idle) << "de" << QStringList{"select:de"};
        QTest::newRow("idle, another one connects")
            << int(VlessPhase::idle) << "nl" << QStringList{"select:nl", "connect:nl" + tail};
        // Once a connection is up or on its way, a tap means a restart, even on the same location.
        // The old connection has to be ended before the new one starts, so the order of the three
        // entries matters.
        QTest::newRow("connected, the same one reconnects")
            << int(VlessPhase::connected) << "de"
            << QStringList{"select:de", "disconnect", "connect:de" + tail};
        QTest::newRow("connecting, another one reconnects")
            << int(VlessPhase::connecting) << "nl"
            << QStringList{"select:nl", "disconnect", "connect:nl" + tail};
    }
    void sheetTaps() {
        QFETCH(int, phase);
        QFETCH(QString, tapped);
        QFETCH(QStringList, calls);
        Harness h(threeServers(), inPhase(VlessPhase(phase)));
        h.page->openLocations();
        LocationsSheet *sheet = h.page->sheet();
        QVERIFY(sheet);
        OrvelTapSurface *row = nullptr;
        for (OrvelTapSurface *r : sheet->rows()) {
            if (r->property("serverId").toString() == tapped) {
                row = r;
            }
        }
        QVERIFY(row);
        QTest::mouseClick(row, Qt::LeftButton);
        // Selecting and disconnecting take 5 ms each in the fake, so the log fills up some time
        // after the click.
        h.waitForLog(calls.size());
        QCOMPARE(h.fake.log, calls);
        QTRY_COMPARE(h.navigator->depth(), 1);
    }

    void sheetClosedDuringSelectionConnectsNothing() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        h.page->openLocations();
        // Logs "select:nl" and then hangs in the pause of the fake, so the click below reaches the
        // sheet while the selection is still running.
        h.page->sheet()->tapServer("nl");
        // A tap beside the sheet: its route is hidden now and deleted later.
        QTest::mouseClick(h.page->sheet()->parentWidget(), Qt::LeftButton, {}, QPoint(190, 40));
        QCOMPARE(h.navigator->depth(), 1);
        h.waitForLog(1);
        // Longer than the 5 ms of the selection, so its continuation has had time to run. If it
        // still connected after the sheet was closed, the entry would be in the log by now.
        testing::pump(30ms);
        QCOMPARE(h.fake.log, QStringList{"select:nl"});
    }

    void failuresShowTheirTextEachTime() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        QCOMPARE(h.page->errorMessage(), QString());
        // The step through preparing marks a new attempt. The message belongs to the end of an
        // attempt, not to each state that carries an error.
        h.page->setConnection(inPhase(VlessPhase::preparing));
        h.page->setConnection(inPhase(VlessPhase::idle, QStringLiteral("coreAdmin")));
        QCOMPARE(h.page->errorMessage(), en("coreAdmin"));
        QVERIFY(h.page->findChild<QFrame *>("connection-error")->isVisible());
        // No state is pushed here; the message goes by itself after the 150 ms set in Harness.
        QTRY_COMPARE(h.page->errorMessage(), QString());

        // A state that keeps the same error shows nothing new.
        h.page->setConnection(inPhase(VlessPhase::idle, QStringLiteral("coreAdmin")));
        // The last state already carried this key and no attempt lies between, so a repeated push
        // must not bring the old message back.
        QCOMPARE(h.page->errorMessage(), QString());

        // The next failed connect with the same key shows it again.
        h.page->setConnection(inPhase(VlessPhase::preparing));
        h.page->setConnection(inPhase(VlessPhase::disconnecting));
        // The attempt may pass through disconnecting on its way to idle; the error still counts as
        // new, since preparing came before it.
        h.page->setConnection(inPhase(VlessPhase::idle, QStringLiteral("coreAdmin")));
        QCOMPARE(h.page->errorMessage(), en("coreAdmin"));

        // A different key replaces the message at once; an unknown key shows as it stands.
        h.page->setConnection(inPhase(VlessPhase::idle, QStringLiteral("brandNewKey")));
        // No attempt lies between this state and the last one; the change of key is enough.
        QCOMPARE(h.page->errorMessage(), QStringLiteral("brandNewKey"));
    }

    void withoutSubscription() {
        Harness h(threeServers(), inPhase(VlessPhase::idle), false);
        QWidget *banner = h.page->findChild<QWidget *>("subscription-banner");
        QVERIFY(banner && banner->isVisible());
        QCOMPARE(h.page->findChild<OrvelElidedLabel *>("location-card-text")->fullText(),
                 en("locationsDisabled"));
        QVERIFY(!h.page->findChild<QWidget *>("location-card-flag"));
        QTest::mouseClick(h.page->locationCard(), Qt::LeftButton);
        QTest::mouseClick(h.page->powerButton(), Qt::LeftButton);
        testing::pump(20ms);
        // Neither click may have any effect without a subscription: no sheet, and an empty log.
        QCOMPARE(h.navigator->depth(), 1);
        QVERIFY(h.fake.log.isEmpty());
        QTest::mouseClick(h.page->findChild<QAbstractButton *>("renew-subscription"),
                          Qt::LeftButton);
        QCOMPARE(h.fake.renewals, 1);

        // The subscription comes back: the banner goes, the card names the server.
        h.fake.subscribed = true;
        // The page reads the subscription through a callback and has to be told to look again. The
        // banner is hidden by this and not deleted, so the pointer from above can still be
        // checked.
        h.page->rebuild();
        QVERIFY(!banner->isVisible());
        QCOMPARE(h.page->findChild<OrvelElidedLabel *>("location-card-text")->fullText(),
                 QStringLiteral("Germany"));
        QCOMPARE(h.page->locationCard()->accessibleName(), QStringLiteral("Germany"));
        QWidget *flag = h.page->findChild<QWidget *>("location-card-flag");
        QVERIFY(flag && flag->isVisible());
        QCOMPARE(flag->property("code").toString(), QStringLiteral("de"));
        QCOMPARE(flag->size(), QSize(42, 42));
        QCOMPARE(flag->property("radius").toReal(), 13.0);
        QTest::mouseClick(h.page->locationCard(), Qt::LeftButton);
        QCOMPARE(h.navigator->depth(), 2);
    }

    void serverInUseStaysShownWhileItsRouteIsOff() {
        // Connected through a backup route that has since been switched off.
        Harness h(threeServers("fi-ws"), inPhase(VlessPhase::connected));
        // While the connection is up the page goes on naming the server it uses, though its route
        // is off and the sheet would hide it.
        QCOMPARE(h.page->shownServer()->id, QStringLiteral("fi-ws"));
        QCOMPARE(h.page->findChild<OrvelElidedLabel *>("location-card-text")->fullText(),
                 QStringLiteral("Finland"));
        // With the connection gone the usual rule returns: a hidden selection gives way to the
        // first visible server.
        h.setPhase(VlessPhase::idle);
        QCOMPARE(h.page->shownServer()->id, QStringLiteral("de"));
    }

    void russianTexts() {
        Harness h(threeServers(), inPhase(VlessPhase::idle), false, QStringLiteral("ru"));
        const DesktopStrings ru(QStringLiteral("ru"));
        QCOMPARE(h.page->findChild<OrvelElidedLabel *>("location-card-text")->fullText(),
                 ru.text("locationsDisabled"));
        QCOMPARE(h.page->powerButton()->caption(), ru.text("connect"));
        // The language changes on the live page, and the texts already on it have to follow
        // without a new page.
        h.page->setLanguage(QStringLiteral("en"));
        QCOMPARE(h.page->powerButton()->caption(), en("connect"));
    }

    void worksWithoutANavigator() {
        // The window is declared last and so is destroyed first, together with its child page,
        // while the fake and the clock behind the callbacks still exist.
        FakeControllers fake;
        ManualClock clock;
        auto ops = fake.operations();
        ops.makeFlag = makeTestFlag;
        QWidget window;
        window.resize(380, 660);
        auto *page = new OrvelConnectionPage(ops, inPhase(VlessPhase::idle), threeServers(), clock,
                                             "en", {}, &window);
        page->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Without a navigator round it the page has to show the sheet and take it away again by
        // itself.
        page->openLocations();
        QVERIFY(page->sheet());
        QVERIFY(page->sheet()->isVisible());
        QTest::mouseClick(page->sheet()->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!page->sheet());
    }

    // The controller ends a stalled connection and starts it again by itself: the page says
    // so all the way and goes on with the session's timer; a disconnect the user asked for
    // reads as disconnecting and starts no session.
    void automaticReconnectKeepsTheSession() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        VlessConnection connected = inPhase(VlessPhase::connected);
        const QDateTime start = h.clock.nowUtc().toLocalTime();
        connected.connectedAt = start;
        h.fake.phase = VlessPhase::connected;
        h.page->setConnection(connected);
        h.clock.advance(std::chrono::seconds(125));
        QTRY_COMPARE(h.page->timer()->text(), QStringLiteral("02:05"));

        // Set before the phase changes: the page asks for it while handling disconnecting, and
        // that is where a reconnect is told from a disconnect by the user.
        h.fake.recovering = true;
        OrvelPowerButton *power = h.page->powerButton();
        for (const VlessPhase phase : {VlessPhase::disconnecting, VlessPhase::idle}) {
            h.setPhase(phase);
            QVERIFY(h.page->reconnecting());
            QCOMPARE(power->accessibleName(), en("reconnecting"));
            QVERIFY(power->busy());
        }
        // The controller no longer reports recovery in these two phases. The page has to remember
        // that it is reconnecting until the connection is up again.
        h.fake.recovering = false;
        for (const VlessPhase phase : {VlessPhase::preparing, VlessPhase::connecting}) {
            h.setPhase(phase);
            QCOMPARE(power->accessibleName(), en("reconnecting"));
            QCOMPARE(h.page->findChild<QLabel *>("connection-status")->text(), en("reconnecting"));
        }
        VlessConnection again = inPhase(VlessPhase::connected);
        // The new connection starts 125 s after the first. Counted from here the timer would show
        // 00:00; it must show 02:05, because the session keeps its first start.
        again.connectedAt = h.clock.nowUtc().toLocalTime();
        h.fake.phase = VlessPhase::connected;
        h.page->setConnection(again);
        QVERIFY(!h.page->reconnecting());
        QTRY_COMPARE(h.page->timer()->text(), QStringLiteral("02:05"));
        QCOMPARE(power->accessibleName(), en("disconnect"));

        // The user's own disconnect.
        h.setPhase(VlessPhase::disconnecting);
        // recovering is false now, so the same phase as before ends the session instead of
        // carrying it on.
        QVERIFY(!h.page->reconnecting());
        QCOMPARE(power->accessibleName(), en("disconnecting"));
        QCOMPARE(power->caption(), en("disconnecting"));
        h.setPhase(VlessPhase::idle);
        QCOMPARE(power->accessibleName(), en("connect"));
        // The clock has not moved since this connectedAt, so a new session begins at 00:00. An old
        // start that was kept would show 02:05 again.
        h.page->setConnection(again);
        QTRY_COMPARE(h.page->timer()->text(), QStringLiteral("00:00"));
    }

    // The failure message never covers the location card, reads as an error and closes.
    void failureMessageLeavesTheCardFree() {
        Harness h(threeServers(), inPhase(VlessPhase::idle));
        h.page->setConnection(inPhase(VlessPhase::idle, QStringLiteral("coreTunnelTraffic")));
        QVERIFY(h.page->errorBox()->isVisible());
        QCOMPARE(h.page->errorBox()->property("orvelRole").toString(),
                 QString::fromLatin1(OrvelRole::snackBarError));
        // Strictly above: the last pixel row of the message lies over the first one of the card,
        // so the two can't overlap.
        QVERIFY(h.page->errorBox()->geometry().bottom() < h.page->locationCard()->geometry().top());
        auto *close = h.page->errorBox()->findChild<QAbstractButton *>("connection-error-close");
        QCOMPARE(close->accessibleName(), en("close"));
        // The close button must clear the message at once, without waiting for its time to run
        // out.
        close->click();
        QVERIFY(h.page->errorMessage().isEmpty());
    }
};

QTEST_MAIN(TestConnectionPage)
#include "test_connection_page.moc"
