/*
 * Tests how the server list controller loads, selects, stores and clears, against a scripted
 * service and a real settings store in a temporary folder. A controller test builds a Fixture,
 * sets what the service will answer, and then either lets the new controller load by itself or
 * calls loadServers, selectServer and clear in the order under test. Results are read in three
 * places: the controller's state, the stored selection and the recorded flag requests. The last
 * two tests need no controller and check the state type and its filtered view directly.
 */
#include "client/locations/vpn_servers_controller.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;

namespace {

// The service side of the list: answers getServers as scripted; every other call is unused.
class ScriptedServers : public AccessRepository {
public:
    QList<VpnServerItem> next;
    // Takes precedence over `malformed`, since getServers looks at it first.
    std::optional<QString> failWith; // an access failure key
    bool malformed = false;
    std::chrono::milliseconds delay{1ms};
    int calls = 0;

    QCoro::Task<QList<VpnServerItem>> getServers(QString) override {
        // Counted before the wait, so `calls` is the number of requests started, including one
        // whose answer is later discarded.
        ++calls;
        // The script is read only after this wait, so a change made while a load is pending still
        // affects its answer.
        co_await sleepFor(delay);
        if (failWith) {
            throw AccessFailure(*failWith);
        }
        if (malformed) {
            // What the client reads from a list whose element has a wrong-typed member.
            VpnServerItem::fromJson(nlohmann::ordered_json::parse(R"({"id": 7})"));
        }
        // A copy: QCoro moves from an lvalue given to co_return.
        co_return QList<VpnServerItem>(next);
    }
    // The unused calls are plain functions, not coroutines, so they throw at the call itself and
    // not when the task is awaited.
    QCoro::Task<AccessSession> login(QString, QString, AccessDevice) override {
        throw std::logic_error("unused");
    }
    QCoro::Task<AccessSession> refresh(QString, AccessDevice) override {
        throw std::logic_error("unused");
    }
    QCoro::Task<> logout(QString) override { throw std::logic_error("unused"); }
    QCoro::Task<VpnConnectResult> connectServer(QString, QString) override {
        throw std::logic_error("unused");
    }
    QCoro::Task<> revokeDevice(QString, QString) override { throw std::logic_error("unused"); }
};

VpnServerItem server(const char *id, std::optional<ReserveRoute> route = std::nullopt) {
    VpnServerItem item;
    item.id = QString::fromLatin1(id);
    // The country code is the first two letters of the id, "de-1" giving "de"; the flag checks
    // rely on that.
    item.countryCode = item.id.left(2);
    item.reserveRoute = route;
    return item;
}

QStringList ids(const QList<VpnServerItem> &items) {
    QStringList out;
    for (const auto &i : items) {
        out << i.id;
    }
    return out;
}

// The access callbacks made here capture `this`, so a Fixture must outlive its controller. Tests
// declare the fixture first, which destroys it last.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<PrefsStore> store;
    std::shared_ptr<ScriptedServers> service = std::make_shared<ScriptedServers>();
    bool active = true;
    std::optional<QString> token = QStringLiteral("token-1");
    QList<QStringList> flagSyncs;

    Fixture() {
        // Must precede the creation of the store, so that the settings land in the scratch folder.
        qputenv("APPDATA", dir.path().toUtf8());
        store = await(PrefsStore::create());
    }
    std::unique_ptr<VpnServersController> make() {
        ServerListAccess access{.token = [this] { return token; },
                                .hasActiveSubscription = [this] { return active; }};
        return std::make_unique<VpnServersController>(
            access, service, store, [this](QStringList codes) { flagSyncs << codes; });
    }
    // Made without access, so it has not loaded yet; loads then take `delay`.
    std::unique_ptr<VpnServersController> makeIdle(std::chrono::milliseconds delay) {
        service->delay = delay;
        // Access is refused only while the constructor runs, which stops the automatic load. The
        // callback reads `active` afresh, so a later loadServers passes.
        active = false;
        auto c = make();
        active = true;
        return c;
    }
    std::optional<QString> stored() const {
        return store->getString(QString::fromLatin1(kSelectedServerKey));
    }
};

