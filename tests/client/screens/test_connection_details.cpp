// What the connection page tells of a connection that is up, and what the locations sheet shows
// beside each location (latency, search, retry), on the real container against the development
// service and the stand-in core, in both languages, with the keyboard and a screen reader.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/screens/desktop_strings.h"
#include "client/screens/locations_sheet.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/screens/vless_connection_page.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {

// Looks a key up in the strings of one language. Expected texts are taken from the table by key,
// so the tests check which string is shown and survive a change of its wording.
QString text(const QString &language, const char *key) {
    return DesktopStrings(language).text(QString::fromLatin1(key));
}

// Ten more locations after the fixture's two (Germany, Netherlands): twelve in all. Latencies
// as the service sends them; 0 sends none, and two are values no round trip has.
void addManyLocations(dev::DevService &service) {
    // ping is a plain int so that the table stays short; 0 stands for "send no latency". The
    // values -4 and 70000 go out as they are, so it is the client that has to leave them out.
    const struct {
        const char *id, *code, *name;
        int ping;
    } more[] = {
        {"at-1", "at", "Austria", 31},     {"be-1", "be", "Belgium", 37},
        {"ee-1", "ee", "Estonia", 0},      {"fr-1", "fr", "France", 39},
        {"it-1", "it", "Italy", -4},       {"lt-1", "lt", "Lithuania", 70000},
        {"ch-1", "ch", "Switzerland", 22}, {"us-1", "us", "United States", 96},
        {"fi-1", "fi", "Finland", 41},     {"ru-1", "ru", "Russia", 12},
    };
    // Austria's 31 goes out as 31, while Estonia's 0 becomes nullopt, which is a location without
    // a latency and not one with a latency of zero.
    for (const auto &location : more) {
        service.addServer(
            {.id = QString::fromLatin1(location.id),
             .countryCode = QString::fromLatin1(location.code),
             .countryName = QString::fromLatin1(location.name),
             .pingMs = location.ping != 0 ? std::optional<int>(location.ping) : std::nullopt});
    }
}

} // namespace

