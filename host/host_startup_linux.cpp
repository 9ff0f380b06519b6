/*
 * Starts the Linux host: it claims the per-user instance, builds the host, connects restore
 * requests and termination signals to the window, then runs the event loop. A copy that loses the
 * claim returns 0 before a HostApplication exists.
 */
#include "host/host_application.h"
#include "host/host_startup.h"
#include "host/single_instance.h"
#include "platform/linux/local_instance.h"
#include "platform/linux/termination_signals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <memory>
#include <unistd.h>

namespace orvel::host {

int runHost(int argc, char **argv) {
    const int signalFd = platform::watchTerminationSignals();

    QApplication app(argc, argv);
    prepareApplication();
    SingleInstance instance(QString::fromStdString(platform::localInstanceName()));
    if (!instance.claim()) {
        return 0;
    }

    HostApplication host(QApplication::arguments().mid(1));
    HostWindow &window = host.window();
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &HostWindow::bringToFront);
    // SIGTERM and friends (the session ending, a service manager) quit like the tray's Quit.
    std::unique_ptr<QSocketNotifier> terminationNotifier;
    // A negative descriptor leaves the notifier unset, and the host runs without it.
    if (signalFd >= 0) {
        terminationNotifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
        QObject::connect(
            terminationNotifier.get(), &QSocketNotifier::activated, &window, [signalFd, &window] {
                char drained[16];
                // Unread bytes would make the notifier fire again; a repeat does no harm, since
                // quitApplication() returns early once quitting.
                [[maybe_unused]] const ssize_t got = ::read(signalFd, drained, sizeof drained);
                window.quitApplication();
            });
    }

    host.start();
    return app.exec();
}

} // namespace orvel::host
