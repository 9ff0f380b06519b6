#pragma once

// Keeps the host's tray status line and tooltip in step with the connection state.

#include "client/channel/method_channel.h"
#include "client/tunnel/vless_controller.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace orvel {

class WindowsTrayService : public QObject {
    Q_OBJECT
public:
    WindowsTrayService(VlessController &controller, MethodChannel &channel,
                       QObject *parent = nullptr);
    ~WindowsTrayService() override;

    // Subscribes with immediate delivery of the current state.
    void _init();
    void dispose();

    // The argument of "updateTrayStatus" for a connection state. The texts are fixed English.
    static QVariantMap trayStatusFor(const VlessConnection &connection);

private:
    void _syncStatus(const VlessConnection &connection);

    QPointer<VlessController> m_controller;
    QPointer<MethodChannel> m_channel;
    QMetaObject::Connection m_subscription;
};

} // namespace orvel
