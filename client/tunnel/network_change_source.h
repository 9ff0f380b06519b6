#pragma once

// Tells when the machine's network changes (a default route appears, goes or changes), from
// the system's own notification: nothing is polled, and nothing wakes up while it is stopped.

#include <QObject>

#include <memory>

namespace orvel {

class NetworkChangeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts listening; false (and nothing told) when the system offers no notification.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isStarted() const = 0;

signals:
    // On the object's own thread, once per batch of changes the system reports.
    void changed();
};

// The system's: a netlink route socket on Linux, NotifyRouteChange2 on Windows.
std::unique_ptr<NetworkChangeSource> systemNetworkChangeSource();

} // namespace orvel