// Runs the whole client against a fresh start of the service for each data row. A test first
// prepares locations, faults or probe answers on m_client, then signs in through startClient,
// opens the sheet with openSheet and works by key presses. Preparation that the first load of the
// list must see has to come before startClient.
class ConnectionDetailsTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;
    // Declared after m_client and before m_window: members are destroyed in reverse order, so a
    // window still open goes before the container, and the container before the fixture.
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<QWidget> m_window;
    // Does not own the widget. It is null until openWindow fills it, and navigator(), shown() and
    // page() use it unchecked, so call them only after a successful startClient.
    LumoApp *m_root = nullptr;

    OrvelNavigator *navigator() const { return m_root->navigator(); }
    // Finds a visible widget by object name. Hidden widgets of the same name are passed over,
    // which matters while a page that is no longer shown still exists. Returns null when none is
    // visible, so QTRY_VERIFY can wait on the result.
    template <typename T> T *shown(const QString &name) const {
        for (T *widget : m_root->findChildren<T *>(name)) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    OrvelConnectionPage *page() const {
        return shown<OrvelConnectionPage>(QStringLiteral("connection-page"));
    }
    // Null whenever the top of the navigator is something other than the sheet. Tests wait for it
    // through openSheet before they use the rows.
    LocationsSheet *sheet() const { return qobject_cast<LocationsSheet *>(navigator()->top()); }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        orvel::testing::pressKey(m_window.get(), key, modifiers);
    }
    bool tabTo(QWidget *target) { return orvel::testing::tabTo(m_window.get(), target); }
    // Typed as a keyboard with that layout would: one key event with its text per character.
    static void type(QWidget *field, const QString &text) {
        // Goes by QChar, which is one whole character for the Latin and Cyrillic queries used
        // here. A character outside the basic plane would arrive as two halves.
        for (const QChar ch : text) {
            // A line edit inserts the text of the event, not its key code, so Key_unknown is
            // enough and Cyrillic letters need no key of their own.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(field, &release);
        }
    }
    void shot(const QString &name) {
        // Events run for 300 ms first, so that pending layout and painting are done before the
        // picture is taken.
        orvel::testing::pump(300ms);
        m_client.shot(*m_window, name);
    }

    // Signed in on the connection page, in the language, once `servers` locations are listed.
    void startClient(const QString &language, int servers) {
        // Fills the container, the window and the root by reference; cleanup() hands the same
        // three back to closeWindow.
        m_client.openWindow(language, m_container, m_window, m_root);
        // A failed check inside a helper returns from that helper alone. Without this test the
        // lines below would go on with an m_root that may still be null.
        if (QTest::currentTestFailed()) {
            return;
        }
        QTest::keyClicks(shown<QLineEdit>(QStringLiteral("login-email")), kClientEmail);
        QTest::keyClicks(shown<QLineEdit>(QStringLiteral("login-password")), kClientPassword);
        QTest::keyClick(shown<QLineEdit>(QStringLiteral("login-password")), Qt::Key_Return);
        // The shell comes first, then the list, then the visible page. With servers = 0 the size
        // matches from the start, so a test of a failed load has to wait for the error itself.
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::shell, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vpnServers().state().servers.size(), servers, 5000);
        QTRY_VERIFY(page());
    }
    // Opens the sheet by keyboard and returns once the focus is on its close button. Tests that
    // press Tab afterwards count from there, so the wait for the focus must stay.
    void openSheet() {
        QVERIFY(tabTo(shown<QWidget>(QStringLiteral("open-locations"))));
        press(Qt::Key_Return);
        QTRY_VERIFY(sheet());
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("close-locations"));
    }
    // Names in the order of the rows, as a screen reader would get them. They are the names the
    // service sent, so they are English in a Russian client too.
    QStringList rowNames() const {
        QStringList names;
        for (OrvelTapSurface *row : sheet()->rows()) {
            names << row->accessibleName();
        }
        return names;
    }
    // Gives the label's text, or an empty string for a row without a label. A missing row gives
    // "(no row)" instead, so that it can't pass for a location without latency.
    QString rowLatency(const QString &serverId) const {
        for (OrvelTapSurface *row : sheet()->rows()) {
            if (row->property("serverId").toString() == serverId) {
                auto *latency = row->findChild<QLabel *>(QStringLiteral("location-latency"));
                return latency ? latency->text() : QString();
            }
        }
        return QStringLiteral("(no row)");
    }
    // Asks the accessible interface and not the widget, so the test sees what assistive software
    // is given. As in rowLatency, a missing row differs from an empty description.
    QString spokenDescription(const QString &serverId) const {
        for (OrvelTapSurface *row : sheet()->rows()) {
            if (row->property("serverId").toString() == serverId) {
                return QAccessible::queryAccessibleInterface(row)->text(QAccessible::Description);
            }
        }
        return QStringLiteral("(no row)");
    }
    // What a screen reader reads on the page, by control.
    QStringList spokenNames() const {
        QStringList names;
        for (QWidget *widget : page()->findChildren<QWidget *>()) {
            // Visibility is judged relative to the page, so a widget hidden by itself or by a
            // parent inside the page is left out whatever the state of the window.
            if (!widget->isVisibleTo(page())) {
                continue;
            }
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
            // Widgets with NoRole or an invisible state are not read out and don't count. That is
            // how a caption can be seen on the page and still be absent from this list.
            if (iface && !iface->state().invisible && iface->role() != QAccessible::NoRole) {
                names << iface->text(QAccessible::Name);
            }
        }
        return names;
    }

