#include "host/host_startup.h"

#include "host/host_application.h"
#include "orvel/build_config.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include "platform/windows/console.h"
#include "platform/windows/elevation.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/window_style.h"
#else
#include "host/single_instance.h"
#include "platform/linux/local_instance.h"
#include "platform/linux/termination_signals.h"

#include <QSocketNotifier>
#include <unistd.h>
#endif

namespace orvel::host {

int runHost(int argc, char **argv) {
#ifdef Q_OS_WIN
    // A running copy is asked to show itself; an unelevated copy relaunches itself elevated.
    // Either way this copy ends before it shows anything.
    if (!platform::checkRunningOrElevate()) {
        return 0;
    }
    platform::SingleInstanceMutex mutex;
    if (mutex.alreadyExists()) {
        platform::bringRunningCopyForward();
        return 0;
    }
    platform::attachConsole();
#else
    const int signalFd = platform::watchTerminationSignals();
#endif

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OrvelVPN"));
    QApplication::setApplicationVersion(QString::fromLatin1(build::kVersionText));
    // The window hides on close; only Quit and the end of the session end the process.
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList arguments;
#ifdef Q_OS_WIN
    for (const std::string &argument : platform::commandLineArgumentsUtf8()) {
        arguments.append(QString::fromStdString(argument));
    }
#else
    SingleInstance instance(QString::fromStdString(platform::localInstanceName()));
    if (!instance.claim()) {
        return 0;
    }
    arguments = QApplication::arguments().mid(1);
#endif

    HostApplication host(arguments);
    HostWindow &window = host.window();

#ifdef Q_OS_WIN
    platform::HostMessageWindow messages({
        [&window] { window.bringToFront(); },
        [&host] { host.tray().readdTrayIcon(); },
        [&window] { window.quitApplication(); },
        [&window] {
            // A hidden window keeps its native window: a change while it sits in the tray
            // must still reach the caption. Before the first show, the show applies it.
            if (window.testAttribute(Qt::WA_WState_Created)) {
                platform::applyDarkCaption(static_cast<std::uintptr_t>(window.winId()));
            }
        },
    });
#else
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &HostWindow::bringToFront);
    // SIGTERM and friends (the session ending, a service manager) quit like the tray's Quit.
    std::unique_ptr<QSocketNotifier> terminationNotifier;
    if (signalFd >= 0) {
        terminationNotifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
        QObject::connect(
            terminationNotifier.get(), &QSocketNotifier::activated, &window, [signalFd, &window] {
                char drained[16];
                [[maybe_unused]] const ssize_t got = ::read(signalFd, drained, sizeof drained);
                window.quitApplication();
            });
    }
#endif

    host.start();
    return app.exec();
}

} // namespace orvel::host