// For the load a controller starts by itself, which gives the test no task to await. On a timeout
// the macro returns from this helper only, and the calling test carries on.
void settle(VpnServersController &c) {
    QTRY_VERIFY(!c.state().isLoading);
}

} // namespace

class VpnServersControllerTest : public QObject {
    Q_OBJECT
private slots:
    void storedSelectionIsKeptAndRewritten() {
        Fixture f;
        await(f.store->setString(QString::fromLatin1(kSelectedServerKey), "nl-1"));
        // nl-1 is second on purpose: a controller that ignored the stored id and took the first
        // server would end on de-1.
        f.service->next = {server("de-1"), server("nl-1"), server("fi-1")};
        auto c = f.make(); // loads by itself: access is valid
        // Holds because the service waits before it answers and no event loop has run since
        // make().
        QVERIFY(c->state().isLoading);
        settle(*c);
        QCOMPARE(c->state().selectedServerId, QStringLiteral("nl-1"));
        QCOMPARE(c->state().selectedServer()->id, QStringLiteral("nl-1"));
        QCOMPARE(f.flagSyncs, (QList<QStringList>{{"de", "nl", "fi"}}));
        QCOMPARE(f.stored(), QStringLiteral("nl-1"));
    }

    void unknownSelectionBecomesTheFirstAndEmptyListSelectsNothing() {
        Fixture f;
        await(f.store->setString(QString::fromLatin1(kSelectedServerKey), "gone"));
        f.service->next = {server("de-1"), server("nl-1")};
        auto c = f.make();
        settle(*c);
        QCOMPARE(c->state().selectedServerId, QStringLiteral("de-1"));
        QCOMPARE(f.stored(), QStringLiteral("de-1"));

        Fixture empty;
        await(empty.store->setString(QString::fromLatin1(kSelectedServerKey), "kept"));
        auto e = empty.make();
        settle(*e);
        QCOMPARE(e->state().selectedServerId, std::nullopt);
        QVERIFY(!e->state().selectedServer());
        // An empty list clears the selection in the state but leaves the stored id untouched.
        QCOMPARE(empty.stored(), QStringLiteral("kept"));
    }

    void failuresKeepTheListAndSetTheKey() {
        Fixture f;
        f.service->next = {server("de-1")};
        auto c = f.make();
        settle(*c);
        f.service->malformed = true;
        await(c->loadServers());
        QCOMPARE(c->state().error, QStringLiteral("loadError"));
        QCOMPARE(ids(c->state().servers), QStringList{"de-1"});
        f.service->malformed = false;
        f.service->failWith = QStringLiteral("sessionRevoked");
        await(c->loadServers());
        QCOMPARE(c->state().error, QStringLiteral("sessionRevoked"));
        QCOMPARE(ids(c->state().servers), QStringList{"de-1"});
        // A settings write that fails (its temporary file cannot be created) is a load error.
        f.service->failWith.reset();
        // The selected de-1 is missing from this answer, so the load has to choose nl-1 and store
        // it, which runs into the blocked write.
        f.service->next = {server("nl-1")};
        // A folder with the temporary file's name keeps that file from being created.
        const QString blocker = f.store->filePath() + ".tmp";
        QVERIFY(QDir().mkpath(blocker));
        await(c->loadServers());
        // Removed before the comparisons, because selectServer below has to write again.
        QVERIFY(QDir(blocker).removeRecursively());
        QCOMPARE(c->state().error, QStringLiteral("loadError"));
        // The new list is not published when its selection could not be stored: servers and
        // selection both stay at de-1.
        QCOMPARE(ids(c->state().servers), QStringList{"de-1"});
        QCOMPARE(c->state().selectedServerId, QStringLiteral("de-1"));
        QVERIFY(!c->state().isLoading);
        QCOMPARE(f.flagSyncs.size(), 1); // only the first, good load asked for flags
        // A change of the selection clears the error.
        await(c->selectServer("de-1"));
        // de-1 was already selected, so choosing the same id again is enough to clear the error.
        QCOMPARE(c->state().error, std::nullopt);
    }

