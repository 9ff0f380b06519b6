#include "host/host_application.h"
#include "host/host_messages_windows.h"
#include "host/host_startup.h"
#include "platform/windows/console.h"
#include "platform/windows/elevation.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/window_style.h"

#include <QApplication>

namespace orvel::host {

platform::HostMessageWindow::Callbacks hostMessageCallbacks(HostWindow &window,
                                                            std::function<void()> readdTrayIcon) {
    return {
        [&window] { window.bringToFront(); },
        std::move(readdTrayIcon),
        [&window] { window.quitApplication(); },
        [&window] {
            // A hidden window keeps its native window: a change while it sits in the tray
            // must still reach the caption. Before the first show, the show applies it.
            if (window.testAttribute(Qt::WA_WState_Created)) {
                platform::applyDarkCaption(static_cast<std::uintptr_t>(window.winId()));
            }
        },
    };
}

int runHost(int argc, char **argv) {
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

    QApplication app(argc, argv);
    prepareApplication();
    QStringList arguments;
    for (const std::string &argument : platform::commandLineArgumentsUtf8()) {
        arguments.append(QString::fromStdString(argument));
    }

    HostApplication host(arguments);
    HostWindow &window = host.window();
    platform::HostMessageWindow messages(
        hostMessageCallbacks(window, [&host] { host.tray().readdTrayIcon(); }));

    host.start();
    return app.exec();
}

} // namespace orvel::host