private slots:
    void initTestCase() {
        installOrvelVpnTheme(*qApp);
        // Qt keeps accessibility inactive until an assistive client asks for it. Switched on here,
        // since no screen reader runs beside the test.
        QAccessible::setActive(true);
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }
    // Qt Test calls init() and cleanup() round each data row. The counts rely on this: a row that
    // adds ten locations expects 2 + 10 = 12, not what earlier rows left behind.
    void init() { m_client.start(); }
    void cleanup() {
        // The window and the container go before the service stops, so the client doesn't lose its
        // service while it is still running.
        m_client.closeWindow(m_container, m_window, m_root);
        m_client.stop();
    }

    // Connected: the location, the kind of route and the address the tunnel check saw, read
    // as "label: value"; all of it goes with the connection.
    void detailsWhileConnected_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("trace");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("exit");
        // The probe's answer is lines of key=value. The page is expected to show the value of ip;
        // the other lines are there to be passed over.
        const QByteArray trace = "fl=1\nh=one.one.one.one\nip=198.51.100.23\nloc=DE\n";
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("ru")}) {
            QTest::newRow(qPrintable("main " + language))
                << language << "de-1" << trace << text(language, "routeMain") << "198.51.100.23";
            // This trace has no ip line, so the expected address is empty. The connection still
            // counts as up and the other details are shown.
            QTest::newRow(qPrintable("reality, no exit address " + language))
                << language << "de-r" << QByteArray("fl=1\nloc=DE\n") << "TCP / REALITY"
                << QString();
            QTest::newRow(qPrintable("websocket " + language))
                << language << "nl-ws" << QByteArray("ip=2001:db8::77\n") << "WebSocket / TLS"
                << "2001:db8::77";
        }
    }
    void detailsWhileConnected() {
        QFETCH(QString, language);
        QFETCH(QString, server);
        QFETCH(QByteArray, trace);
        QFETCH(QString, route);
        QFETCH(QString, exit);
        // Both backup locations are added before signing in, so the first load brings them: the
        // fixture's two and these two make the 4 that startClient waits for.
        m_client.service->addServer({.id = QStringLiteral("de-r"),
                                     .countryCode = QStringLiteral("de"),
                                     .countryName = QStringLiteral("Germany"),
                                     .reserveRoute = QStringLiteral("reality")});
        m_client.service->addServer({.id = QStringLiteral("nl-ws"),
                                     .countryCode = QStringLiteral("nl"),
                                     .countryName = QStringLiteral("Netherlands"),
                                     .reserveRoute = QStringLiteral("websocket")});
        m_client.traceProbe().setBody(trace);
        // Only the trace decides the way out, so its answer is always read.
        m_client.healthProbe().setStatus(503);
        startClient(language, 4);
        // A location with a backup route is listed only while that route is switched on. Without
        // these two calls the sheet would have no row for de-r or nl-ws.
        await(m_container->settingsController().setReserveRoute(ReserveRoute::reality, true));
        await(m_container->settingsController().setReserveRoute(ReserveRoute::websocket, true));
        QVERIFY(!page()->detailsPanel()->isVisible());

        openSheet();
        // Searches by server id, since two rows are called Germany and two Netherlands. Gives null
        // when there is no such row, which the check below catches before the pointer is used.
        auto *row = [&]() -> OrvelTapSurface * {
            for (OrvelTapSurface *r : sheet()->rows()) {
                if (r->property("serverId").toString() == server) {
                    return r;
                }
            }
            return nullptr;
        }();
        QVERIFY(row);
        // Read before the key press, because choosing a row changes the selection and the answer
        // would then be true for each server.
        const bool wasSelected = m_container->vpnServers().state().selectedServerId == server;
        QVERIFY(tabTo(row));
        press(Qt::Key_Return);
        // Depth 1 is the page alone, so the sheet has closed and the power button can take the
        // focus.
        QTRY_COMPARE(navigator()->depth(), 1);
        if (wasSelected) {
            // Choosing the chosen location only closes the sheet; the button connects.
            QVERIFY(tabTo(page()->powerButton()));
            press(Qt::Key_Return);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vlessController().state().phase,
                                  VlessPhase::connected, 10000);
        QTRY_VERIFY(page()->detailsPanel()->isVisible());
        // The expected name follows from the start of the id: de-1 and de-r give Germany, nl-ws
        // gives Netherlands.
        QCOMPARE(page()->detailText(QStringLiteral("location")),
                 server.startsWith(u"de") ? QStringLiteral("Germany")
                                          : QStringLiteral("Netherlands"));
        QCOMPARE(page()->detailText(QStringLiteral("route")), route);
        QCOMPARE(page()->detailText(QStringLiteral("exitAddress")), exit);

        const QStringList spoken = spokenNames();
        QVERIFY2(spoken.contains(text(language, "detailRoute") + QStringLiteral(": ") + route),
                 qPrintable(spoken.join(" | ")));
        // With no address the search is for the bare label and ": ", and it must fail: the line
        // has to be missing, not read out with an empty value.
        QCOMPARE(spoken.contains(text(language, "detailExitAddress") + QStringLiteral(": ") + exit),
                 !exit.isEmpty());
        // The captions are read once, inside their values, never on their own.
        QVERIFY(!spoken.contains(text(language, "detailRoute")));
        // Nothing in the panel is a Tab stop.
        for (QWidget *widget : page()->detailsPanel()->findChildren<QWidget *>()) {
            QVERIFY(!(widget->focusPolicy() & Qt::TabFocus));
        }
        if (server == u"de-1") {
            shot(QStringLiteral("details-connected-%1").arg(language));
        }

        QVERIFY(tabTo(page()->powerButton()));
        press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vlessController().state().phase, VlessPhase::idle,
                                  10000);
        QTRY_VERIFY(!page()->detailsPanel()->isVisible());
        // Hiding the panel is not enough. Its texts and the controller's details must be gone too,
        // so the next connection can't start with old values.
        QCOMPARE(page()->detailText(QStringLiteral("location")), QString());
        QCOMPARE(m_container->vlessController().details(), std::nullopt);
    }

    // Latency beside each location that has one; the search field with more than eight, found
    // by the country's name in the language read, emptied by Escape before Escape closes.
    void latencyAndSearch_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("en") << "en"
                            << "GER" << QStringList{"Germany"};
        // The expected order is that of the list: Netherlands comes from the fixture, then
        // Switzerland and Finland as addManyLocations adds them. The search filters and does not
        // sort.
        QTest::newRow("en, part of a name")
            << "en"
            << "land" << QStringList{"Netherlands", "Switzerland", "Finland"};
        QTest::newRow("ru, Russian name") << "ru"
                                          << "герм" << QStringList{"Germany"};
        QTest::newRow("ru, the short name") << "ru"
                                            << "сша" << QStringList{"United States"};
        QTest::newRow("ru, е for ё") << "ru"
                                     << "соединенные" << QStringList{"United States"};
        QTest::newRow("ru, the shown name too") << "ru"
                                                << "Fin" << QStringList{"Finland"};
        QTest::newRow("nothing") << "en"
                                 << "atlantis" << QStringList{};
    }
    void latencyAndSearch() {
        QFETCH(QString, language);
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        addManyLocations(*m_client.service);
        startClient(language, 12);
        openSheet();
        QLineEdit *search = sheet()->searchField();
        QVERIFY(search->isVisible());
        QCOMPARE(search->accessibleName(), text(language, "searchLocations"));
        QCOMPARE(sheet()->rows().size(), 12);
        // As sent; none where the service sent none or a value no round trip has.
        const QString ms = text(language, "latencyMs");
        QCOMPARE(rowLatency(QStringLiteral("de-1")),
                 QString(ms).replace(QStringLiteral("{n}"), QStringLiteral("40")));
        QCOMPARE(rowLatency(QStringLiteral("ru-1")),
                 QString(ms).replace(QStringLiteral("{n}"), QStringLiteral("12")));
        for (const char *without : {"ee-1", "it-1", "lt-1"}) {
            QCOMPARE(rowLatency(QString::fromLatin1(without)), QString());
        }
        QCOMPARE(spokenDescription(QStringLiteral("ch-1")),
                 QString(text(language, "latencySpoken")).replace(QStringLiteral("{n}"), "22"));
        QCOMPARE(spokenDescription(QStringLiteral("ee-1")), QString());
        if (query == u"GER") {
            shot(QStringLiteral("locations-latency-%1").arg(language));
        }

        // The field is the next Tab stop after the close button.
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), search);
        type(search, query);
        orvel::testing::pump(20ms);
        QCOMPARE(rowNames(), found);
        auto *noMatch = sheet()->findChild<QLabel *>(QStringLiteral("locations-no-match"));
        // The label may not exist at all while rows are found, hence the null check. With nothing
        // found a null label fails here, so the line that reads its text can rely on it.
        QCOMPARE(noMatch && noMatch->isVisible(), found.isEmpty());
        if (found.isEmpty()) {
            QCOMPARE(noMatch->text(), text(language, "noLocationsFound"));
        } else {
            // Tab goes on from the field to the rows that are left.
            press(Qt::Key_Tab);
            // The rows are asked for again after typing; pointers taken before the filter ran may
            // belong to rows that are gone.
            QCOMPARE(QApplication::focusWidget(), sheet()->rows().first());
            // Puts the focus back in the field, so the Escape below starts from the same place
            // whether or not there were matches.
            press(Qt::Key_Tab, Qt::ShiftModifier);
            QCOMPARE(QApplication::focusWidget(), search);
        }
        shot(QStringLiteral("locations-search-%1-%2").arg(language, QTest::currentDataTag()));

        // Escape empties the field and keeps the sheet; the next one closes it.
        press(Qt::Key_Escape);
        QCOMPARE(search->text(), QString());
        QCOMPARE(sheet()->rows().size(), 12);
        // Two levels, the page and the sheet: the first Escape was used up by the field.
        QCOMPARE(navigator()->depth(), 2);
        press(Qt::Key_Escape);
        QTRY_COMPARE(navigator()->depth(), 1);
    }

    // Up to eight locations need no search.
    void noSearchForAShortList() {
        startClient(QStringLiteral("en"), 2);
        openSheet();
        QVERIFY(!sheet()->searchField()->isVisible());
        // The hidden field is no Tab stop, so one Tab leads from the close button straight to the
        // first row.
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), sheet()->rows().first());
        QVERIFY(sheet()->rows().first()->findChild<QLabel *>(QStringLiteral("location-latency")));
    }

    // A failed load shows its reason and a retry in the sheet, over the list that is still
    // there or in place of one that never came; the retry loads again.
    void failedLoadRetries_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("listBefore");
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("ru")}) {
            QTest::newRow(qPrintable("over the list " + language)) << language << true;
            QTest::newRow(qPrintable("no list yet " + language)) << language << false;
        }
    }
    void failedLoadRetries() {
        QFETCH(QString, language);
        QFETCH(bool, listBefore);
        const dev::DevFault unavailable = dev::DevFault::answer(503, R"({"code":"unavailable"})");
        // For "no list yet" the fault is set before signing in, so the very first load fails and
        // startClient expects 0 locations. For "over the list" the first load succeeds and a
        // second one, started below, fails.
        if (!listBefore) {
            m_client.service->scriptFault(dev::Endpoint::Servers, unavailable);
        }
        startClient(language, listBefore ? 2 : 0);
        if (listBefore) {
            m_client.service->scriptFault(dev::Endpoint::Servers, unavailable);
            await(m_container->vpnServers().loadServers());
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_container->vpnServers().state().error, 5000);
        openSheet();
        // The error does not decide the body. Two locations loaded earlier stay usable, and the
        // empty body appears only when there is nothing to list.
        QCOMPARE(sheet()->body(),
                 listBefore ? LocationsSheet::Body::list : LocationsSheet::Body::empty);
        QCOMPARE(sheet()->rows().size(), listBefore ? 2 : 0);
        OrvelButton *retry = sheet()->retryButton();
        QVERIFY(retry && retry->isVisible());
        QCOMPARE(retry->accessibleName(), text(language, "retry"));
        // It says why: the text of the load's error.
        QCOMPARE(retry->accessibleDescription(),
                 DesktopStrings(language).text(*m_container->vpnServers().state().error));
        shot(QStringLiteral("locations-retry-%1-%2").arg(language, listBefore ? "list" : "empty"));

        m_client.service->clearFaults(dev::Endpoint::Servers);
        // Counted after the fault is cleared and just before the key press, so the check for loads
        // + 1 shows that one press sends exactly one request.
        const int loads = m_client.service->requestCount(dev::Endpoint::Servers);
        QVERIFY(tabTo(retry));
        press(Qt::Key_Return);
        // Both conditions are needed: an error cleared when a load starts would not yet mean that
        // the load is over.
        QTRY_VERIFY_WITH_TIMEOUT(!m_container->vpnServers().state().error &&
                                     !m_container->vpnServers().state().isLoading,
                                 5000);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Servers), loads + 1);
        QTRY_COMPARE(sheet()->rows().size(), 2);
        QCOMPARE(sheet()->retryButton(), nullptr);
        // The keyboard stays in the sheet when the retry goes.
        QVERIFY(sheet()->isAncestorOf(QApplication::focusWidget()));
    }
};

// Provides main() with a QApplication. The class with Q_OBJECT stands in a .cpp file, so the moc
// output has to be included below it.
QTEST_MAIN(ConnectionDetailsTest)
#include "test_connection_details.moc"
