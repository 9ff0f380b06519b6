#include "host/window_channel_handler.h"

#include "host/host_window.h"
#include "platform/common/os_error.h"
#include "platform/install_check.h"
#include "platform/process_list.h"

#include <QPointer>
#include <QTimer>

namespace orvel::host {

namespace {
MethodResult updateTrayStatus(HostWindow &window, const QVariant &argument) {
    if (argument.typeId() != QMetaType::QVariantMap) {
        return MethodResult::success();
    }
    const QVariantMap map = argument.toMap();
    HostWindow::TrayStatusChange change;
    // A key holding another kind of value is ignored, not an error.
    const QVariant connected = map.value(QStringLiteral("connected"));
    if (connected.typeId() == QMetaType::Bool) {
        change.connected = connected.toBool();
    }
    const QVariant connecting = map.value(QStringLiteral("connecting"));
    if (connecting.typeId() == QMetaType::Bool) {
        change.connecting = connecting.toBool();
    }
    const QVariant statusText = map.value(QStringLiteral("statusText"));
    if (statusText.typeId() == QMetaType::QString) {
        change.statusText = statusText.toString();
    }
    window.updateTrayStatus(change);
    return MethodResult::success();
}

MethodResult guardVpnProcess(HostWindow &window, const QVariant &argument) {
    // Only a 32-bit integer is a process id here; a 64-bit one is refused like any other kind.
    if (argument.typeId() != QMetaType::Int || argument.toInt() <= 0) {
        return MethodResult::error(QStringLiteral("vpn_pid"),
                                   QStringLiteral("Invalid core process"));
    }
    try {
        window.coreGuard().guardProcess(static_cast<std::uint32_t>(argument.toInt()));
        return MethodResult::success();
    } catch (const platform::OsError &error) {
        return MethodResult::error(QStringLiteral("vpn_job"),
                                   QStringLiteral("Unable to guard core lifecycle"),
                                   QVariant(static_cast<qint64>(error.code())));
    }
}

MethodResult listProcesses() {
    try {
        QVariantList list;
        for (const platform::ProcessEntry &entry : platform::listProcesses()) {
            QVariantMap item;
            item.insert(QStringLiteral("name"), QString::fromStdString(entry.name));
            item.insert(QStringLiteral("path"), QString::fromStdString(entry.path));
            item.insert(QStringLiteral("pid"), QVariant(static_cast<qint64>(entry.pid)));
            list.append(item);
        }
        return MethodResult::success(list);
    } catch (const std::exception &) {
        return MethodResult::error(QStringLiteral("process_list"),
                                   QStringLiteral("Unable to read running processes"));
    }
}

MethodResult answer(HostWindow &window, const QString &method, const QVariant &argument) {
    if (method == QLatin1String("updateTrayStatus")) {
        return updateTrayStatus(window, argument);
    }
    if (method == QLatin1String("isInstalledForUpdate")) {
        return MethodResult::success(platform::isInstalledForUpdate());
    }
    if (method == QLatin1String("guardVpnProcess")) {
        return guardVpnProcess(window, argument);
    }
    if (method == QLatin1String("listProcesses")) {
        return listProcesses();
    }
    if (method == QLatin1String("quitApplication")) {
        // Where the desktop has no notification area the window is the only way out. After
        // the answer: the call returns before the loop ends.
        QPointer<HostWindow> target(&window);
        QTimer::singleShot(0, &window, [target] {
            if (target) {
                target->quitApplication();
            }
        });
        return MethodResult::success();
    }
    return MethodResult::notImplemented();
}
} // namespace

MethodHandler makeWindowChannelHandler(HostWindow &window) {
    QPointer<HostWindow> target(&window);
    return [target](const QString &method, const QVariant &argument) -> MethodResult {
        if (!target) {
            return MethodResult::notImplemented();
        }
        try {
            return answer(*target, method, argument);
        } catch (...) {
            // Out of memory and the like: still one answer, and nothing thrown into the channel.
            if (method == QLatin1String("guardVpnProcess")) {
                return MethodResult::error(QStringLiteral("vpn_job"),
                                           QStringLiteral("Unable to guard core lifecycle"));
            }
            if (method == QLatin1String("listProcesses")) {
                return MethodResult::error(QStringLiteral("process_list"),
                                           QStringLiteral("Unable to read running processes"));
            }
            if (method == QLatin1String("isInstalledForUpdate")) {
                return MethodResult::success(false);
            }
            return MethodResult::success();
        }
    };
}

} // namespace orvel::host
