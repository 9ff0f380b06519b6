/*
 * Answers named method calls, each with one QVariant argument, by acting on the host window or
 * asking the platform layer. The returned handler holds the window weakly and passes each call to
 * answer(), which picks a helper by exact name. Helpers check the argument's type before they
 * touch the window. Tray reports are stored in the window, whose signal makes the tray refresh, so
 * this code never deals with the tray itself. Malformed input and platform failures come back as
 * error results rather than exceptions.
 */
#include "host/window_channel_handler.h"

#include "host/host_window.h"
#include "platform/common/os_error.h"
#include "platform/common/tray_text.h"
#include "platform/install_check.h"
#include "platform/process_list.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

namespace orvel::host {

namespace {
// Lenient by design of its checks: an argument that is no map still succeeds and changes nothing.
// With connected = true and connecting = "yes", only connected is taken over and the old
// connecting flag stays.
MethodResult updateTrayStatus(HostWindow &window, const QVariant &argument) {
    if (argument.typeId() != QMetaType::QVariantMap) {
        return MethodResult::success();
    }
    const QVariantMap map = argument.toMap();
    HostWindow::TrayStatusChange change;
    // A key holding another kind of value is ignored, not an error.
    const QVariant connected = map.value(QStringLiteral("connected"));
    // A missing key yields an invalid QVariant, whose type is not Bool, so this test covers
    // absence as well as a wrong type.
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

MethodResult badTrayConnection() {
    return MethodResult::error(QStringLiteral("tray_connection"),
                               QStringLiteral("Invalid tray connection"));
}

// An optional text member: absent is fine, another kind is not.
bool readText(const QVariantMap &map, const QString &key, QString &into) {
    const auto found = map.constFind(key);
    if (found == map.constEnd()) {
        // Leaves the target untouched, so a default the caller put there survives.
        return true;
    }
    if (found->typeId() != QMetaType::QString) {
        return false;
    }
    into = found->toString();
    return true;
}

// Unlike the status line this one is new and strict: a report the host cannot use whole is
// refused whole, so the menu never offers an item built from half of one.
MethodResult updateTrayConnection(HostWindow &window, const QVariant &argument) {
    if (argument.typeId() != QMetaType::QVariantMap) {
        return badTrayConnection();
    }
    const QVariantMap map = argument.toMap();
    // Built once, on the first call that gets this far. The keys are the accepted spellings, and
    // case matters.
    static const QHash<QString, HostWindow::TrayIconState> states = {
        {QStringLiteral("disconnected"), HostWindow::TrayIconState::disconnected},
        {QStringLiteral("connecting"), HostWindow::TrayIconState::connecting},
        {QStringLiteral("connected"), HostWindow::TrayIconState::connected},
        {QStringLiteral("failed"), HostWindow::TrayIconState::failed},
    };
    const QVariant state = map.value(QStringLiteral("state"));
    if (state.typeId() != QMetaType::QString || !states.contains(state.toString())) {
        return badTrayConnection();
    }
    // Filled locally and handed over only after the last check, so a refused report leaves the
    // window's previous one in place.
    HostWindow::TrayConnection connection;
    connection.state = states.value(state.toString());
    if (!readText(map, QStringLiteral("action"), connection.action) ||
        !readText(map, QStringLiteral("actionText"), connection.actionText) ||
        !readText(map, QStringLiteral("locationText"), connection.locationText)) {
        return badTrayConnection();
    }
    const bool knownAction = connection.action.isEmpty() ||
                             connection.action == QLatin1String("connect") ||
                             connection.action == QLatin1String("disconnect");
    // An action needs a text to show: "connect" without actionText is refused. The reverse is
    // allowed, and a text with an empty action becomes a disabled menu item. With both empty the
    // item is hidden.
    if (!knownAction || (!connection.action.isEmpty() && connection.actionText.isEmpty())) {
        return badTrayConnection();
    }
    window.updateTrayConnection(connection);
    return MethodResult::success();
}

MethodResult showTrayNotification(HostWindow &window, const QVariant &argument) {
    const MethodResult refused = MethodResult::error(QStringLiteral("tray_notification"),
                                                     QStringLiteral("Invalid notification"));
    if (argument.typeId() != QMetaType::QVariantMap) {
        return refused;
    }
    const QVariantMap map = argument.toMap();
    const QVariant title = map.value(QStringLiteral("title"));
    // A title of nothing but spaces counts as empty; trimming is for this test alone, and the
    // title is shown as it was sent.
    if (title.typeId() != QMetaType::QString || title.toString().trimmed().isEmpty()) {
        return refused;
    }
    QString message;
    // Stays in force when the key is absent; a present but unknown kind is refused.
    QString kind = QStringLiteral("information");
    if (!readText(map, QStringLiteral("message"), message) ||
        !readText(map, QStringLiteral("kind"), kind) ||
        (kind != QLatin1String("information") && kind != QLatin1String("warning"))) {
        return refused;
    }
    // The balloon's own limits, cut here so that a pair is never split.
    const QString shownTitle = QString::fromStdU16String(platform::cutUtf16(
        title.toString().toStdU16String(), platform::kTrayNotificationTitleMaxLength));
    const QString shownMessage = QString::fromStdU16String(
        platform::cutUtf16(message.toStdU16String(), platform::kTrayNotificationMessageMaxLength));
    // An error means the request was malformed. A well-formed one succeeds with a bool, which is
    // false when nothing was shown, for example while quitting or with the tray icon hidden.
    return MethodResult::success(
        window.showTrayNotification(shownTitle, shownMessage, kind == QLatin1String("warning")));
}

MethodResult guardVpnProcess(HostWindow &window, const QVariant &argument) {
    // Only a 32-bit integer is a process id here; a 64-bit one is refused like any other kind.
    if (argument.typeId() != QMetaType::Int || argument.toInt() <= 0) {
        return MethodResult::error(QStringLiteral("vpn_pid"),
                                   QStringLiteral("Invalid core process"));
    }
    try {
        // The value is positive by now, so the cast keeps it; unchecked, -1 would have turned into
        // 4294967295.
        window.coreGuard().guardProcess(static_cast<std::uint32_t>(argument.toInt()));
        return MethodResult::success();
    } catch (const platform::OsError &error) {
        // Passes the system's error code along as the detail. Other exceptions leave this function
        // and get the same vpn_job error, without a code, in makeWindowChannelHandler().
        return MethodResult::error(QStringLiteral("vpn_job"),
                                   QStringLiteral("Unable to guard core lifecycle"),
                                   QVariant(static_cast<qint64>(error.code())));
    }
}

// All or nothing: a failure partway drops the entries gathered so far and returns the error alone.
MethodResult listProcesses() {
    try {
        QVariantList list;
        for (const platform::ProcessEntry &entry : platform::listProcesses()) {
            QVariantMap item;
            item.insert(QStringLiteral("name"), QString::fromStdString(entry.name));
            item.insert(QStringLiteral("path"), QString::fromStdString(entry.path));
            // A qint64 holds every 32-bit process id without turning it negative.
            item.insert(QStringLiteral("pid"), QVariant(static_cast<qint64>(entry.pid)));
            list.append(item);
        }
        return MethodResult::success(list);
    } catch (const std::exception &) {
        return MethodResult::error(QStringLiteral("process_list"),
                                   QStringLiteral("Unable to read running processes"));
    }
}

// Exceptions that the helpers do not handle pass through here to the handler's catch block. An
// unknown name is reported as not implemented, which differs from an error of a known method.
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
    if (method == QLatin1String("updateTrayConnection")) {
        return updateTrayConnection(window, argument);
    }
    if (method == QLatin1String("showTrayNotification")) {
        return showTrayNotification(window, argument);
    }
    if (method == QLatin1String("quitApplication")) {
        // Where the desktop has no notification area the window is the only way out. After
        // the answer: the call returns before the loop ends.
        QPointer<HostWindow> target(&window);
        // Called directly, a quit without a shutdown step would ask the loop to exit before this
        // answer is returned. The window is also the timer's context, so destroying it first
        // cancels the call.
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

// The handler may outlive the window: the QPointer turns null when the window is destroyed, and
// calls are then answered as not implemented. Since it works on widgets, it has to be called on
// the GUI thread.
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
                // Repeats the error code of the normal failure path, so a caller handles both
                // alike.
                return MethodResult::error(QStringLiteral("vpn_job"),
                                           QStringLiteral("Unable to guard core lifecycle"));
            }
            if (method == QLatin1String("listProcesses")) {
                return MethodResult::error(QStringLiteral("process_list"),
                                           QStringLiteral("Unable to read running processes"));
            }
            if (method == QLatin1String("isInstalledForUpdate") ||
                method == QLatin1String("showTrayNotification")) {
                // These two answer with a bool, so the fallback keeps that type: not installed, or
                // not shown.
                return MethodResult::success(false);
            }
            // Methods that end up here return no value when they work either, so this success does
            // not prove that the change was applied.
            return MethodResult::success();
        }
    };
}

} // namespace orvel::host
