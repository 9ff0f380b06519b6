#include "host/host_startup.h"

#include "client/core/version.h"
#include "orvel/build_config.h"

#include <QApplication>

namespace orvel::host {

void prepareApplication() {
    QApplication::setApplicationName(QStringLiteral("OrvelVPN"));
    QApplication::setApplicationVersion(QString::fromLatin1(build::versionText()));
    QApplication::setDesktopFileName(QString::fromLatin1(build::kAppId));
    // The window hides on close; only Quit and the end of the session end the process.
    QApplication::setQuitOnLastWindowClosed(false);
}

} // namespace orvel::host
