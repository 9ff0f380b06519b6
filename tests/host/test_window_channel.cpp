/*
 * Drives the window channel's handler with raw QVariant arguments and checks both the MethodResult
 * that comes back and the state the call leaves in a HostWindow. The window and a handler made
 * over it are new for each test, so tray state and guarded processes do not carry over. The guard
 * tests hand in real child processes and learn from the signal that ended them whether quitting
 * killed them. Refused arguments must leave the window as it was, which the tests check beside the
 * error code. Towards the end the same handler is called through a MethodChannel, and once more
 * after its window is gone.
 */
#include "child_processes.h"
#include "host/host_window.h"
#include "host/window_channel_handler.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using orvel::MethodHandler;
using orvel::MethodResult;
using orvel::host::HostWindow;
using orvel::testing::endingSignal;
using orvel::testing::startSleeper;

namespace {

// The em dash inside the status texts, made from its code point so that it does not depend on the
// encoding the compiler assumes for this source.
const QString kDash = QString(QChar(0x2014));

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the rows for the slot of
// the same name, so the two names of such a pair must be changed together.
class TestWindowChannel : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // what an earlier one left in the window.
    void init() {
        m_window = std::make_unique<HostWindow>(HostWindow::Options{[] { return true; }});
        m_handler = orvel::host::makeWindowChannelHandler(*m_window);
    }
    // Drops the handler before the window it was made over. After
    // handlerOutlivingTheWindowAnswersNotImplemented the window is already gone, and resetting the
    // empty pointer again does nothing.
    void cleanup() {
        m_handler = {};
        m_window.reset();
    }

