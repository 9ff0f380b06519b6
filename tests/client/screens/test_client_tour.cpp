// One walk through the whole client as a user takes it, on the real container against the
// development service and the stand-in core: every step through the screens' own controls, and
// at the end what the settings file and the protected store hold.

#include "client/screens/app_screens.h"
#include "client/screens/client_fixture.h"

#include "client/account/auth_controller.h"
#include "client/account/device_identity.h"
#include "client/screens/access_panel.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/navigator.h"
#include "client/screens/routing_page.h"
#include "client/screens/settings_page.h"
#include "client/screens/theme.h"
#include "client/settings/settings_repository.h"
#include "client/updates/app_update_state.h"
#include "support/task_helpers.h"
#include "tools/dev-service/dev_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::kClientEmail;
using orvel::testing::kClientPassword;

namespace {

// The two program paths feed the fake process list. The browser's path also serves as the expected
// rule later: an application is kept by its path, so the routing page and the settings file must
// both give back exactly this text.
const QString kEditor = QStringLiteral("/usr/bin/gedit");
const QString kBrowser = QStringLiteral("/usr/lib/firefox-esr/firefox-esr");
const QString kPhoneId = QStringLiteral("android_7c1f0e");

// The map carries the keys name, path and pid, the shape in which the fixture is given its running
// processes.
QVariantMap process(const QString &name, const QString &path, qint64 pid) {
    return {{"name", name}, {"path", path}, {"pid", pid}};
}

// Takes the expected wording from the product's own English table, so a changed translation does
// not break the comparison.
QString english(const char *key) {
    return DesktopStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

// A record of the settings file: stored as the compact JSON text of an object.
QJsonObject storedRecord(const QJsonObject &file, const char *key) {
    // The outer value is itself JSON text, so it is parsed a second time. A missing key gives an
    // empty string and then an empty object, so the caller's comparison fails on a missing field
    // and nothing crashes here.
    return QJsonDocument::fromJson(file.value(QString::fromLatin1(key)).toString().toUtf8())
        .object();
}

QStringList texts(const QJsonValue &value) {
    // A value that is not an array gives an empty list, and an element that is not a string
    // becomes an empty one, so a wrong shape shows up as a failed list comparison.
    QStringList out;
    for (const QJsonValue &v : value.toArray()) {
        out << v.toString();
    }
    return out;
}

} // namespace

class ClientTourTest : public QObject {
    Q_OBJECT

    orvel::testing::ClientFixture m_client;
    // Both pointers are set inside the test, and the helpers below use them unchecked, so none of
    // the helpers may run before the root screen is built.
    LumoApp *m_root = nullptr;
    QWidget *m_window = nullptr;

    // The cast gives null while something of another type is on top. That is what lets a polled
    // check on it wait for a dialog to open.
    template <typename T> T *top() const { return qobject_cast<T *>(m_root->navigator()->top()); }
    // Finds the first match by object name, whether visible or not. It suits widgets that exist
    // once; a page that may briefly exist twice needs the visible search below.
    template <typename T> T *child(const char *name) const {
        return m_root->findChild<T *>(QString::fromLatin1(name));
    }
    // Shell pages are built afresh on each visit; during a transition the old one lingers.
    template <typename T> T *shown(const char *name) const {
        for (T *widget : m_root->findChildren<T *>(QString::fromLatin1(name))) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        // Null means not on screen yet, so polled checks can call this again until the page
        // appears.
        return nullptr;
    }
    void shot(const char *name) const {
        // Lets a running transition end before the picture is taken; without the wait a page could
        // be caught halfway through its slide.
        orvel::testing::pump(350ms);
        m_client.shot(*m_window, QStringLiteral("tour-") + QString::fromLatin1(name));
    }

private slots:
    void initTestCase() {
        installOrvelVpnTheme(*qApp);
        // A failed check here makes Qt Test skip the test functions, so a missing certificate is
        // reported once with its own message instead of as a failed sign-in.
        QVERIFY2(m_client.prepare(), qPrintable(m_client.certificateError()));
    }
    void init() { m_client.start(); }
    // Qt Test calls this after a failed test too, so the fixture is stopped even when a check
    // leaves the walk early.
    void cleanup() { m_client.stop(); }

