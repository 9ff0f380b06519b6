#include "host/host_startup.h"

#include "client/core/version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace orvel::host {

bool isVersionRequest(int argc, char **argv) {
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

int printVersion() {
    std::printf("%s\n", build::versionText());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void prepareApplication() {
    QApplication::setApplicationName(QStringLiteral("OrvelVPN"));
    QApplication::setApplicationVersion(QString::fromLatin1(build::versionText()));
    // The window hides on close; only Quit and the end of the session end the process.
    QApplication::setQuitOnLastWindowClosed(false);
}

} // namespace orvel::host
