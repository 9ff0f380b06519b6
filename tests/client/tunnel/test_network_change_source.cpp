// The system's network notification as the client receives it: a netlink route socket read on
// the event loop, in a network namespace of this test's own so that routes can be changed.

#include "client/tunnel/network_change_source.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <sched.h>

using namespace orvel;

namespace {
bool g_ownNamespace = false;

bool run(const char *command) {
    return std::system(command) == 0;
}
} // namespace

class NetworkChangeSourceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_ownNamespace ||
            !run("ip link set lo up && ip address add 10.77.0.2/24 dev lo 2>/dev/null")) {
            QSKIP("no network namespace of our own here");
        }
    }

    void defaultRouteChangesArriveOnTheEventLoopOnlyWhileStarted() {
        std::unique_ptr<NetworkChangeSource> source = systemNetworkChangeSource();
        QSignalSpy changes(source.get(), &NetworkChangeSource::changed);
        QVERIFY(!source->isStarted());
        QVERIFY(run("ip route add default via 10.77.0.1 dev lo"));
        QTest::qWait(200);
        QCOMPARE(changes.count(), 0);

        QVERIFY(source->start());
        QVERIFY(source->isStarted());
        QVERIFY(run("ip route add 10.88.0.0/16 via 10.77.0.1"));
        QTest::qWait(200);
        QCOMPARE(changes.count(), 0);
        QVERIFY(run("ip route del default via 10.77.0.1 dev lo"));
        QTRY_COMPARE(changes.count(), 1);

        source->stop();
        QVERIFY(!source->isStarted());
        QVERIFY(run("ip route add default via 10.77.0.1 dev lo"));
        QTest::qWait(200);
        QCOMPARE(changes.count(), 1);
    }
};

int main(int argc, char **argv) {
    // Before any thread exists: a namespace is entered by a single-threaded process only.
    g_ownNamespace = ::unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    NetworkChangeSourceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_network_change_source.moc"
