// Renders the update overlay in each of its states to PNG files for a look by eye:
//   QT_QPA_PLATFORM=offscreen update-overlay-preview /tmp/overlay-
#include "client/screens/mandatory_update_overlay.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

using namespace orvel;

namespace {

// Each call builds a new page and overlay on the stack, so no widget state carries over from one
// picture to the next. The file name is prefix, name, a hyphen, language and ".png", for example
// "/tmp/overlay-optional-en.png". The prefix is joined as it stands, so a folder passed on the
// command line needs its trailing slash.
void render(const QString &prefix, const QString &name, const AppUpdateState &state,
            const QString &language, QSize size = {380, 660}) {
    QWidget page;
    page.resize(size);
    page.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&page);
    auto *text = new QLabel(QStringLiteral("The page below, with some text on it"), &page);
    layout->addWidget(text);
    layout->addStretch(1);
    auto *overlay = new MandatoryUpdateOverlay(state, {}, language, &page);
    // The overlay is a child of the page but not in its layout, so it gets its size by hand. It is
    // created after the label, which puts it on top.
    overlay->setGeometry(page.rect());
    page.show();
    // Delivers the pending show and layout events before the page is grabbed.
    QApplication::processEvents();
    page.grab().save(prefix + name + QLatin1Char('-') + language + QStringLiteral(".png"));
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    installOrvelVpnTheme(app);
    const QString prefix =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/overlay-");

    AppUpdateInfo info;
    info.updateAvailable = true;
    info.platform = QStringLiteral("windows");
    info.currentVersion = QStringLiteral("1.0.17");
    info.latestVersion = QStringLiteral("1.1.0");
    info.title = QStringLiteral("Доступно обновление Orvel VPN");
    info.message = QStringLiteral("Вышла новая версия с улучшениями стабильности.");
    info.changelog = QStringLiteral("• Faster connection to the nearest location\n"
                                    "• The tray menu remembers its last position\n"
                                    "• Fixes for sign-in on slow networks");
    AppUpdateState optional;
    optional.info = info;
    AppUpdateState required = optional;
    // The required state differs from the optional one in its flags and title; version, message
    // and changelog stay the same.
    required.info->updateRequired = true;
    required.info->updateAvailable = false;
    required.info->title = QStringLiteral("Обязательное обновление Orvel VPN");
    AppUpdateState downloading = optional;
    downloading.isDownloading = true;
    downloading.downloadedBytes = 12582912;
    downloading.totalBytes = 52428800;
    // Matches the byte counts above: 12582912 / 52428800 = 0.24.
    downloading.downloadProgress = 0.24;
    AppUpdateState starting = downloading;
    // Still downloading with a known total, but with nothing received yet.
    starting.downloadProgress = 0;
    starting.downloadedBytes = 0;
    AppUpdateState installing = optional;
    installing.isInstalling = true;
    AppUpdateState longOne = optional;
    longOne.info->currentVersion = QStringLiteral("1.0.17-beta.2025.12.01+abcdef");
    longOne.info->latestVersion = QStringLiteral("1.1.0-release-candidate-7");
    // Twenty lines, together with the long version strings and an error, show how the overlay
    // copes with more content than usual.
    longOne.info->changelog = QString("• A change in this release\n").repeated(20);
    longOne.error = QStringLiteral("updateVpnStopFailed");

    // Each language yields twelve pictures, five of them errors. The title, message and changelog
    // come from info and do not change with the language.
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("ru")}) {
        render(prefix, "optional", optional, language);
        render(prefix, "required", required, language);
        render(prefix, "download", downloading, language);
        render(prefix, "download-start", starting, language);
        render(prefix, "installing", installing, language);
        for (const QString &key :
             {QStringLiteral("updatePermission"), QStringLiteral("invalidUpdate"),
              QStringLiteral("updateCancelled"), QStringLiteral("updateVpnStopFailed"),
              QStringLiteral("updateFailed")}) {
            // Errors are shown on top of a required update, and a fresh copy per key keeps them
            // apart.
            AppUpdateState failed = required;
            failed.error = key;
            render(prefix, "error-" + key, failed, language);
        }
        render(prefix, "long", longOne, language);
        render(prefix, "wide", optional, language, {900, 700});
    }
    return 0;
}