    void aUserWalksThroughEveryScreen() {
        // Three processes but two programs: the two browser entries differ only in pid. The picker
        // is expected to show two rows for them.
        m_client.runningProcesses = {
            process("gedit", kEditor, 4100),
            process("firefox-esr", kBrowser, 4200),
            process("firefox-esr", kBrowser, 4201),
        };
        // The phone is added before anyone signs in, so the device list later holds two entries:
        // this one, last seen 7200 seconds ago, and the machine that signs in.
        m_client.service->addDevice(kClientEmail,
                                    {.id = kPhoneId,
                                     .name = QStringLiteral("Pixel 8"),
                                     .platform = QStringLiteral("android"),
                                     .lastSeenAt = QDateTime::currentDateTimeUtc().addSecs(-7200)});

        // Declared before the window so that it is destroyed after it: the root screen works on a
        // reference to the container and must not outlive it.
        AppContainer container(m_client.overrides());
        QWidget window;
        m_window = &window;
        window.resize(380, 660);
        m_root = new LumoApp(container, productScreens(), &window);
        m_root->setGeometry(0, 0, 380, 660);
        window.show();

        // Sign in and connect.
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::login, 5000);
        QTest::keyClicks(child<QLineEdit>("login-email"), kClientEmail);
        QTest::keyClicks(child<QLineEdit>("login-password"), kClientPassword);
        // Return in the password field submits the form, so the walk also covers signing in
        // without the button.
        QTest::keyClick(child<QLineEdit>("login-password"), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::shell, 5000);
        // The server list arrives after the shell is shown. Waiting for both servers keeps the
        // power button from being pressed with nothing to connect to.
        QTRY_COMPARE_WITH_TIMEOUT(container.vpnServers().state().servers.size(), 2, 5000);
        child<QAbstractButton>("vpn-power")->click();
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::connected,
                                  10000);
        // One press must cost exactly one connect request; a silent second attempt would also end
        // in the connected phase and would go unnoticed without this count.
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::Connect), 1);

        // Settings, then routing: turning split tunnelling on ends the connection.
        child<QAbstractButton>("open-settings")->click();
        QTRY_VERIFY(shown<OrvelSettingsPage>("settings-page"));
        // The macro above only polls, so the page is looked up once more to keep its pointer.
        auto *settingsPage = shown<OrvelSettingsPage>("settings-page");
        QCOMPARE(settingsPage->dnsBox()->currentText(), QStringLiteral("Cloudflare · 1.1.1.1"));
        shot("settings");
        QTest::mouseClick(settingsPage->routingEntry(), Qt::LeftButton);
        QTRY_VERIFY(shown<OrvelRoutingPage>("routingPage"));
        auto *routing = shown<OrvelRoutingPage>("routingPage");
        // With split tunnelling off the rules cannot be edited. The switch click below has to
        // unlock the same block.
        QVERIFY(!routing->rulesBlock()->isEnabled());
        QTest::mouseClick(routing->enabledSwitch(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(container.vlessController().state().phase, VlessPhase::idle,
                                  10000);
        // No error shows that the tunnel was ended on purpose; a tunnel that broke could also
        // leave the idle phase behind.
        QCOMPARE(container.vlessController().state().error, std::nullopt);
        QCOMPARE(container.settingsController().state().splitTunnel.mode,
                 SplitTunnelMode::selectedApps);
        QVERIFY(routing->rulesBlock()->isEnabled());

        // A site from a pasted link keeps just its host.
        QTest::mouseClick(routing->sitesList()->addButton(), Qt::LeftButton);
        QTRY_VERIFY(top<ValueDialog>());
        ValueDialog *site = top<ValueDialog>();
        QTest::keyClicks(site->field(), QStringLiteral("HTTPS://Www.Example.ORG/news/today?id=7"));
        shot("add-site");
        QTest::keyClick(site->field(), Qt::Key_Return);
        QTRY_COMPARE(routing->sitesList()->entries(),
                     QStringList{QStringLiteral("www.example.org")});

        // An application from the picker: two copies of one program show once.
        QTest::mouseClick(routing->appsList()->addButton(), Qt::LeftButton);
        QTRY_VERIFY(top<ProcessDialog>());
        ProcessDialog *picker = top<ProcessDialog>();
        // The dialog opens before its process list is there, so the rows may be counted only after
        // loading has finished.
        QTRY_COMPARE(picker->loadState(), ProcessDialog::LoadState::loaded);
        QCOMPARE(picker->visibleProcesses().size(), 2);
        QCheckBox *browserBox = nullptr;
        for (QCheckBox *box : picker->findChildren<QCheckBox *>()) {
            // Rows are told apart by accessible name, which also checks that a screen reader can
            // name them. If no row matches, the pointer stays null and the check after the loop
            // stops the test.
            if (box->accessibleName() == u"firefox-esr") {
                browserBox = box;
            }
        }
        QVERIFY(browserBox);
        QTest::mouseClick(browserBox, Qt::LeftButton);
        QCOMPARE(picker->countLabel()->text(), QStringLiteral("Selected: 1"));
        shot("app-picker");
        QTest::mouseClick(picker->findChild<QWidget *>(QStringLiteral("processSave")),
                          Qt::LeftButton);
        // The list holds the program's path, not the name that was shown in the picker.
        QTRY_COMPARE(routing->appsList()->entries(), QStringList{kBrowser});
        shot("routing");

        // Back on settings: DNS to a custom IPv6 address, chosen from the drop-down's last item.
        child<QAbstractButton>("page-back")->click();
        QTRY_VERIFY(shown<OrvelSettingsPage>("settings-page"));
        // The earlier pointer belongs to the page that was left. Going back builds a new one, so
        // it must be fetched again before use.
        settingsPage = shown<OrvelSettingsPage>("settings-page");
        settingsPage->dnsBox()->setFocus();
        // End moves the selection to the last item without opening the list, and taking that item
        // is what opens the address dialog.
        QTest::keyClick(settingsPage->dnsBox(), Qt::Key_End);
        QTRY_VERIFY(top<ValueDialog>());
        ValueDialog *dns = top<ValueDialog>();
        QCOMPARE(dns->field()->text(), QStringLiteral("1.1.1.1"));
        dns->field()->selectAll();
        QTest::keyClicks(dns->field(), QStringLiteral("2001:db8::53"));
        shot("custom-dns");
        QTest::keyClick(dns->field(), Qt::Key_Return);
        QTRY_COMPARE(container.settingsController().state().protocol.customDns,
                     QStringList{QStringLiteral("2001:db8::53")});
        QCOMPARE(container.settingsController().state().protocol.dnsOption, VpnDnsOption::custom);
        // Depth 1 means that the dialog is gone and only the shell is left, so the next click
        // reaches the page.
        QTRY_COMPARE(m_root->navigator()->depth(), 1);
        QCOMPARE(settingsPage->dnsBox()->currentText(), english("customDns"));

        // Devices: this one and the phone; the phone is removed after a confirmation.
        QTest::mouseClick(settingsPage->devicesButton(), Qt::LeftButton);
        QTRY_VERIFY(top<DevicesDialog>());
        DevicesDialog *devices = top<DevicesDialog>();
        QTRY_COMPARE_WITH_TIMEOUT(devices->phase(), DevicesDialog::Phase::loaded, 5000);
        // Two counts this machine and the phone added at the start; removing the phone must bring
        // the text to 1 / 10.
        QCOMPARE(devices->countText(), QStringLiteral("2 / 10"));
        QVERIFY(devices->removeButton(kPhoneId));
        shot("devices");
        devices->removeButton(kPhoneId)->click();
        QTRY_VERIFY(top<ConfirmDialog>());
        top<ConfirmDialog>()->yesButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(devices->countText(), QStringLiteral("1 / 10"), 5000);
        QCOMPARE(m_client.service->requestCount(dev::Endpoint::RevokeDevice), 1);
        // The shorter list on screen is not enough: the service's own records must have lost the
        // phone as well.
        for (const dev::DevDevice &device : m_client.service->devices(kClientEmail)) {
            QVERIFY(device.id != kPhoneId);
        }
        devices->closeButton()->click();
        QTRY_COMPARE(m_root->navigator()->depth(), 1);

        // An optional update, put off.
        dev::DevUpdate optional;
        optional.latestVersion = QStringLiteral("1.1.0");
        optional.title = QStringLiteral("Orvel VPN 1.1");
        optional.changelog = QStringLiteral("Faster start\nBackup routes for more places");
        optional.installer = QByteArray(64 * 1024, 'x');
        m_client.service->setUpdate(optional);
        await(container.appUpdateService().checkForUpdate());
        auto *overlay = child<MandatoryUpdateOverlay>("updateOverlay");
        QVERIFY(overlay);
        QTRY_VERIFY(overlay->isVisible());
        // The button is looked up once and kept, because the same overlay object serves both the
        // optional and the required update.
        auto *later = overlay->findChild<QAbstractButton *>(QStringLiteral("updateLaterButton"));
        QVERIFY(later && later->isVisible());
        shot("update-optional");
        later->click();
        QTRY_VERIFY(!overlay->isVisible());
        QTRY_COMPARE(container.appUpdateService().state().dismissedVersion,
                     QStringLiteral("1.1.0"));

        // The same version turns required: the put-off no longer hides it, and there is no Later.
        dev::DevUpdate required = optional;
        // The latest version is still 1.1.0, the very one just put off, so this shows that a
        // minimum version outweighs a stored dismissal.
        required.minVersion = QStringLiteral("1.1.0");
        m_client.service->setUpdate(required);
        await(container.appUpdateService().checkForUpdate());
        QTRY_VERIFY(overlay->isVisible());
        QVERIFY(!later->isVisible());
        // A back request is taken by the overlay and, with nothing to put off, changes nothing.
        QVERIFY(overlay->handleBack());
        QVERIFY(overlay->isVisible());
        // It lies over the page: a tap on the routing entry lands on the overlay.
        const QPoint entryCentre = settingsPage->routingEntry()->mapTo(
            &window, settingsPage->routingEntry()->rect().center());
        // A point outside the window would make childAt return null, and the hit test would then
        // fail for a reason that has nothing to do with the overlay.
        QVERIFY(window.rect().contains(entryCentre));
        QWidget *hit = window.childAt(entryCentre);
        // childAt returns the deepest widget at the point, so a label or panel inside the overlay
        // counts as well as the overlay itself.
        QVERIFY(hit == overlay || overlay->isAncestorOf(hit));
        shot("update-required");

        // The service withdraws it; the user signs out from settings after a confirmation.
        m_client.service->setUpdate(dev::DevUpdate{});
        await(container.appUpdateService().checkForUpdate());
        QTRY_VERIFY(!overlay->isVisible());
        // The tokens are read while the session is alive, since the service lists none after
        // sign-out. They are needed at the end to search the settings file.
        const QList<QString> tokens = m_client.service->activeTokens();
        QCOMPARE(tokens.size(), 1);
        settingsPage->logoutButton()->click();
        QTRY_VERIFY(top<ConfirmDialog>());
        shot("sign-out-confirm");
        top<ConfirmDialog>()->yesButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_root->home(), LumoApp::Home::login, 5000);
        // The session ends on the service too, after the local sign-out.
        QTRY_COMPARE_WITH_TIMEOUT(m_client.service->requestCount(dev::Endpoint::Logout), 1, 5000);
        QTRY_VERIFY(m_client.service->activeTokens().isEmpty());
        // Work still running in the container is let finish before the store and the file are
        // read.
        m_client.settle(container);

        // The protected store keeps only this machine's device id.
        QCOMPARE(m_client.secrets->value(QString::fromLatin1(kAccessSessionKey)), std::nullopt);
        // An empty entry here shows that the sign-out reached the service and left no revocation
        // waiting for another try.
        QCOMPARE(m_client.secrets->value(QString::fromLatin1(kPendingRevocationKey)), std::nullopt);
        QVERIFY(m_client.secrets->value(QString::fromLatin1(kDeviceIdKey)).has_value());

        // The settings file holds every choice made on the way and no secret.
        QFile file(QDir(m_client.dataFolder()).filePath(QStringLiteral("config.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw bytes are kept beside the parsed object: the search for secrets must cover the
        // whole file, not only the fields that are known here.
        const QByteArray text = file.readAll();
        QJsonParseError error;
        const QJsonObject stored = QJsonDocument::fromJson(text, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonObject split = storedRecord(stored, settings_keys::splitTunnel);
        QCOMPARE(split.value("mode").toString(), QStringLiteral("selectedApps"));
        QCOMPARE(texts(split.value("domains")), QStringList{QStringLiteral("www.example.org")});
        QCOMPARE(texts(split.value("packages")), QStringList{kBrowser});
        const QJsonObject protocol = storedRecord(stored, settings_keys::protocol);
        QCOMPARE(protocol.value("dnsOption").toString(), QStringLiteral("custom"));
        QCOMPARE(texts(protocol.value("customDns")), QStringList{QStringLiteral("2001:db8::53")});
        // The dismissal stays stored although the service has since withdrawn the update.
        QVERIFY(stored.contains(QString::fromLatin1(kDismissalKey)));
        // The list was checked to hold one token, so this loop cannot pass by being empty.
        for (const QString &token : tokens) {
            QVERIFY(!text.contains(token.toUtf8()));
        }
        QVERIFY(!text.contains(kClientPassword.toUtf8()));

        // The root screen goes first, while the window and the container it refers to still exist.
        delete m_root;
        m_root = nullptr;
    }
};

// Supplies main with a QApplication, which the widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ClientTourTest)
#include "test_client_tour.moc"
