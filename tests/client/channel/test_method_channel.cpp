#include "client/channel/method_channel.h"
#include "support/task_helpers.h"

#include <QTest>

using namespace orvel;
using orvel::testing::await;

namespace {
QCoro::Task<QString> call(MethodChannel *channel, QString method, QVariant argument) {
    try {
        const QVariant v = co_await channel->invokeMethod(method, argument);
        co_return QStringLiteral("ok:") + QString::fromUtf8(v.metaType().name()) + ":" +
            v.toString();
    } catch (const PlatformFailure &f) {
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
        auto pending = call(&channel, "echo", QVariant(qint64(1) << 40));
        QVERIFY(seen.isEmpty()); // not handled inside the call
        QCOMPARE(await(std::move(pending)), QStringLiteral("ok:qlonglong:1099511627776"));
        QCOMPARE(await(call(&channel, "echo", QVariant(5))), QStringLiteral("ok:int:5"));
        QCOMPARE(await(call(&channel, "fail", {})),
                 QStringLiteral("error:vpn_job:Unable to guard core lifecycle:5"));
        QCOMPARE(await(call(&channel, "Echo", {})), QStringLiteral("notImplemented"));
    }

    void noHandlerMeansNotImplemented() {
        MethodChannel channel("x");
        QCOMPARE(await(call(&channel, "listProcesses", {})), QStringLiteral("notImplemented"));
    }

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