    void noSessionOrSubscriptionEmptiesTheList() {
        Fixture f;
        f.service->next = {server("de-1")};
        auto c = f.make();
        settle(*c);
        f.active = false;
        await(c->loadServers());
        QVERIFY(c->state().servers.isEmpty());
        QCOMPARE(c->state().selectedServerId, QStringLiteral("de-1"));
        // Still the one request from the first load: without a subscription the list is emptied
        // without asking the service, while the selection stays.
        QCOMPARE(f.service->calls, 1);
    }

    void oneLoadAtATimeAndSelectionDuringALoadWins() {
        Fixture f;
        f.service->next = {server("de-1"), server("nl-1")};
        // The 30 ms keep the first load pending while the second load and the selection are
        // issued.
        auto c = f.makeIdle(30ms);
        auto first = c->loadServers();
        auto second = c->loadServers();
        await(c->selectServer("nl-1"));
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(f.service->calls, 1);
        // With nothing stored beforehand, the load alone would have picked de-1, the first server.
        QCOMPARE(c->state().selectedServerId, QStringLiteral("nl-1"));
        QCOMPARE(f.stored(), QStringLiteral("nl-1"));
    }

    // A sign-out during a load: the list that arrives afterwards belongs to the ended session.
    void aLoadRunningAtSignOutPublishesNothing() {
        Fixture f;
        f.service->next = {server("de-1"), server("nl-1")};
        auto c = f.makeIdle(30ms);
        // The task is kept, not awaited, so that clear() runs while the request is still pending.
        auto load = c->loadServers();
        c->clear();
        await(std::move(load));
        QCOMPARE(c->state(), VpnServersState{});
        QCOMPARE(f.stored(), std::nullopt);
        QVERIFY(f.flagSyncs.isEmpty());
    }

    void signOutThenSignInSelectsTheFirst() {
        Fixture f;
        f.service->next = {server("de-1"), server("nl-1")};
        auto c = f.make();
        settle(*c);
        await(c->selectServer("nl-1"));
        c->clear();
        QCOMPARE(c->state(), VpnServersState{});
        // clear() resets the state but not the store. The next load by the same controller does
        // not return to this stored nl-1; it takes the first server and overwrites the entry.
        QCOMPARE(f.stored(), QStringLiteral("nl-1"));
        await(c->loadServers());
        QCOMPARE(c->state().selectedServerId, QStringLiteral("de-1"));
        QCOMPARE(f.stored(), QStringLiteral("de-1"));
    }

    void visibleViewHidesDisabledBackupRoutes() {
        VpnServersState state;
        state.servers = {server("de-1"), server("ws-1", ReserveRoute::websocket),
                         server("re-1", ReserveRoute::reality)};
        state.selectedServerId = QStringLiteral("ws-1");
        const VpnServersState hidden = visibleVpnServers(state, {});
        QCOMPARE(ids(hidden.servers), QStringList{"de-1"});
        // The view filters the servers but keeps the selected id. selectedServer() falls back to
        // the first listed server while ws-1 is hidden, and finds ws-1 again once its route is
        // enabled.
        QCOMPARE(hidden.selectedServerId, QStringLiteral("ws-1"));
        QCOMPARE(hidden.selectedServer()->id, QStringLiteral("de-1"));
        const VpnServersState shown = visibleVpnServers(state, {ReserveRoute::websocket});
        QCOMPARE(ids(shown.servers), (QStringList{"de-1", "ws-1"}));
        QCOMPARE(shown.selectedServer()->id, QStringLiteral("ws-1"));
    }

    void copyWithAlwaysReplacesTheError() {
        VpnServersState s;
        s.error = QStringLiteral("loadError");
        s.selectedServerId = QStringLiteral("x");
        const VpnServersState copy = s.copyWith({.isLoading = true});
        QCOMPARE(copy.error, std::nullopt);
        QCOMPARE(copy.selectedServerId, QStringLiteral("x"));
        // The field is an optional inside an optional: left out, it keeps the old id, as above;
        // given as an empty inner optional, it clears the id.
        QCOMPARE(s.copyWith({.selectedServerId = std::optional<QString>()}).selectedServerId,
                 std::nullopt);
    }
};

// Supplies an application object with an event loop but no GUI, which the timers and awaited tasks
// need.
QTEST_GUILESS_MAIN(VpnServersControllerTest)
#include "test_vpn_servers_controller.moc"
