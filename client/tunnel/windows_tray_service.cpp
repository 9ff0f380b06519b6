/*
 * Mirrors the connection state to the host's tray through the method channel. _init subscribes to
 * the controller and sends the current state at once; after that each stateChanged signal reaches
 * _syncStatus, which builds the argument map and starts a detached send. dispose ends the
 * subscription and also runs from the destructor.
 */
#include "client/tunnel/windows_tray_service.h"

namespace orvel {

namespace {
// Nobody waits for the answer; a failure (no handler yet) is dropped, the next change resends.
QCoro::Task<> sendStatus(QPointer<MethodChannel> channel, QVariantMap status) {
    // The QPointer turns null when the channel is destroyed, so a late state change sends nothing.
    if (!channel) {
        co_return;
    }
    try {
        co_await channel->invokeMethod(QStringLiteral("updateTrayStatus"), status);
    } catch (...) {
    }
}
} // namespace

WindowsTrayService::WindowsTrayService(VlessController &controller, MethodChannel &channel,
                                       QObject *parent)
    : QObject(parent), m_controller(&controller), m_channel(&channel) {}

WindowsTrayService::~WindowsTrayService() {
    dispose();
}

void WindowsTrayService::_init() {
    // A live subscription makes a second call do nothing, so no change is sent twice.
    if (!m_controller || m_subscription) {
        return;
    }
    m_subscription = connect(
        m_controller, &VlessController::stateChanged, this,
        [this](const VlessConnection &, const VlessConnection &next) { _syncStatus(next); });
    _syncStatus(m_controller->state());
}

void WindowsTrayService::dispose() {
    if (m_subscription) {
        disconnect(m_subscription);
        // Clearing the handle makes a repeated dispose harmless and lets _init subscribe again.
        m_subscription = {};
    }
}

QVariantMap WindowsTrayService::trayStatusFor(const VlessConnection &connection) {
    const bool connected = connection.phase == VlessPhase::connected;
    // Both start-up phases count as connecting; phases not tested here end up as disconnected.
    const bool connecting =
        connection.phase == VlessPhase::preparing || connection.phase == VlessPhase::connecting;
    QString text;
    if (connected) {
        text = QStringLiteral("Status \u2014 Connected");
    } else if (connecting) {
        text = QStringLiteral("Status \u2014 Connecting\u2026");
    } else {
        text = QStringLiteral("Status \u2014 Disconnected");
    }
    return QVariantMap{{QStringLiteral("connected"), connected},
                       {QStringLiteral("connecting"), connecting},
                       {QStringLiteral("statusText"), text}};
}

void WindowsTrayService::_syncStatus(const VlessConnection &connection) {
    startDetached(sendStatus(m_channel, trayStatusFor(connection)), "tray status");
}

} // namespace orvel
