/*
 * Drives one MethodChannel in both of its directions and compares what comes back as text. A small
 * coroutine makes the call and folds the three possible outcomes, a value, a PlatformFailure or a
 * NotImplemented, into one string, so a test needs a single comparison for each. Handlers are
 * lambdas that note their calls in local lists. They run on a later turn of the event loop, so a
 * test can look at a list after starting a call and before awaiting it.
 */
#include "client/channel/method_channel.h"
#include "support/task_helpers.h"

#include <QTest>

using namespace orvel;
using orvel::testing::await;

namespace {
// `toLibrary`: the host's direction, to the handler the library installed.
QCoro::Task<QString> call(MethodChannel *channel, QString method, QVariant argument,
                          bool toLibrary = false) {
    try {
        QVariant v;
        if (toLibrary) {
            v = co_await channel->invokeLibraryMethod(method, argument);
        } else {
            v = co_await channel->invokeMethod(method, argument);
        }
        // The type's name is part of the text, so a value that came back with the same digits but
        // another type would fail: 5 gives "ok:int:5", not "ok:qlonglong:5".
        co_return QStringLiteral("ok:") + QString::fromUtf8(v.metaType().name()) + ":" +
            v.toString();
    } catch (const PlatformFailure &f) {
        // The three-argument arg() fills all places in one pass, so a "%1" inside a message is not
        // replaced again. Details that are absent turn into an empty text, and the string then
        // ends in a colon.
        co_return QStringLiteral("error:%1:%2:%3")
            .arg(f.code(), f.message(), f.details().toString());
    } catch (const NotImplemented &) {
        co_return QStringLiteral("notImplemented");
    }
}
} // namespace

class MethodChannelTest : public QObject {
    Q_OBJECT
private slots:
    void answersArriveLaterAndCarryEachKind() {
        MethodChannel channel(QString::fromUtf8(kWindowChannelName));
        QStringList seen;
        channel.setMethodCallHandler([&](const QString &method, const QVariant &arg) {
            seen << method;
            if (method == "echo") {
                return MethodResult::success(arg);
            }
            if (method == "fail") {
                return MethodResult::error("vpn_job", "Unable to guard core lifecycle",
                                           QVariant(qint64(5)));
            }
            return MethodResult::notImplemented();
        });
        // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowed number would show. A
        // QCoro task runs at once up to its first suspension. The list being empty on the next
        // line therefore means that the channel put the handler off, not that the call has yet to
        // begin.
        auto pending = call(&channel, "echo", QVariant(qint64(1) << 40));
        QVERIFY(seen.isEmpty()); // not handled inside the call
        QCOMPARE(await(std::move(pending)), QStringLiteral("ok:qlonglong:1099511627776"));
        QCOMPARE(await(call(&channel, "echo", QVariant(5))), QStringLiteral("ok:int:5"));
        QCOMPARE(await(call(&channel, "fail", {})),
                 QStringLiteral("error:vpn_job:Unable to guard core lifecycle:5"));
        // The handler compares names by case, so "Echo" passes both of its tests and falls through
        // to the last return.
        QCOMPARE(await(call(&channel, "Echo", {})), QStringLiteral("notImplemented"));
    }

    void noHandlerMeansNotImplemented() {
        MethodChannel channel("x");
        QCOMPARE(await(call(&channel, "listProcesses", {})), QStringLiteral("notImplemented"));
    }

    // The host's requests reach only the library's handler, and the library's only the host's;
    // each answers later, with copies, and a library that has gone is not implemented.
    void eachDirectionHasItsOwnHandler() {
        MethodChannel channel(QString::fromUtf8(kWindowChannelName));
        QStringList host;
        QStringList library;
        channel.setMethodCallHandler([&](const QString &method, const QVariant &) {
            host << method;
            return MethodResult::success(QStringLiteral("host"));
        });
        // Just the host's handler is installed at this point. The call towards the library must
        // not fall back to it, which the exact content of `host` confirms at the end.
        QCOMPARE(await(call(&channel, "trayConnectionAction", "connect", true)),
                 QStringLiteral("notImplemented"));
        QVERIFY(!channel.hasLibraryCallHandler());
        QVariantMap received;
        channel.setLibraryCallHandler([&](const QString &method, const QVariant &argument) {
            library << method;
            received = argument.toMap();
            if (argument.typeId() != QMetaType::QVariantMap) {
                return MethodResult::error("tray_action", "Unknown tray action");
            }
            return MethodResult::success(QStringLiteral("library"));
        });
        // The map is turned into a QVariant as the call is made. The insert below detaches `sent`
        // from that copy, so the handler, which runs later, still receives "connect".
        QVariantMap sent{{"action", "connect"}};
        auto pending = call(&channel, "trayConnectionAction", sent, true);
        sent.insert("action", "changed after the call");
        QVERIFY(library.isEmpty());
        QCOMPARE(await(std::move(pending)), QStringLiteral("ok:QString:library"));
        QCOMPARE(received.value("action"), QVariant("connect"));
        // The number 3 is no map, so toMap() empties `received` and the handler answers with an
        // error without details. This is why `received` is compared before this call.
        QCOMPARE(await(call(&channel, "trayConnectionAction", 3, true)),
                 QStringLiteral("error:tray_action:Unknown tray action:"));
        QCOMPARE(await(call(&channel, "updateTrayStatus", {})), QStringLiteral("ok:QString:host"));
        QCOMPARE(host, QStringList{"updateTrayStatus"});
        QCOMPARE(library, (QStringList{"trayConnectionAction", "trayConnectionAction"}));

        // An empty function takes the handler away again.
        channel.setLibraryCallHandler({});
        QCOMPARE(await(call(&channel, "trayConnectionAction", "connect", true)),
                 QStringLiteral("notImplemented"));
        // No handler is installed here, yet the failure is about the argument and not
        // NotImplemented: a kind the codec lacks is refused first.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 await(channel.invokeLibraryMethod("x", QVariant(QSize(1, 1)))));
    }

    // A list, a number, a flag, a text and a null survive inside a map. An unsupported kind is
    // refused at the top and also one level down, so the copy has to look into containers.
    void valuesAreDeepCopiesLimitedToTheCodecKinds() {
        QVariantMap nested{{"list", QVariantList{1, true, "t", QVariant()}}};
        const QVariant copy = channelCopy(nested);
        QCOMPARE(copy, QVariant(nested));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, channelCopy(QVariant(QDateTime())));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 channelCopy(QVariantMap{{"k", QVariant(QSize(1, 1))}}));
    }
};

QTEST_GUILESS_MAIN(MethodChannelTest)
#include "test_method_channel.moc"
