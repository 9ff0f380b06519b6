/*
 * Checks what the tray service sends over the window channel while a harness drives the controller
 * through connecting, failing and disconnecting. Messages arrive after the state change, so the
 * tests poll or pump the event loop before they compare.
 */
#include "client/tunnel/controller_harness.h"
#include "client/tunnel/windows_tray_service.h"

#include <QTest>

using namespace orvel;
using orvel::testing::Harness;

namespace {
// Builds the exact map expected on the channel; fromUtf8 keeps the dash and ellipsis intact.
QVariantMap status(bool connected, bool connecting, const char *text) {
    return {{"connected", connected},
            {"connecting", connecting},
            {"statusText", QString::fromUtf8(text)}};
}
} // namespace

class WindowsTrayServiceTest : public QObject {
    Q_OBJECT
private slots:
    void sendsEveryStateAndNoError() {
        Harness h;
        MethodChannel channel(QString::fromUtf8(kWindowChannelName));
        QList<QVariant> sent;
        // Must be installed before _init(), whose first status would otherwise be missed.
        channel.setMethodCallHandler([&](const QString &method, const QVariant &arg) {
            if (method == u"updateTrayStatus") {
                sent.append(arg);
            }
            return MethodResult::success();
        });
        WindowsTrayService tray(*h.controller, channel);
        tray._init();
        QTRY_COMPARE(sent.size(), 1);
        QCOMPARE(sent[0], QVariant(status(false, false, "Status — Disconnected")));

        h.connect();
        QTRY_COMPARE(sent.size(), 4);
        QCOMPARE(sent[1], QVariant(status(false, true, "Status — Connecting…")));
        // The same map twice is expected: repeated states are passed on, not merged.
        QCOMPARE(sent[2], QVariant(status(false, true, "Status — Connecting…")));
        QCOMPARE(sent[3], QVariant(status(true, false, "Status — Connected")));

        sent.clear();
        h.engineOutcomes = {"coreConfig"};
        orvel::testing::await(h.controller->disconnect());
        h.connect();
        QCOMPARE(h.state().error, QStringLiteral("coreConfig"));
        // A failed connect ends as plain "Disconnected"; the error key stays in the controller's
        // state.
        QTRY_VERIFY(!sent.isEmpty() &&
                    sent.last() == QVariant(status(false, false, "Status — Disconnected")));
        for (const QVariant &v : sent) {
            QVERIFY(!v.toMap().value("statusText").toString().contains("coreConfig"));
        }

        // After disposal nothing more is sent.
        orvel::testing::pump(std::chrono::milliseconds(20));
        tray.dispose();
        // The pump before dispose() lets pending messages arrive, so the count is stable here.
        const qsizetype before = sent.size();
        orvel::testing::await(h.controller->disconnect());
        h.connect();
        orvel::testing::pump(std::chrono::milliseconds(20));
        QCOMPARE(sent.size(), before);
    }

    void hostWithoutHandlerIsIgnored() {
        Harness h;
        MethodChannel channel(QString::fromUtf8(kWindowChannelName));
        // No handler is set on this channel, so sends fail; the trap shows whether such a failure
        // goes unhandled.
        orvel::testing::UnhandledErrorTrap trap;
        WindowsTrayService tray(*h.controller, channel);
        tray._init();
        h.connect();
        orvel::testing::pump(std::chrono::milliseconds(20));
        QVERIFY(trap.reports().isEmpty());
    }
};

QTEST_GUILESS_MAIN(WindowsTrayServiceTest)
#include "test_windows_tray_service.moc"
