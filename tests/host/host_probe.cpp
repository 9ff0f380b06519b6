// A host run by the tests as a separate process: it starts a child the way the application
// library starts the core, has it guarded over the window channel, reports the child's id, and
// then quits through the tray menu.

#include "host/host_application.h"

#include <QAction>
#include <QApplication>
#include <QProcess>

#include <cstdio>

namespace {

QCoro::Task<> guardThenQuit(orvel::host::HostApplication *host, qint64 child) {
    try {
        co_await host->channel().invokeMethod(QStringLiteral("guardVpnProcess"),
                                              QVariant(static_cast<int>(child)));
        std::printf("guarded %lld\n", static_cast<long long>(child));
    } catch (const std::exception &error) {
        std::printf("failed %s\n", error.what());
    }
    std::fflush(stdout);
    host->tray().quitAction()->trigger();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    orvel::host::HostApplication host({}, {[] { return true; }});
    host.start({});

    qint64 child = 0;
    if (!QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {},
                                 &child)) {
        return 2;
    }
    orvel::startDetached(guardThenQuit(&host, child), "host probe");
    return app.exec();
}
