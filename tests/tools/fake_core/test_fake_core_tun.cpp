// The stand-in core's TUN device and DNS answers, inside a network namespace of this test's own.

#include "fake_core_runner.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <sched.h>

using fakecore::testing::builderDocument;
using fakecore::testing::CoreRun;

namespace {

// Builds a one-question DNS message with the id in its first two bytes, high byte first: 0x1234
// goes out as 12 34. An answer must repeat those bytes, which is how the test pairs it with its
// question.
QByteArray query(quint16 id) {
    QByteArray q = QByteArray::fromHex("000001000001000000000000");
    q[0] = static_cast<char>(id >> 8);
    q[1] = static_cast<char>(id & 0xff);
    q += QByteArray::fromHex("076578616d706c65036f726700") + QByteArray::fromHex("00010001");
    return q;
}

// Sends one query through the tunnel and returns the raw answer, or an empty array if the bind
// fails or three seconds pass. Callers check the size before they index into the result.
QByteArray exchange(quint16 id) {
    QUdpSocket socket;
    if (!socket.bind(QHostAddress(QStringLiteral("172.29.255.1")), 0)) {
        return {};
    }
    socket.writeDatagram(query(id), QHostAddress(QStringLiteral("172.29.255.2")), 53);
    if (!socket.waitForReadyRead(3000)) {
        return {};
    }
    QByteArray answer(static_cast<int>(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(answer.data(), answer.size());
    return answer;
}

} // namespace

class FakeCoreTunTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The new namespace has its own interfaces, and processes started later inherit it, so the
        // core's device stays off the host. Its loopback starts down, hence the ip call below.
        if (::unshare(CLONE_NEWNET) != 0) {
            QSKIP("creating a network namespace is not permitted here");
        }
        QCOMPARE(QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}), 0);
    }

    void bringsUpTheTunnelAndAnswersDns() {
        CoreRun core({"run", "--disable-color", "-c", "FILE"}, "tun on\ndns-fail-first 1\n",
                     builderDocument());
        QVERIFY(core.waitForLine(QRegularExpression("sing-box started")));
        const QNetworkInterface tun =
            QNetworkInterface::interfaceFromName(QStringLiteral("OrvelVPN"));
        QVERIFY(tun.isValid());
        QStringList addresses;
        for (const QNetworkAddressEntry &entry : tun.addressEntries()) {
            addresses.append(entry.ip().toString() + '/' + QString::number(entry.prefixLength()));
        }
        QVERIFY2(addresses.contains(QStringLiteral("172.29.255.1/30")),
                 qPrintable(addresses.join(' ')));
        QVERIFY(addresses.contains(QStringLiteral("172.29.255.2/32")));

        // The script fails the first DNS query, so this exchange meets the refusal and the next
        // one a real answer. Swapping them would break both sets of checks.
        const QByteArray refused = exchange(0x1234);
        QVERIFY(refused.size() >= 12);
        QCOMPARE(refused.left(2), QByteArray::fromHex("1234"));
        // The low four bits of byte 3 are the response code, and 3 means that the name does not
        // exist. Byte 7 is the low byte of the answer count.
        QCOMPARE(refused[3] & 0x0f, 3);
        QCOMPARE(refused[7], char(0));

        const QByteArray answered = exchange(0xbeef);
        QVERIFY(answered.size() > 12);
        QCOMPARE(answered.left(2), QByteArray::fromHex("beef"));
        // The top bit of byte 2 marks a response, so an echoed query would fail here.
        QVERIFY(answered[2] & 0x80);
        QCOMPARE(answered[3] & 0x0f, 0);
        QCOMPARE(answered[7], char(1));
        QVERIFY(core.waitForLine(QRegularExpression(R"(dns: exchanged A example\.org\. 60 IN A)")));

        core.process().terminate();
        QVERIFY(core.finish());
        QCOMPARE(core.process().exitCode(), 0);
        // Looked up after the process has ended, so this proves that the device went away with it.
        QVERIFY(!QNetworkInterface::interfaceFromName(QStringLiteral("OrvelVPN")).isValid());
    }
};

QTEST_GUILESS_MAIN(FakeCoreTunTest)
#include "test_fake_core_tun.moc"
