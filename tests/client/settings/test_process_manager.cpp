/*
 * Checks how WindowsProcessManager turns the host's answer to a process listing into a clean,
 * sorted list. Each test installs a handler on a MethodChannel to play the host, builds a manager
 * on that channel and awaits getRunningProcesses(). Good answers are compared as lists of name and
 * path; failed or malformed ones must surface as a FormatError with the message "processError".
 */
#include "client/channel/method_channel.h"
#include "client/core/errors.h"
#include "client/settings/windows_process_manager.h"
#include "support/task_helpers.h"

#include <QDateTime>
#include <QTest>

using namespace orvel;

namespace {

// The parameters are QVariants so that failure rows can put a value of the wrong type in one field
// while the others stay valid.
QVariantMap entry(QVariant name, QVariant path, QVariant pid = qint64(100)) {
    return {{"name", name}, {"path", path}, {"pid", pid}};
}

} // namespace

class TestProcessManager : public QObject {
    Q_OBJECT
private slots:
    // Six entries come down to four. The two chrome.exe paths differ only in case, so the first is
    // kept with its spelling, and "System" goes because its path is empty. "app.exe" before
    // "Brave.exe" shows that sorting ignores case. One pid is an int and the others are qint64,
    // and both are accepted.
    void deduplicatesByPathAndSortsByName() {
        MethodChannel channel(kWindowChannelName);
        QStringList calls;
        channel.setMethodCallHandler([&](const QString &method, const QVariant &) {
            calls << method;
            return MethodResult::success(QVariantList{
                entry("zoom.exe", R"(C:\Apps\Zoom\zoom.exe)", qint64(7)),
                entry("chrome.exe", R"(C:\Program Files\Google\chrome.exe)", 12),
                entry("chrome.exe", R"(c:\program files\GOOGLE\chrome.exe)", qint64(13)),
                entry("System", "", qint64(4)),
                entry("Brave.exe", R"(C:\Brave\Brave.exe)", qint64(20)),
                entry("app.exe", "/opt/app/app.exe", qint64(21)),
            });
        });
        WindowsProcessManager manager(&channel);
        const QList<ProcessInfo> processes = testing::await(manager.getRunningProcesses());
        QCOMPARE(calls, QStringList{"listProcesses"});
        const QList<ProcessInfo> expected{
            {"app.exe", "/opt/app/app.exe"},
            {"Brave.exe", R"(C:\Brave\Brave.exe)"},
            {"chrome.exe", R"(C:\Program Files\Google\chrome.exe)"},
            {"zoom.exe", R"(C:\Apps\Zoom\zoom.exe)"},
        };
        QCOMPARE(processes, expected);
    }

    // A success without a value counts as no processes, not as a malformed answer.
    void nullAnswerIsEmpty() {
        MethodChannel channel(kWindowChannelName);
        channel.setMethodCallHandler(
            [](const QString &, const QVariant &) { return MethodResult::success(); });
        WindowsProcessManager manager(&channel);
        QVERIFY(testing::await(manager.getRunningProcesses()).isEmpty());
    }

    void failures_data() {
        // The two columns together pick the host's behaviour: implemented is checked first, then
        // an invalid answer means an error, and anything else is sent as a success.
        QTest::addColumn<QVariant>("answer"); // invalid: the host answers with an error
        QTest::addColumn<bool>("implemented");

        QTest::newRow("host error") << QVariant() << true;
        QTest::newRow("not implemented") << QVariant() << false;
        // A QDateTime is a valid QVariant, so the handler reports success and the failure has to
        // arise on the way through the channel.
        QTest::newRow("answer the channel cannot carry")
            << QVariant(QDateTime(QDate(2026, 1, 1), QTime(0, 0))) << true;
        QTest::newRow("not a list") << QVariant(QStringLiteral("x")) << true;
        QTest::newRow("element not a map") << QVariant(QVariantList{42}) << true;
        QTest::newRow("path not text") << QVariant(QVariantList{entry("a.exe", 5)}) << true;
        QTest::newRow("missing path")
            << QVariant(QVariantList{QVariantMap{{"name", "a.exe"}}}) << true;
        QTest::newRow("name not text") << QVariant(QVariantList{entry(3, R"(C:\a.exe)")}) << true;
        QTest::newRow("pid not integer")
            << QVariant(QVariantList{entry("a.exe", R"(C:\a.exe)", "12")}) << true;
        // The first entry is fine and only the second has a fractional pid. The load must fail as
        // a whole instead of returning the good part.
        QTest::newRow("bad element after good ones")
            << QVariant(
                   QVariantList{entry("a.exe", R"(C:\a.exe)"), entry("b.exe", R"(C:\b.exe)", 1.5)})
            << true;
    }

    void failures() {
        QFETCH(QVariant, answer);
        QFETCH(bool, implemented);
        MethodChannel channel(kWindowChannelName);
        channel.setMethodCallHandler([=](const QString &, const QVariant &) {
            if (!implemented) {
                return MethodResult::notImplemented();
            }
            if (!answer.isValid()) {
                return MethodResult::error("process_list", "Unable to read running processes");
            }
            return MethodResult::success(answer);
        });
        WindowsProcessManager manager(&channel);
        try {
            testing::await(manager.getRunningProcesses());
            // Only FormatError is caught below, so an exception of another type does not pass for
            // the expected failure.
            QFAIL("the load succeeded");
        } catch (const FormatError &error) {
            QCOMPARE(error.message(), QStringLiteral("processError"));
        }
    }

    // An entry with an empty path is skipped before its name and pid are looked at, so their
    // absence does no harm. A missing path, by contrast, is an error in the table above.
    void skippedEmptyPathNeedsNoOtherFields() {
        MethodChannel channel(kWindowChannelName);
        channel.setMethodCallHandler([](const QString &, const QVariant &) {
            return MethodResult::success(
                QVariantList{QVariantMap{{"path", ""}}, entry("a.exe", R"(C:\a.exe)")});
        });
        WindowsProcessManager manager(&channel);
        const QList<ProcessInfo> processes = testing::await(manager.getRunningProcesses());
        QCOMPARE(processes, (QList<ProcessInfo>{{"a.exe", R"(C:\a.exe)"}}));
    }
};

QTEST_GUILESS_MAIN(TestProcessManager)
#include "test_process_manager.moc"
