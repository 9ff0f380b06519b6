// Diagnostics as a user reaches them: the real container against the development service and
// the stand-in core, the settings page's entry, the dialog in both languages, and the report it
// puts on the clipboard.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/core/version.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/diagnostics_dialog.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "support/task_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {

// Puts two common lines ahead of the test's own text, so an empty text leaves a script of just
// those two. If the script can't be written, qFatal ends the whole run, since the results after
// that would say nothing about the dialog.
void writeCoreScript(const QByteArray &text) {
    if (!orvel::testing::ClientFixture::setCoreScript("tun off\nstart-delay 30\n" + text)) {
        qFatal("cannot write the core script");
    }
}

} // namespace

// Drives the dialog through the application's own widgets: init starts the service, the test signs
// in and opens the dialog, and cleanup takes the window and service down again. The log and
// profile data checked in the report come from a connect that really fails, plus one line the test
// appends.
class DiagnosticsDialogTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<QWidget> m_window;
    // Not owned here. It is filled by openWindow together with the two owners above and handed
    // back to closeWindow; it is null until a window has been opened, which is why cleanup checks
    // it.
    LumoApp *m_root = nullptr;

    // Gives null when the topmost page is of another type, so it can be polled until the wanted
    // dialog is in front.
    template <typename T> T *top() const { return qobject_cast<T *>(m_root->navigator()->top()); }
    // findChild would return a match even when it is hidden. This returns the first visible one,
    // or null, so it can be polled while a page is still appearing.
    template <typename T> T *shown(const char *name) const {
        for (T *widget : m_root->findChildren<T *>(QString::fromLatin1(name))) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }

    void startSignedIn(const QString &language) {
        m_client.openWindow(language, m_container, m_window, m_root);
        // A failed check returns only from the function it stands in, so the outcome of openWindow
        // is asked for here, before m_root is used.
        if (QTest::currentTestFailed()) {
            return;
        }
        QTest::keyClicks(m_root->findChild<QLineEdit *>("login-email"), kClientEmail);
        QTest::keyClicks(m_root->findChild<QLineEdit *>("login-password"), kClientPassword);
        QTest::keyClick(m_root->findChild<QLineEdit *>("login-password"), Qt::Key_Return);
        // Sign-in finishes through the event loop. The shell may appear before the servers have
        // arrived, so the list is waited for separately.
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::shell, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vpnServers().state().servers.size(), 2, 5000);
    }

    void openDiagnostics() {
        m_root->findChild<QAbstractButton *>("open-settings")->click();
        // The page has to be visible before the simulated mouse click on its entry below.
        QTRY_VERIFY_WITH_TIMEOUT(shown<OrvelSettingsPage>("settings-page"), 5000);
        OrvelSettingsPage *page = shown<OrvelSettingsPage>("settings-page");
        QTest::mouseClick(page->diagnosticsEntry(), Qt::LeftButton);
        QTRY_VERIFY(top<DiagnosticsDialog>());
    }

    QString copiedReport(DiagnosticsDialog *dialog) {
        // Cleared first, so that text left by an earlier copy can't pass for this one.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(dialog->copyButton(), Qt::LeftButton);
        // The copy is finished only when the dialog reports it; reading the clipboard before that
        // could find it still empty.
        await(orvel::testing::ClientFixture::awaitDone(dialog->copied()));
        return QGuiApplication::clipboard()->text();
    }