    // Several rows carry this process's own id, which names a live process, so it is the type of
    // the QVariant that gets them refused and not the number: as a 64-bit integer, as text, as a
    // double and inside a map. The accepted calls further down pass a plain int.
    void guardRefusesWhatIsNoProcessId_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::newRow("zero") << QVariant(0);
        QTest::newRow("negative") << QVariant(-42);
        QTest::newRow("64-bit") << QVariant(qint64(::getpid()));
        QTest::newRow("text") << QVariant(QString::number(::getpid()));
        QTest::newRow("double") << QVariant(double(::getpid()));
        QTest::newRow("bool") << QVariant(true);
        QTest::newRow("missing") << QVariant();
        QTest::newRow("map") << QVariant(QVariantMap{{"pid", ::getpid()}});
    }
    void guardRefusesWhatIsNoProcessId() {
        QFETCH(QVariant, argument);
        const MethodResult result = m_handler("guardVpnProcess", argument);
        QCOMPARE(result.kind, MethodResult::Kind::Error);
        QCOMPARE(result.code, QString("vpn_pid"));
        QCOMPARE(result.message, QString("Invalid core process"));
        QVERIFY(!result.details.isValid());
        // The argument is judged before the guard is opened. An id that is well formed but names
        // no process gets further and does leave the guard open, as the next test shows.
        QVERIFY2(!m_window->coreGuard().isOpen(), "nothing is set up for a refused argument");
    }

    void guardOfAnEndedProcessAnswersTheSystemCode() {
        // The child is killed and also reaped. Without the waitpid it would linger as a zombie
        // that still owns its id, and the system would not have to answer ESRCH.
        const pid_t gone = startSleeper();
        ::kill(gone, SIGKILL);
        ::waitpid(gone, nullptr, 0);
        const MethodResult result = m_handler("guardVpnProcess", QVariant(int(gone)));
        QCOMPARE(result.kind, MethodResult::Kind::Error);
        QCOMPARE(result.code, QString("vpn_job"));
        QCOMPARE(result.message, QString("Unable to guard core lifecycle"));
        // The type is checked by itself because toLongLong() would also convert an int or a
        // numeric text and hide a change of what is sent.
        QCOMPARE(result.details.typeId(), int(QMetaType::LongLong));
        QCOMPARE(result.details.toLongLong(), qint64(ESRCH));
        // The failure concerns one process; the guard opened for it stays open.
        QVERIFY(m_window->coreGuard().isOpen());
    }

    // Guards two children with separate calls to show that the second call adds to the first and
    // does not replace it.
    void guardedProcessEndsWithQuit() {
        const pid_t first = startSleeper();
        const pid_t second = startSleeper();
        QCOMPARE(m_handler("guardVpnProcess", QVariant(int(first))).kind,
                 MethodResult::Kind::Success);
        const MethodResult answer = m_handler("guardVpnProcess", QVariant(int(second)));
        QCOMPARE(answer.kind, MethodResult::Kind::Success);
        QVERIFY(answer.value.isNull());
        // Before the quit the first child must show no ending signal within the short wait, so the
        // SIGKILL found below is the work of the quit and not of the second guard call.
        QCOMPARE(endingSignal(first, 100), 0);

        m_window->quitApplication();
        QCOMPARE(endingSignal(first), SIGKILL);
        QCOMPARE(endingSignal(second), SIGKILL);
    }

    // The window's own Quit (where there is no notification area) ends the application as the
    // tray's does, once the call is answered.
    void quitApplicationEndsAfterTheAnswer() {
        const pid_t core = startSleeper();
        QCOMPARE(m_handler("guardVpnProcess", QVariant(int(core))).kind,
                 MethodResult::Kind::Success);
        const MethodResult answer = m_handler("quitApplication", QVariant());
        QCOMPARE(answer.kind, MethodResult::Kind::Success);
        // Still false when the handler returns: the quit is left to the event loop. A handler that
        // quit within the call would fail here.
        QVERIFY(!m_window->isQuitting());
        // QTRY_VERIFY runs the event loop while it waits, and that is what lets the postponed quit
        // happen. A plain QVERIFY would still see false.
        QTRY_VERIFY(m_window->isQuitting());
        QCOMPARE(endingSignal(core), SIGKILL);
    }

    // An update works as a patch: a key that is absent, or holds another type, leaves its field
    // alone. The calls build on one another in the same window, so their order matters; connected,
    // set by the first, must still be true after the third.
    void trayStatusKeepsWhatAMapLeavesOut() {
        QSignalSpy refreshed(m_window.get(), &HostWindow::trayStatusChanged);
        const QString initial = "Status " + kDash + " Disconnected";
        QCOMPARE(m_window->trayTooltip(), "Orvel VPN (" + initial + ")");

        MethodResult result = m_handler("updateTrayStatus", QVariantMap{{"connected", true}});
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        QVERIFY(result.value.isNull());
        QCOMPARE(m_window->connected(), true);
        QCOMPARE(m_window->connecting(), false);
        // The text still says Disconnected although connected is now true. It is a field of its
        // own and is not derived from the flags while it holds something.
        QCOMPARE(m_window->statusText(), initial);
        QCOMPARE(refreshed.count(), 1);

        m_handler(
            "updateTrayStatus",
            QVariantMap{{"connecting", true}, {"statusText", "Status " + kDash + " Connected"}});
        QCOMPARE(m_window->connecting(), true);
        QCOMPARE(m_window->connected(), true);
        QCOMPARE(m_window->trayTooltip(), "Orvel VPN (Status " + kDash + " Connected)");

        // Values of another kind are ignored; the call still succeeds.
        result =
            m_handler("updateTrayStatus",
                      QVariantMap{{"connected", 0}, {"connecting", "false"}, {"statusText", 12}});
        // Types are taken strictly. With Qt's usual conversions 0 would have turned connected to
        // false, "false" would have cleared connecting, and 12 would have become the text "12".
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        QCOMPARE(m_window->connected(), true);
        QCOMPARE(m_window->connecting(), true);
        QCOMPARE(m_window->statusText(), "Status " + kDash + " Connected");

        // Not a map: nothing changes, nothing is refreshed.
        const int before = refreshed.count();
        QCOMPARE(m_handler("updateTrayStatus", QVariant("connected")).kind,
                 MethodResult::Kind::Success);
        QCOMPARE(m_handler("updateTrayStatus", QVariant()).kind, MethodResult::Kind::Success);
        // Compared with the count taken just before these two calls, so the test leaves open
        // whether the map of ignored values caused a refresh.
        QCOMPARE(refreshed.count(), before);
    }

    // An empty text is a value and not a missing key: it is stored. The tooltip then drops its
    // bracketed part, while the menu line is made from the flags.
    void emptyStatusTextFallsBackToTheFlags() {
        m_handler("updateTrayStatus",
                  QVariantMap{{"connected", false}, {"connecting", true}, {"statusText", ""}});
        QCOMPARE(m_window->statusText(), QString());
        QCOMPARE(m_window->trayTooltip(), QString("Orvel VPN"));
        QCOMPARE(m_window->trayMenuStatus(), "Status " + kDash + " Connecting" + QChar(0x2026));
        // This map leaves connecting out, so it is still true from the call above. The line
        // therefore also shows that connected wins when both flags are set, and that the empty
        // text was kept.
        m_handler("updateTrayStatus", QVariantMap{{"connected", true}});
        QCOMPARE(m_window->trayMenuStatus(), "Status " + kDash + " Connected");
    }

    void longStatusTextIsCutOnlyInTheTooltip() {
        const QString status(200, QChar('s'));
        m_handler("updateTrayStatus", QVariantMap{{"statusText", status}});
        // "Orvel VPN (" takes 11 units, so 116 of the 200 letters fit into 127, and the closing
        // bracket is lost with the rest.
        QCOMPARE(m_window->trayTooltip().size(), 127);
        QCOMPARE(m_window->trayTooltip(), ("Orvel VPN (" + status).left(127));
        QCOMPARE(m_window->trayMenuStatus(), status);
    }

    // The state is required and matched by its exact lower-case name. An action may be absent, but
    // when given it must be a known name with its text beside it, and a location must be text.
    void trayConnectionRefusesWhatItCannotUseWhole_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::newRow("not a map") << QVariant("connected");
        QTest::newRow("missing") << QVariant();
        QTest::newRow("no state") << QVariant(
            QVariantMap{{"action", "connect"}, {"actionText", "Connect"}});
        QTest::newRow("unknown state") << QVariant(QVariantMap{{"state", "online"}});
        QTest::newRow("capitalised state") << QVariant(QVariantMap{{"state", "Connected"}});
        QTest::newRow("state as number") << QVariant(QVariantMap{{"state", 2}});
        QTest::newRow("unknown action") << QVariant(
            QVariantMap{{"state", "disconnected"}, {"action", "toggle"}, {"actionText", "Toggle"}});
        QTest::newRow("action without its text")
            << QVariant(QVariantMap{{"state", "disconnected"}, {"action", "connect"}});
        QTest::newRow("action as boolean")
            << QVariant(QVariantMap{{"state", "connected"}, {"action", true}});
        QTest::newRow("location as number")
            << QVariant(QVariantMap{{"state", "connected"}, {"locationText", 5}});
    }
    // A good report goes in first so that a refused one has something to damage. On a fresh
    // window, a handler that cleared the old report before refusing the new one would pass
    // unnoticed.
    void trayConnectionRefusesWhatItCannotUseWhole() {
        QFETCH(QVariant, argument);
        const QVariantMap good{{"state", "connected"},
                               {"action", "disconnect"},
                               {"actionText", "Disconnect"},
                               {"locationText", "Location: Germany"}};
        QCOMPARE(m_handler("updateTrayConnection", good).kind, MethodResult::Kind::Success);
        // Plain auto makes a copy even if the getter returns a reference, so the comparison below
        // is with the earlier value and not with itself.
        const auto before = m_window->trayConnection();
        // Created after the good report, whose own refresh would otherwise be counted.
        QSignalSpy refreshed(m_window.get(), &HostWindow::trayStatusChanged);
        const MethodResult result = m_handler("updateTrayConnection", argument);
        QCOMPARE(result.kind, MethodResult::Kind::Error);
        QCOMPARE(result.code, QString("tray_connection"));
        QCOMPARE(result.message, QString("Invalid tray connection"));
        QVERIFY(!result.details.isValid());
        QCOMPARE(m_window->trayConnection(), before);
        QCOMPARE(refreshed.count(), 0);
    }

    void trayConnectionIsKeptWhole() {
        // Before any report the icon follows the status flags.
        QCOMPARE(m_window->trayConnection(), std::nullopt);
        QCOMPARE(m_window->trayIconState(), HostWindow::TrayIconState::disconnected);
        m_handler("updateTrayStatus", QVariantMap{{"connecting", true}});
        QCOMPARE(m_window->trayIconState(), HostWindow::TrayIconState::connecting);

        QSignalSpy refreshed(m_window.get(), &HostWindow::trayStatusChanged);
        MethodResult result = m_handler(
            "updateTrayConnection",
            QVariantMap{{"state", "failed"}, {"action", "connect"}, {"actionText", "Connect"}});
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        QVERIFY(result.value.isNull());
        QCOMPARE(refreshed.count(), 1);
        // The connecting flag set above is still true, yet the icon shows failed: once there is a
        // report, it decides the icon and the flags no longer do.
        QCOMPARE(m_window->trayIconState(), HostWindow::TrayIconState::failed);
        QCOMPARE(m_window->trayConnection()->action, QString("connect"));
        QCOMPARE(m_window->trayConnection()->actionText, QString("Connect"));
        QCOMPARE(m_window->trayConnection()->locationText, QString());

        // A later report replaces the whole one: what it leaves out is empty, not kept.
        m_handler("updateTrayConnection",
                  QVariantMap{{"state", "connected"}, {"locationText", "Location: Germany"}});
        QCOMPARE(m_window->trayIconState(), HostWindow::TrayIconState::connected);
        QCOMPARE(m_window->trayConnection()->action, QString());
        QCOMPARE(m_window->trayConnection()->actionText, QString());
        QCOMPARE(m_window->trayConnection()->locationText, QString("Location: Germany"));
        // The status line is not part of it.
        QCOMPARE(m_window->statusText(), "Status " + kDash + " Disconnected");
    }

    // A title must be text with something other than blanks in it. Message and kind may be left
    // out, but a message of another type or a kind that is not a known name refuses the whole
    // request.
    void notificationRefusesWhatItCannotShow_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::newRow("not a map") << QVariant("Connected");
        QTest::newRow("missing") << QVariant();
        QTest::newRow("no title") << QVariant(QVariantMap{{"message", "Location: Germany"}});
        QTest::newRow("blank title") << QVariant(QVariantMap{{"title", "  "}});
        QTest::newRow("title as number") << QVariant(QVariantMap{{"title", 1}});
        QTest::newRow("message as list")
            << QVariant(QVariantMap{{"title", "Connected"}, {"message", QVariantList{"x"}}});
        QTest::newRow("unknown kind")
            << QVariant(QVariantMap{{"title", "Connected"}, {"kind", "error"}});
        QTest::newRow("kind as boolean")
            << QVariant(QVariantMap{{"title", "Connected"}, {"kind", true}});
    }
    void notificationRefusesWhatItCannotShow() {
        QFETCH(QVariant, argument);
        int shown = 0;
        // This notifier would accept anything, so a count of 0 shows that the refusal comes before
        // the tray is reached. It refers to a local variable and must not be called once the
        // function has returned.
        m_window->setTrayNotifier([&shown](const QString &, const QString &, bool) {
            ++shown;
            return true;
        });
        const MethodResult result = m_handler("showTrayNotification", argument);
        QCOMPARE(result.kind, MethodResult::Kind::Error);
        QCOMPARE(result.code, QString("tray_notification"));
        QCOMPARE(result.message, QString("Invalid notification"));
        QCOMPARE(shown, 0);
    }

    // Success only says that the request was well formed; the value says whether it was shown. It
    // is false without a notifier and again once the application is quitting.
    void notificationReachesTheTrayCutToTheBalloon() {
        MethodResult result =
            m_handler("showTrayNotification", QVariantMap{{"title", "Connected"}});
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        QCOMPARE(result.value, QVariant(false)); // no tray to show it

        QStringList seen;
        m_window->setTrayNotifier([&seen](const QString &title, const QString &message, bool warn) {
            seen << title << message << (warn ? "warning" : "information");
            return true;
        });
        // A pair that the cut would split is left out whole.
        const QString title = QString(62, QChar('t')) + QString::fromUtf8("\xF0\x9F\x8C\x8D");
        const QString message(300, QChar('m'));
        result =
            m_handler("showTrayNotification",
                      QVariantMap{{"title", title}, {"message", message}, {"kind", "warning"}});
        QCOMPARE(result.value, QVariant(true));
        // The title is 62 letters plus one surrogate pair, 64 units. The cut falls inside the
        // pair, after unit 63, so only the 62 letters remain. The message holds no pair and fills
        // its 255 units exactly.
        QCOMPARE(seen, (QStringList{QString(62, QChar('t')), message.left(255), "warning"}));

        seen.clear();
        m_handler("showTrayNotification", QVariantMap{{"title", "Connected"}});
        // A missing message arrives as an empty string, and a missing kind means information.
        QCOMPARE(seen, (QStringList{"Connected", "", "information"}));

        // Quitting: nothing more pops up.
        seen.clear();
        m_window->quitApplication();
        result = m_handler("showTrayNotification", QVariantMap{{"title", "Connected"}});
        // The notifier is still set, so false comes from the quitting and not from the lack of a
        // tray. The request itself is not refused as an error.
        QCOMPARE(result.value, QVariant(false));
        QVERIFY(seen.isEmpty());
    }

    void processListHoldsThisProcess() {
        // The method takes no argument; one that is given anyway is ignored and not refused.
        const MethodResult result = m_handler("listProcesses", QVariant("ignored"));
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        const QVariantList list = result.value.toList();
        QVERIFY(!list.isEmpty());
        bool found = false;
        for (const QVariant &item : list) {
            const QVariantMap entry = item.toMap();
            // The types are checked on every entry, since toLongLong() and toString() would
            // quietly convert others.
            QCOMPARE(entry.value("pid").typeId(), int(QMetaType::LongLong));
            QCOMPARE(entry.value("name").typeId(), int(QMetaType::QString));
            QCOMPARE(entry.value("path").typeId(), int(QMetaType::QString));
            if (entry.value("pid").toLongLong() == QCoreApplication::applicationPid()) {
                found = true;
                // The canonical path has symbolic links resolved, so the test also holds when it
                // is started through a link.
                QCOMPARE(entry.value("path").toString(),
                         QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
                // This is the file name of the test program, so renaming the build target means
                // changing this line.
                QCOMPARE(entry.value("name").toString(), QString("test_host_channel"));
            }
        }
        QVERIFY(found);
    }

    void installCheckIsFalseOnLinux() {
        const MethodResult result = m_handler("isInstalledForUpdate", QVariant(QVariantMap{}));
        QCOMPARE(result.kind, MethodResult::Kind::Success);
        // An invalid QVariant also gives false from toBool(), so only the type check shows that a
        // real answer was sent.
        QCOMPARE(result.value.typeId(), int(QMetaType::Bool));
        QCOMPARE(result.value.toBool(), false);
    }

    // Names are matched exactly: another case or one trailing blank makes an unknown name.
    void otherNamesAreNotImplemented_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("unknown") << "showWindow";
        QTest::newRow("empty") << "";
        QTest::newRow("capitalised") << "UpdateTrayStatus";
        QTest::newRow("lower case") << "listprocesses";
        QTest::newRow("upper case") << "GUARDVPNPROCESS";
        QTest::newRow("padded") << "isInstalledForUpdate ";
        // The library answers this one; the host only asks it.
        QTest::newRow("the library's method") << "trayConnectionAction";
    }
    void otherNamesAreNotImplemented() {
        QFETCH(QString, method);
        QCOMPARE(m_handler(method, QVariant(1)).kind, MethodResult::Kind::NotImplemented);
    }

    // On the calling side of a channel an error result becomes a PlatformFailure with the same
    // code, and an unknown name becomes a NotImplemented exception. The handler's own result kinds
    // are not seen here.
    void callsThroughTheChannel() {
        orvel::MethodChannel channel(orvel::kWindowChannelName);
        channel.setMethodCallHandler(m_handler);
        try {
            orvel::testing::await(channel.invokeMethod("guardVpnProcess", QVariant(0)));
            QFAIL("a refused process id succeeded");
        } catch (const orvel::PlatformFailure &failure) {
            QCOMPARE(failure.code(), QString("vpn_pid"));
        }
        const QVariant installed =
            orvel::testing::await(channel.invokeMethod("isInstalledForUpdate"));
        QCOMPARE(installed, QVariant(false));
        QVERIFY_THROWS_EXCEPTION(orvel::NotImplemented,
                                 orvel::testing::await(channel.invokeMethod("quit")));
    }

    // listProcesses succeeds while the window lives, so NotImplemented here is due to the missing
    // window and not to the name. The handler must notice that the window is gone before it uses
    // it.
    void handlerOutlivingTheWindowAnswersNotImplemented() {
        m_window.reset();
        QCOMPARE(m_handler("listProcesses", QVariant()).kind, MethodResult::Kind::NotImplemented);
    }

private:
    // Members are destroyed in reverse order, so the handler goes before the window even without
    // cleanup().
    std::unique_ptr<HostWindow> m_window;
    MethodHandler m_handler;
};

// Supplies main() with an application object, which the postponed quit and the awaited channel
// calls need for their events. The moc include below is required because a class with Q_OBJECT is
// defined in a .cpp file.
QTEST_MAIN(TestWindowChannel)
#include "test_window_channel.moc"