private slots:
    void initTestCase() {
        installOrvelVpnTheme(*qApp);
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }
    void init() { m_client.start(); }
    void cleanup() {
        // Takes off whatever pages a test left open, also when it stopped halfway with the dialog
        // still in front, before the window is closed.
        if (m_root) {
            m_root->navigator()->popUntilFirst();
        }
        m_client.closeWindow(m_container, m_window, m_root);
        m_client.stop();
    }

    void aClientWithFailuresAndSecrets_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("ru") << QStringLiteral("ru");
    }
    void aClientWithFailuresAndSecrets() {
        QFETCH(QString, language);
        const DesktopStrings strings(language);
        // The core refuses to create the tunnel: a failed connect leaves its lines in the log
        // and its profile, with the account's UUID, in the profile store.
        writeCoreScript("exit-preset access-denied\n");
        startSignedIn(language);
        m_root->findChild<QAbstractButton *>("vpn-power")->click();
        // The error is a key, not a text: the same coreAdmin is looked up in the strings for the
        // failure list and appears unchanged in the report.
        QTRY_COMPARE_WITH_TIMEOUT(m_container->vlessController().state().error,
                                  std::optional<QString>(QStringLiteral("coreAdmin")), 10000);
        // Waits until the engine has finished its own log writing, so the line appended below
        // comes after it and counts as the newest failure.
        await(orvel::testing::ClientFixture::awaitDone(SingBoxEngine::failureLogIdle()));
        const QString token = m_container->authController().session()->token;
        QVERIFY(!m_container->vlessProfiles().state().links.empty());
        const VlessProfile profile = m_container->vlessProfiles().state().links.front();
        const QString uuid = QString::fromStdString(profile.outbound()["uuid"].get<std::string>());
        const QString server = profile.host();
        // A line added by hand, with the session's secrets in it.
        {
            QFile log(m_client.dataFolder() + QStringLiteral("/vpn-error.txt"));
            QVERIFY(log.open(QIODevice::Append));
            // Only the token follows an equals sign; the UUID, the address and the host stand
            // after plain words. Hiding them therefore can't depend on a key=value form.
            log.write(QStringLiteral("note token=%1 uuid %2 by %3 via %4\n")
                          .arg(token, uuid, kClientEmail, server)
                          .toUtf8());
        }

        openDiagnostics();
        DiagnosticsDialog *dialog = top<DiagnosticsDialog>();
        QVERIFY(dialog);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->corePhase(), DiagnosticsDialog::CorePhase::done, 8000);
        QCOMPARE(dialog->coreText(), QStringLiteral("1.13.2-orvel"));
        QCOMPARE(dialog->findChild<QLabel *>("diagnostics-app-version")->text(),
                 QString::fromUtf8(build::versionText()));
        QTRY_VERIFY(dialog->failuresLoaded());
        const QStringList failures = dialog->failureTexts();
        // At least two entries are expected, the appended line and the core's exit, while the
        // dialog caps how many it shows.
        QVERIFY2(failures.size() >= 2, qPrintable(failures.join('|')));
        QVERIFY(failures.size() <= kDiagnosticsShownFailures);
        // Newest first: the hand-made line, shown without its secrets, then the core's exit.
        for (const QString &secret : {token, uuid, QStringLiteral("user@"), server}) {
            QVERIFY2(!failures.first().contains(secret, Qt::CaseInsensitive),
                     qPrintable(failures.first()));
        }
        QVERIFY2(failures.contains(strings.text(QStringLiteral("coreAdmin"))),
                 qPrintable(failures.join('|')));
        QVERIFY(!dialog->retryButton()->isVisible());
        orvel::testing::pump(300ms);
        m_client.shot(*m_window, QStringLiteral("diagnostics-") + language);

        const QString report = copiedReport(dialog);
        QVERIFY(report.startsWith(QStringLiteral("Orvel VPN diagnostics report\n")));
        QVERIFY(report.contains(QStringLiteral("App version: ") +
                                QString::fromUtf8(build::versionText())));
        QVERIFY(report.contains(QStringLiteral("VPN engine: sing-box 1.13.2-orvel (go1.24.11")));
        // Of the address only the domain may appear. The part before it is looked for below as
        // "user@", which must be absent.
        QVERIFY(report.contains(QStringLiteral("Account: signed in, e-mail at orvel.example")));
        QVERIFY(report.contains(QStringLiteral("Connection: idle, last failure coreAdmin")));
        QVERIFY(report.contains(QStringLiteral(" exit coreAdmin (1)\n")));
        // Wider than the check on the list: the profile's link and id, the password and the device
        // id were never in the appended line, so they could only come from the data the report is
        // built from.
        for (const QString &secret :
             {token, uuid, profile.link(), profile.id(), server, QStringLiteral("user@"),
              kClientPassword, m_container->authController().session()->deviceId}) {
            QVERIFY2(!report.contains(secret, Qt::CaseInsensitive),
                     qPrintable(secret + " in:\n" + report));
        }
        QCOMPARE(m_root->navigator()->snackBarText(), strings.text(QStringLiteral("reportCopied")));

        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        // Depth 1 is the first page alone, so closing the dialog must leave nothing stacked above
        // it.
        QTRY_COMPARE(m_root->navigator()->depth(), 1);
    }

    // A core that cannot say its version offers to ask again; without a log the list says so.
    void aCoreThatCannotSayAndNoLog() {
        const DesktopStrings strings(QStringLiteral("en"));
        writeCoreScript("version-exit 1 no build info\n");
        startSignedIn(QStringLiteral("en"));
        // The empty list below means something only if no log exists before the dialog opens.
        QVERIFY(!QFile::exists(m_client.dataFolder() + QStringLiteral("/vpn-error.txt")));
        openDiagnostics();
        DiagnosticsDialog *dialog = top<DiagnosticsDialog>();
        QVERIFY(dialog);
        // Tab reaches the report first: the retry only appears once the core has failed.
        QCOMPARE(QApplication::focusWidget(), dialog->copyButton());
        QTRY_COMPARE_WITH_TIMEOUT(dialog->corePhase(), DiagnosticsDialog::CorePhase::failed, 8000);
        QCOMPARE(dialog->coreText(), strings.text(QStringLiteral("coreVersionFailed")));
        QVERIFY(dialog->retryButton()->isVisible());
        QTRY_VERIFY(dialog->failuresLoaded());
        QCOMPARE(dialog->emptyText(), strings.text(QStringLiteral("diagnosticsNoFailures")));
        QCOMPARE(dialog->failureTexts(), QStringList());
        orvel::testing::pump(300ms);
        m_client.shot(*m_window, QStringLiteral("diagnostics-core-failed"));
        const QString failedReport = copiedReport(dialog);
        QVERIFY(
            failedReport.contains(QStringLiteral("VPN engine: no version (coreVersionFailed)")));
        QVERIFY(failedReport.contains(QStringLiteral("  none recorded\n")));

        // Replaces the failing script while the dialog stays open, so only a fresh question to the
        // core can give the version expected below.
        writeCoreScript(QByteArray());
        QTest::mouseClick(dialog->retryButton(), Qt::LeftButton);
        // Compared without waiting: the click itself must put the checking text in place of the
        // failure.
        QCOMPARE(dialog->coreText(), strings.text(QStringLiteral("diagnosticsChecking")));
        QTRY_COMPARE_WITH_TIMEOUT(dialog->corePhase(), DiagnosticsDialog::CorePhase::done, 8000);
        QCOMPARE(dialog->coreText(), QStringLiteral("1.13.2-orvel"));
        QVERIFY(!dialog->retryButton()->isVisible());
    }
};

QTEST_MAIN(DiagnosticsDialogTest)
#include "test_diagnostics_dialog.moc"
